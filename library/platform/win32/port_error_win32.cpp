/*
 * Turns a GetLastError code and the operation that met it into a PortError for the serial backend.
 * The code is first sorted into a kind, and here the operation can change the answer. The kind
 * then picks a short sentence, and Windows' own text follows in brackets. The raw code travels
 * along, so a caller can still tell apart codes that share a kind.
 */
#include <string>

#include "serial_port_win32.h"

namespace krm::platform {
namespace win32 {
namespace {

using Kind = PortError::Kind;

std::string system_message(DWORD code) {
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call takes the address of the pointer, hence the
    // cast, and allocates text that LocalFree must release. No arguments are passed, so
    // placeholders such as %1 have to be left as they stand.
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n > 0 && text != nullptr ? std::string(text, n) : "Windows error " + std::to_string(code);
    if (text != nullptr) ::LocalFree(text);
    // System texts usually end in a full stop and a line break, which would land just before the
    // closing bracket that port_error adds.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.' || message.back() == ' '))
        message.pop_back();
    return message;
}

Kind kind_of(DWORD code, Operation operation) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
            return Kind::NotFound;
        case ERROR_ACCESS_DENIED:
            // A serial port opened without sharing refuses a second opener
            // with "access denied": on an open, that means busy.
            return operation == Operation::Open ? Kind::Busy : Kind::AccessDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return Kind::Busy;
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return Kind::NotASerialPort;
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return Kind::BadName;
        // These codes point to a lost device once the port was open. Met while opening it, they do
        // not show that it was ever there, so they give Other.
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_COMMAND:
        case ERROR_OPERATION_ABORTED:
        case ERROR_GEN_FAILURE:
        case ERROR_INVALID_HANDLE:
            return operation == Operation::Open ? Kind::Other : Kind::Gone;
        default:
            return Kind::Other;
    }
}

}  // namespace

PortError port_error(DWORD code, Operation operation, const std::string& port) {
    const Kind kind = kind_of(code, operation);
    std::string message = port + ": ";
    switch (kind) {
        case Kind::NotFound:
            message += "no such port";
            break;
        case Kind::AccessDenied:
            message += "access denied";
            break;
        case Kind::Busy:
            message += "in use by another program";
            break;
        case Kind::NotASerialPort:
            message += "not a serial port";
            break;
        case Kind::BadName:
            message += "not a valid port name";
            break;
        case Kind::Gone:
            message += "the device or its adapter is gone";
            break;
        default:
            message += "the port failed";
            break;
    }
    message += " (" + system_message(code) + ")";
    return {kind, static_cast<int>(code), message};
}

}  // namespace win32
}  // namespace krm::platform

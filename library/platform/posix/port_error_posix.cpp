/*
 * Turns an errno value, with the operation that met it, into a PortError: a kind, the code itself
 * and a sentence for the operator. The kind is settled first and picks the wording; the operation
 * counts only where the code alone does not decide.
 */
#include "port_error_posix.h"

#include <cerrno>
#include <cstring>

namespace krm::platform {
namespace posix {
namespace {

using Kind = PortError::Kind;

Kind kind_of(int code, Operation operation) {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            return Kind::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return Kind::AccessDenied;
        case EBUSY:
        case EWOULDBLOCK:
            return Kind::Busy;
        case ENOTTY:
        case EINVAL:
            // These codes speak against the node itself only while it is opened or set up: ENOTTY
            // gives NotASerialPort in Configure but Other in Read.
            return operation == Operation::Open || operation == Operation::Configure ? Kind::NotASerialPort
                                                                                     : Kind::Other;
        case ENXIO:
        case ENODEV:
        case EIO:
        case EPIPE:
        case ESHUTDOWN:
            // Opening a node with no device behind it, or a line whose
            // device went away: both mean nothing answers there.
            return Kind::Gone;
        case ENAMETOOLONG:
            return Kind::BadName;
        default:
            return Kind::Other;
    }
}

const char* doing(Operation operation) {
    switch (operation) {
        case Operation::Open:
            return "opening";
        case Operation::Configure:
            return "setting up the line of";
        case Operation::Read:
            return "reading from";
        case Operation::Write:
            return "writing to";
    }
    // Reached only by a value that matches no case above.
    return "using";
}

}  // namespace

PortError port_error(int code, Operation operation, const std::string& port) {
    const Kind kind = kind_of(code, operation);
    std::string message = port + ": ";
    switch (kind) {
        case Kind::NotFound:
            message += "no such port";
            break;
        case Kind::AccessDenied:
            message += "permission denied";
            break;
        case Kind::Busy:
            message += "in use by another program";
            break;
        case Kind::NotASerialPort:
            message += "not a serial line";
            break;
        case Kind::Gone:
            message += "the device or its adapter is gone";
            break;
        case Kind::BadName:
            message += "the name is too long";
            break;
        default:
            // The phrases from doing() end so that "the port failed" can follow, as in
            // "/dev/ttyUSB0: reading from the port failed".
            message += std::string(doing(operation)) + " the port failed";
            break;
    }
    // The code comes in as an argument, so string work that changes errno cannot alter the reason.
    // EBUSY on /dev/ttyUSB0 gives "/dev/ttyUSB0: in use by another program", then the system's
    // text in brackets.
    message += " (" + std::string(std::strerror(code)) + ")";
    return {kind, code, message};
}

}  // namespace posix
}  // namespace krm::platform

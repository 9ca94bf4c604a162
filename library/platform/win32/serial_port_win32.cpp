// Win32 serial port: synchronous handle, driver time-outs, one-byte reads.
#include "serial_port_win32.h"

#include <new>
#include <string>

#include <pthread.h>
#include <windows.h>

namespace krm::platform {
namespace {

// A one-byte read that receives nothing returns after 100 * 1 + 500 ms.
constexpr DWORD kReadIntervalTimeoutMs = 500;
constexpr DWORD kReadTotalTimeoutMultiplierMs = 100;
constexpr DWORD kReadTotalTimeoutConstantMs = 500;
constexpr DWORD kWriteTotalTimeoutMultiplierMs = 0;
constexpr DWORD kWriteTotalTimeoutConstantMs = 1500;

// An open port: its handle and the line as configure_line found it, put back
// on close (other programs share the port, and expect it as they left it).
struct Port {
    HANDLE handle;
    DCB found_state;
    COMMTIMEOUTS found_timeouts;
    bool found_saved;
};

// kNoPort (-1) is INVALID_HANDLE_VALUE's bits: every call on it fails the
// way the OS fails a call on an invalid handle.
HANDLE handle_of(PortHandle port) {
    if (port == kNoPort) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<Port*>(port)->handle;
}

thread_local DWORD t_last_error = 0;

void record_failure() { t_last_error = ::GetLastError(); }

}  // namespace

PortHandle open_port(const char* name) {
    if (name == nullptr) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return kNoPort;
    }
    // Synchronous I/O, so that ReadFile and WriteFile honour COMMTIMEOUTS;
    // share mode 0 makes a second opener fail while we hold the port.
    const HANDLE h =
        ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        record_failure();
        return kNoPort;
    }
    Port* port = new (std::nothrow) Port{h, {}, {}, false};
    if (port == nullptr) {
        ::CloseHandle(h);
        t_last_error = ERROR_NOT_ENOUGH_MEMORY;
        return kNoPort;
    }
    return reinterpret_cast<PortHandle>(port);
}

bool configure_line(PortHandle port) {
    const HANDLE h = handle_of(port);
    if (h == INVALID_HANDLE_VALUE) {
        t_last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    Port& p = *reinterpret_cast<Port*>(port);

    // Only the line format and the modem lines are ours to set; every other
    // field (flow control, special characters, limits) stays as the driver
    // reports it.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) {
        record_failure();
        return false;
    }
    p.found_state = dcb;
    dcb.fParity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!::SetCommState(h, &dcb)) {
        record_failure();
        return false;
    }

    COMMTIMEOUTS timeouts{};
    if (!::GetCommTimeouts(h, &timeouts)) {
        record_failure();
        ::SetCommState(h, &p.found_state);
        return false;
    }
    p.found_timeouts = timeouts;
    p.found_saved = true;
    timeouts.ReadIntervalTimeout = kReadIntervalTimeoutMs;
    timeouts.ReadTotalTimeoutMultiplier = kReadTotalTimeoutMultiplierMs;
    timeouts.ReadTotalTimeoutConstant = kReadTotalTimeoutConstantMs;
    timeouts.WriteTotalTimeoutMultiplier = kWriteTotalTimeoutMultiplierMs;
    timeouts.WriteTotalTimeoutConstant = kWriteTotalTimeoutConstantMs;
    if (!::SetCommTimeouts(h, &timeouts)) {
        record_failure();
        return false;
    }
    return true;
}

void purge(PortHandle port) {
    ::PurgeComm(handle_of(port), PURGE_TXCLEAR | PURGE_RXCLEAR);
}

std::size_t bytes_waiting(PortHandle port) {
    // Also clears a pending line error, which would otherwise stop all
    // further reads on a port opened with fAbortOnError.
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(handle_of(port), &errors, &status)) return 0;
    return status.cbInQue;
}

InputWait wait_for_input(PortHandle, unsigned max_ms) {
    // A synchronous port has no wait for input short of an overlapped
    // WaitCommEvent; polling every millisecond keeps the receiver's latency
    // at one tick and its load negligible. A vanished port shows itself in
    // the failing ClearCommError and ReadFile calls instead.
    ::Sleep(max_ms < 1 ? max_ms : 1);
    return InputWait::TimedOut;
}

ReadResult read_byte(PortHandle port, std::uint8_t& byte) {
    DWORD got = 0;
    if (!::ReadFile(handle_of(port), &byte, 1, &got, nullptr)) {
        record_failure();
        return ReadResult::Failed;
    }
    return got == 1 ? ReadResult::Byte : ReadResult::TimedOut;
}

bool write_all(PortHandle port, const std::uint8_t* data, std::size_t length) {
    if (length > MAXDWORD) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return false;
    }
    // One call per frame; a write that runs into its 1500 ms time-out
    // returns success with fewer bytes written, like a serial driver does.
    DWORD written = 0;
    if (!::WriteFile(handle_of(port), data, static_cast<DWORD>(length), &written, nullptr)) {
        record_failure();
        return false;
    }
    return true;
}

void close_port(PortHandle port) {
    if (port == kNoPort) return;
    Port* p = reinterpret_cast<Port*>(port);
    if (p->found_saved) {
        ::SetCommTimeouts(p->handle, &p->found_timeouts);
        ::SetCommState(p->handle, &p->found_state);
    }
    ::CloseHandle(p->handle);
    delete p;
}

int last_os_error() { return static_cast<int>(t_last_error); }

namespace win32 {
HANDLE native_handle(PortHandle port) { return handle_of(port); }
}  // namespace win32

std::string describe_os_error(int code) {
    if (code == 0) return "no error";
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
        nullptr);
    std::string message = n > 0 && text != nullptr ? std::string(text, n) : "Windows error " + std::to_string(code);
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message;
}

void set_receiver_priority(std::thread& thread) {
    // With the posix thread model, std::thread runs on a winpthreads thread;
    // its Win32 handle comes from winpthreads.
    const HANDLE h = static_cast<HANDLE>(::pthread_gethandle(thread.native_handle()));
    if (h != nullptr) ::SetThreadPriority(h, THREAD_PRIORITY_TIME_CRITICAL);
}

}  // namespace krm::platform

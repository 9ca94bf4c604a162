// Win32 serial port: synchronous handle, driver time-outs, one-byte reads.
#include <new>
#include <string>

#include <pthread.h>
#include <windows.h>

#include "serial_port_win32.h"

namespace krm::platform {
namespace {

using win32::Operation;
using win32::port_error;

// A one-byte read that receives nothing returns after 100 * 1 + 500 ms.
constexpr DWORD kReadIntervalTimeoutMs = 500;
constexpr DWORD kReadTotalTimeoutMultiplierMs = 100;
constexpr DWORD kReadTotalTimeoutConstantMs = 500;
constexpr DWORD kWriteTotalTimeoutMultiplierMs = 0;
constexpr DWORD kWriteTotalTimeoutConstantMs = 1500;

class Win32SerialPort final : public SerialPort {
public:
    Win32SerialPort(HANDLE handle, std::string name) : handle_(handle), name_(std::move(name)) {}

    ~Win32SerialPort() override {
        // Other programs share the port and expect it as they left it.
        if (found_saved_) {
            ::SetCommTimeouts(handle_, &found_timeouts_);
            ::SetCommState(handle_, &found_state_);
        }
        ::CloseHandle(handle_);
    }

    HANDLE handle() const { return handle_; }

    bool configure_line(PortError& error) override {
        // Only the line format and the modem lines are ours to set; every
        // other field (flow control, special characters, limits) stays as
        // the driver reports it.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(handle_, &dcb)) return fail(error);
        found_state_ = dcb;
        dcb.fParity = FALSE;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.BaudRate = CBR_115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        if (!::SetCommState(handle_, &dcb)) return fail(error);

        COMMTIMEOUTS timeouts{};
        if (!::GetCommTimeouts(handle_, &timeouts)) {
            fail(error);
            ::SetCommState(handle_, &found_state_);
            return false;
        }
        found_timeouts_ = timeouts;
        found_saved_ = true;
        timeouts.ReadIntervalTimeout = kReadIntervalTimeoutMs;
        timeouts.ReadTotalTimeoutMultiplier = kReadTotalTimeoutMultiplierMs;
        timeouts.ReadTotalTimeoutConstant = kReadTotalTimeoutConstantMs;
        timeouts.WriteTotalTimeoutMultiplier = kWriteTotalTimeoutMultiplierMs;
        timeouts.WriteTotalTimeoutConstant = kWriteTotalTimeoutConstantMs;
        if (!::SetCommTimeouts(handle_, &timeouts)) return fail(error);
        return true;
    }

    void purge() override { ::PurgeComm(handle_, PURGE_TXCLEAR | PURGE_RXCLEAR); }

    std::size_t bytes_waiting() override {
        // Also clears a pending line error, which would otherwise stop all
        // further reads on a port opened with fAbortOnError.
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(handle_, &errors, &status)) {
            read_failure_ = port_error(::GetLastError(), Operation::Read, name_);
            return 0;
        }
        return status.cbInQue;
    }

    InputWait wait_for_input(unsigned max_ms) override {
        // A synchronous port has no wait for input short of an overlapped
        // WaitCommEvent; polling every millisecond keeps the receiver's
        // latency at one tick and its load negligible. A vanished port shows
        // itself in the failing ClearCommError and ReadFile calls instead.
        ::Sleep(max_ms < 1 ? max_ms : 1);
        return InputWait::TimedOut;
    }

    ReadResult read_byte(std::uint8_t& byte) override {
        DWORD got = 0;
        if (!::ReadFile(handle_, &byte, 1, &got, nullptr)) {
            read_failure_ = port_error(::GetLastError(), Operation::Read, name_);
            return ReadResult::Failed;
        }
        return got == 1 ? ReadResult::Byte : ReadResult::TimedOut;
    }

    bool write_all(const std::uint8_t* data, std::size_t length, PortError& error) override {
        if (length > MAXDWORD) {
            error = port_error(ERROR_INVALID_PARAMETER, Operation::Write, name_);
            return false;
        }
        // One call per frame; a write that runs into its 1500 ms time-out
        // returns success with fewer bytes written, like a serial driver does.
        DWORD written = 0;
        if (!::WriteFile(handle_, data, static_cast<DWORD>(length), &written, nullptr)) {
            error = port_error(::GetLastError(), Operation::Write, name_);
            return false;
        }
        return true;
    }

    PortError read_failure() const override { return read_failure_; }

private:
    bool fail(PortError& error) {
        error = port_error(::GetLastError(), Operation::Configure, name_);
        return false;
    }

    const HANDLE handle_;
    const std::string name_;
    DCB found_state_{};
    COMMTIMEOUTS found_timeouts_{};
    bool found_saved_ = false;
    PortError read_failure_;
};

class Win32PortOpener final : public PortOpener {
public:
    std::unique_ptr<SerialPort> open(const std::string& name, PortError& error) override {
        // Synchronous I/O, so that ReadFile and WriteFile honour COMMTIMEOUTS;
        // share mode 0 makes a second opener fail while we hold the port.
        const HANDLE h = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            error = port_error(::GetLastError(), Operation::Open, name);
            return nullptr;
        }
        std::unique_ptr<SerialPort> port(new (std::nothrow) Win32SerialPort(h, name));
        if (!port) {
            ::CloseHandle(h);
            error = port_error(ERROR_NOT_ENOUGH_MEMORY, Operation::Open, name);
        }
        return port;
    }
};

}  // namespace

std::unique_ptr<PortOpener> os_port_opener() {
    return std::make_unique<Win32PortOpener>();
}

void set_receiver_priority(std::thread& thread) {
    // With the posix thread model, std::thread runs on a winpthreads thread;
    // its Win32 handle comes from winpthreads.
    const HANDLE h = static_cast<HANDLE>(::pthread_gethandle(thread.native_handle()));
    if (h != nullptr) ::SetThreadPriority(h, THREAD_PRIORITY_TIME_CRITICAL);
}

namespace win32 {

HANDLE native_handle(SerialPort& port) {
    auto* own = dynamic_cast<Win32SerialPort*>(&port);
    return own != nullptr ? own->handle() : INVALID_HANDLE_VALUE;
}

}  // namespace win32
}  // namespace krm::platform

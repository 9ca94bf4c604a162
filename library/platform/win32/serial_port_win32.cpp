// Win32 serial port: synchronous handle, driver time-outs, one-byte reads.
#include "serial_port.h"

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

// kNoPort (-1) and INVALID_HANDLE_VALUE are the same bits, so a failed
// CreateFileA needs no translation.
HANDLE handle_of(PortHandle port) {
    return reinterpret_cast<HANDLE>(port);
}

}  // namespace

PortHandle open_port(const char* name) {
    if (name == nullptr) return kNoPort;
    // Synchronous I/O, so that ReadFile and WriteFile honour COMMTIMEOUTS;
    // share mode 0 makes a second opener fail while we hold the port.
    const HANDLE h =
        ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoPort;
    return reinterpret_cast<PortHandle>(h);
}

bool configure_line(PortHandle port) {
    const HANDLE h = handle_of(port);

    // Only the line format and the modem lines are ours to set; every other
    // field (flow control, special characters, limits) stays as the driver
    // reports it.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) return false;
    dcb.fParity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!::SetCommState(h, &dcb)) return false;

    COMMTIMEOUTS timeouts{};
    if (!::GetCommTimeouts(h, &timeouts)) return false;
    timeouts.ReadIntervalTimeout = kReadIntervalTimeoutMs;
    timeouts.ReadTotalTimeoutMultiplier = kReadTotalTimeoutMultiplierMs;
    timeouts.ReadTotalTimeoutConstant = kReadTotalTimeoutConstantMs;
    timeouts.WriteTotalTimeoutMultiplier = kWriteTotalTimeoutMultiplierMs;
    timeouts.WriteTotalTimeoutConstant = kWriteTotalTimeoutConstantMs;
    return ::SetCommTimeouts(h, &timeouts) != FALSE;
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

void wait_for_input(PortHandle, unsigned max_ms) {
    // A synchronous port has no wait for input short of an overlapped
    // WaitCommEvent; polling every millisecond keeps the receiver's latency
    // at one tick and its load negligible.
    ::Sleep(max_ms < 1 ? max_ms : 1);
}

ReadResult read_byte(PortHandle port, std::uint8_t& byte) {
    DWORD got = 0;
    if (!::ReadFile(handle_of(port), &byte, 1, &got, nullptr)) return ReadResult::Failed;
    return got == 1 ? ReadResult::Byte : ReadResult::TimedOut;
}

bool write_all(PortHandle port, const std::uint8_t* data, std::size_t length) {
    if (length > MAXDWORD) return false;
    // One call per frame; a write that runs into its 1500 ms time-out
    // returns success with fewer bytes written, like a serial driver does.
    DWORD written = 0;
    return ::WriteFile(handle_of(port), data, static_cast<DWORD>(length), &written, nullptr) != FALSE;
}

void close_port(PortHandle port) {
    ::CloseHandle(handle_of(port));
}

void raise_to_time_critical(std::thread& thread) {
    // With the posix thread model, std::thread runs on a winpthreads thread;
    // its Win32 handle comes from winpthreads.
    const HANDLE h = static_cast<HANDLE>(::pthread_gethandle(thread.native_handle()));
    if (h != nullptr) ::SetThreadPriority(h, THREAD_PRIORITY_TIME_CRITICAL);
}

}  // namespace krm::platform

// What the library needs of a serial port, as an interface: the POSIX and
// Win32 backends implement it over the OS, tests and fuzzers over memory
// (memory_port.h). A session is handed a PortOpener and opens its ports
// through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace krm::platform {

// Why a port operation failed: a kind a program can act on, the OS's own
// code (errno, GetLastError; 0 when the failure is not the OS's), and a
// sentence with context for a person ("/dev/ttyUSB0: permission denied").
struct PortError {
    enum class Kind {
        None,
        NotFound,        // no such port
        AccessDenied,    // the user may not open it
        Busy,            // another program holds it
        NotASerialPort,  // it exists but is no serial line
        OwnTerminal,     // the program's own controlling terminal
        BadName,         // the name cannot name a port (too long, COM0, ...)
        Gone,            // the device or its adapter went away
        Other,
    };
    Kind kind = Kind::None;
    int os_code = 0;
    std::string message;

    explicit operator bool() const { return kind != Kind::None; }
};

enum class InputWait { Ready, TimedOut, HungUp };
enum class ReadResult { Byte, TimedOut, Failed };

// One open port. Closing it (destroying it) puts back the line settings that
// configure_line found. One thread reads (the receiver), one writes (the
// requester, under the link lock); configure_line and purge run while no
// receiver does.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    // The four line-setting steps of a connect, in order: read the line
    // state; write it back as 115200 8N1, no parity check, DTR and RTS off;
    // read the time-outs; write the loader's (one-byte read 600 ms, write
    // 1500 ms). False at the first step that fails, with error set.
    virtual bool configure_line(PortError& error) = 0;

    // Discards what the driver holds for input and output.
    virtual void purge() = 0;

    // Clears pending line errors; the bytes waiting in the input queue (0
    // when the query fails).
    virtual std::size_t bytes_waiting() = 0;

    // Waits up to max_ms for input while the queue is empty. Returns early
    // when bytes arrive; never returns at once on a dead port, so callers
    // can loop on it without spinning.
    virtual InputWait wait_for_input(unsigned max_ms) = 0;

    // One byte, waiting at most the read time-out (600 ms).
    virtual ReadResult read_byte(std::uint8_t& byte) = 0;

    // A whole frame in one call. False when the write fails, with error set.
    virtual bool write_all(const std::uint8_t* data, std::size_t length, PortError& error) = 0;

    // Why the last read_byte or wait_for_input failed (HungUp, Failed).
    // Called by the reading thread only.
    virtual PortError read_failure() const = 0;
};

// Opens ports by name.
class PortOpener {
public:
    virtual ~PortOpener() = default;

    // Opens the port for reading and writing, exclusively: a port already
    // open elsewhere fails. Null with error set when it cannot be opened.
    virtual std::unique_ptr<SerialPort> open(const std::string& name, PortError& error) = 0;
};

// The operating system's ports ("COMn" and "\\.\COMn" name the n-th serial
// port everywhere; on POSIX that is /dev/ttyS<n-1>).
std::unique_ptr<PortOpener> os_port_opener();

// Gives the receiver thread the priority it runs at. A refusal is not an
// error.
void set_receiver_priority(std::thread& thread);

}  // namespace krm::platform

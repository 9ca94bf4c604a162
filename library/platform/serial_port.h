// What the serial link needs of the operating system. One implementation per
// OS (posix/, win32/), chosen by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace krm::platform {

// An open port, or kNoPort. Plain integer so that it can live in an atomic.
// A handle is valid from open_port to close_port; the link stops its
// receiver before it closes or purges the port.
using PortHandle = std::intptr_t;
inline constexpr PortHandle kNoPort = -1;

// Opens a port by name for reading and writing, exclusively: a port already
// open elsewhere fails. "COMn" and "\\.\COMn" name the n-th serial port
// (on POSIX /dev/ttyS<n-1>); any other name is taken as the platform's own.
PortHandle open_port(const char* name);

// The four line-setting steps of a connect, in order: read line state; write
// it back as 115200 8N1, no parity check, DTR and RTS off; read time-outs;
// write the loader's time-outs (one-byte read: 600 ms, write: 1500 ms).
// Returns false at the first step that fails.
bool configure_line(PortHandle port);

// Discards what the driver holds for input and output.
void purge(PortHandle port);

// Clears pending line errors and returns the number of bytes waiting in the
// input queue (0 when the query fails).
std::size_t bytes_waiting(PortHandle port);

enum class InputWait { Ready, TimedOut, HungUp };

// Waits up to max_ms for input to arrive while the queue is empty. Returns
// early when bytes arrive; never returns at once on a dead port, so callers
// can loop on it without spinning. HungUp: the other end is gone (the
// adapter was unplugged, the device closed its side).
InputWait wait_for_input(PortHandle port, unsigned max_ms);

enum class ReadResult { Byte, TimedOut, Failed };

// Reads one byte, waiting at most the read time-out (600 ms).
ReadResult read_byte(PortHandle port, std::uint8_t& byte);

// Writes a whole frame with one call. False when the write fails.
bool write_all(PortHandle port, const std::uint8_t* data, std::size_t length);

// Puts the line settings found by configure_line back, then closes.
void close_port(PortHandle port);

// Gives the receiver thread the priority it runs at. A refusal is not an
// error.
void set_receiver_priority(std::thread& thread);

// The OS's error code (errno, GetLastError) for the last call of this layer
// that failed on the calling thread, and a sentence for it.
int last_os_error();
std::string describe_os_error(int code);

}  // namespace krm::platform

// The device's end of its line, whatever carries it: the master of a
// pseudo-terminal, or an in-memory line. Only the device's thread uses it
// while that thread runs, so an end needs no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace krm::platform {
class MemoryLine;
}

namespace krm::devsim {

enum class LineRead {
    Bytes,    // `into` holds what arrived
    Nothing,  // a wake-up without input
    Gone,     // the line is no more
};

class LineEnd {
public:
    virtual ~LineEnd() = default;

    // Polls readable when input may have arrived, and writable when a write
    // that took nothing may take more. Valid until the end is destroyed.
    virtual int poll_fd() const = 0;

    // Replaces the contents of `into` with what arrived; never blocks.
    virtual LineRead read(std::vector<std::uint8_t>& into) = 0;

    // Hands over as much as the line takes now, never blocking: the count
    // taken (0: no room until poll_fd() polls writable), or -1 when the
    // line is gone.
    virtual std::ptrdiff_t write(const std::uint8_t* data, std::size_t length) = 0;

    // Hangs up: the library's side sees the line gone. Once is enough.
    virtual void close() = 0;

    // What the library opens to reach the device; empty when the line is
    // not a device node.
    virtual std::string port_path() const { return {}; }
};

// A new pseudo-terminal. Throws std::system_error.
std::unique_ptr<LineEnd> open_pty_end();

// The device's end of `line`. It takes over the line's host-write listener.
// Throws std::system_error.
std::unique_ptr<LineEnd> memory_line_end(std::shared_ptr<platform::MemoryLine> line);

}  // namespace krm::devsim

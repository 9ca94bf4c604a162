// A serial line in memory: the port interface for tests and fuzzers, with
// the device's end in the test's hands. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serial_port.h"

namespace krm::platform {

class MemoryLine {
public:
    // The device's end.

    // Bytes for the host to read, behind those not read yet.
    void send_to_host(const std::uint8_t* data, std::size_t length);
    void send_to_host(const std::vector<std::uint8_t>& bytes) { send_to_host(bytes.data(), bytes.size()); }
    // What the host has written since the last call, oldest first.
    std::vector<std::uint8_t> take_from_host();
    // Called on the host's writing thread with each whole write, before the
    // write returns: a device model can answer from here.
    void on_host_write(std::function<void(const std::uint8_t*, std::size_t)> listener);
    // The device goes away: the host's reads and writes fail from now on.
    void hang_up();

    // What a test looks at.
    bool is_open() const;     // a port holds the line
    bool configured() const;  // the open port's line was set up
    std::size_t purges() const;
    // Waits until the host has taken every byte sent to it and found the
    // line empty after that: whatever those bytes completed has been handled.
    bool wait_until_drained(std::chrono::milliseconds limit);

    // How long a one-byte read waits for a byte; the real port's 600 ms by
    // default. Tests that are about logic shorten it.
    void set_read_timeout(std::chrono::milliseconds timeout);

private:
    friend class MemoryPort;
    friend class MemoryPortOpener;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint8_t> to_host_;
    std::vector<std::uint8_t> from_host_;
    std::function<void(const std::uint8_t*, std::size_t)> listener_;
    std::chrono::milliseconds read_timeout_{600};
    bool hung_up_ = false;
    bool open_ = false;
    bool configured_ = false;
    bool empty_seen_since_last_byte_ = true;
    std::size_t purges_ = 0;
};

// Opens the lines added to it by name; any other name is not found, and a
// line that a port holds is busy.
class MemoryPortOpener final : public PortOpener {
public:
    std::shared_ptr<MemoryLine> add(const std::string& name);
    std::unique_ptr<SerialPort> open(const std::string& name, PortError& error) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MemoryLine>> lines_;
};

}  // namespace krm::platform

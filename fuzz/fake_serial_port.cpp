/*
 * Replaces the serial port with an in-memory byte queue that a test feeds and the receiver empties
 * through the platform functions. Writes go the other way, straight to a hook the test installs.
 * One mutex guards the queue, the hook and the flag, and one condition variable announces both new
 * input and the receiver running dry.
 */
#include "fake_serial_port.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "serial_port.h"

namespace krm::fuzz {
namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::deque<std::uint8_t> g_input;
// Whether the receiver has asked for input and found none since it last took
// a byte: it then has finished with that byte and whatever frame it completed.
bool g_polled_since_last_byte = true;
std::function<void(const std::uint8_t*, std::size_t)> g_write_hook;

// Call with g_mutex held. Only the first empty poll after a byte wakes waiters; repeated polls
// change nothing.
void note_empty_poll() {
    if (g_polled_since_last_byte) return;
    g_polled_since_last_byte = true;
    g_changed.notify_all();
}

}  // namespace

void port_feed(const std::uint8_t* data, std::size_t length) {
    {
        std::lock_guard lock(g_mutex);
        g_input.insert(g_input.end(), data, data + length);
    }
    g_changed.notify_all();
}

void port_on_write(std::function<void(const std::uint8_t*, std::size_t)> hook) {
    std::lock_guard lock(g_mutex);
    g_write_hook = std::move(hook);
}

// An empty queue is not enough: after the last byte is popped the receiver may still be working on
// it, so the wait lasts until it asks again and finds nothing. Returns false when the limit passes
// first.
bool port_wait_drained(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, limit, [] { return g_input.empty() && g_polled_since_last_byte; });
}

}  // namespace krm::fuzz

namespace krm::platform {

PortHandle open_port(const char*) {
    return 3;
}

bool configure_line(PortHandle) {
    return true;
}

void purge(PortHandle) {
    std::lock_guard lock(fuzz::g_mutex);
    fuzz::g_input.clear();
}

std::size_t bytes_waiting(PortHandle) {
    std::lock_guard lock(fuzz::g_mutex);
    if (fuzz::g_input.empty()) fuzz::note_empty_poll();
    return fuzz::g_input.size();
}

InputWait wait_for_input(PortHandle, unsigned max_ms) {
    std::unique_lock lock(fuzz::g_mutex);
    const bool ready =
        fuzz::g_changed.wait_for(lock, std::chrono::milliseconds(max_ms), [] { return !fuzz::g_input.empty(); });
    return ready ? InputWait::Ready : InputWait::TimedOut;
}

ReadResult read_byte(PortHandle, std::uint8_t& byte) {
    std::lock_guard lock(fuzz::g_mutex);
    if (fuzz::g_input.empty()) {
        fuzz::note_empty_poll();
        return ReadResult::TimedOut;
    }
    byte = fuzz::g_input.front();
    fuzz::g_input.pop_front();
    fuzz::g_polled_since_last_byte = false;
    return ReadResult::Byte;
}

bool write_all(PortHandle, const std::uint8_t* data, std::size_t length) {
    std::function<void(const std::uint8_t*, std::size_t)> hook;
    {
        std::lock_guard lock(fuzz::g_mutex);
        // The hook is copied so that it runs without the lock; one that answers through
        // port_feed() would otherwise block on g_mutex.
        hook = fuzz::g_write_hook;
    }
    if (hook) hook(data, length);
    return true;
}

void close_port(PortHandle) {}

void set_receiver_priority(std::thread&) {}

int last_os_error() {
    return 0;
}

std::string describe_os_error(int) {
    return "no error";
}

}  // namespace krm::platform

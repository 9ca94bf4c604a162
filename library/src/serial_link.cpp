#include "serial_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "commands.h"
#include "frame_codec.h"

namespace krm::link {
namespace {

using namespace std::chrono_literals;
using platform::kNoPort;
using platform::PortHandle;
using platform::ReadResult;

constexpr int kPortNumber = 6;
constexpr auto kComeUpLimit = 5000ms;
// How long an idle receiver waits for input before it looks at its flag
// again. Input ends the wait at once, so this costs no latency; it only
// bounds how long a stop request waits on an idle line.
constexpr unsigned kIdleWaitMs = 10;
// A failing port (unplugged adapter, closed pty) fails every read at once;
// pausing keeps the receiver from spinning until it is stopped.
constexpr auto kFailedReadPause = 10ms;

// The receiver's life: set up by connect, raised to running by the thread
// itself, lowered to stop by whoever stops it. A stop that comes before the
// thread is up wins: the thread then never starts running.
enum RunState : std::uint8_t { kNotStarted = 0, kRunning = 1, kStopRequested = 2 };

std::atomic<PortHandle> g_port{kNoPort};
std::atomic<std::uint8_t> g_run_state{kNotStarted};
std::thread g_receiver;  // touched only by connect and disconnect

// When the receiver last took a byte off the line (steady clock ticks).
std::atomic<std::chrono::steady_clock::rep> g_last_input{0};
std::atomic<int> g_write_error{0};
std::atomic<int> g_read_error{0};

void note_input() {
    g_last_input.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void note_read_failure() {
    g_read_error.store(platform::last_os_error(), std::memory_order_relaxed);
}

bool running() { return g_run_state.load(std::memory_order_acquire) == kRunning; }

void pause_after(ReadResult r) {
    if (r == ReadResult::TimedOut) std::this_thread::sleep_for(1ms);
    if (r == ReadResult::Failed) {
        note_read_failure();
        std::this_thread::sleep_for(kFailedReadPause);
    }
}

// Receiver-only buffers: one frame at a time.
frame::Assembler g_assembler;
std::uint8_t g_body[frame::kMaxRawBody];
std::uint8_t g_params[frame::kMaxRawBody];

int read_frame(std::uint8_t& address, std::uint8_t& group, std::uint8_t& command, std::uint8_t* params,
               std::uint32_t& param_count) {
    if (g_port.load() == kNoPort) return -1;
    const PortHandle idle_port = g_port.load();
    if (platform::bytes_waiting(idle_port) == 0) {
        if (platform::wait_for_input(idle_port, kIdleWaitMs) == platform::InputWait::HungUp) note_read_failure();
        return 0;
    }
    if (!running()) return 0;

    std::uint8_t byte = 0;
    for (;;) {  // hunting
        const ReadResult r = platform::read_byte(g_port.load(), byte);
        if (r == ReadResult::Byte) note_input();
        if (r == ReadResult::Byte && byte == frame::kStart) break;
        pause_after(r);
        if (!running()) return 0;
    }
    if (!running()) return 0;

    g_assembler.reset();
    g_assembler.push(frame::kStart);
    for (;;) {  // collecting; no time limit within a frame
        const ReadResult r = platform::read_byte(g_port.load(), byte);
        if (r == ReadResult::Byte) {
            const auto step = g_assembler.push(byte);
            if (step == frame::Assembler::Step::Complete) {
                note_input();
                break;
            }
            if (step == frame::Assembler::Step::Overflow) return frame::kOverflow;
        } else {
            pause_after(r);
        }
        if (!running()) return 0;
    }

    frame::Decoded decoded;
    const int result = frame::decode(g_assembler.raw(), g_assembler.raw_length(), g_body, decoded);
    if (result != frame::kOk) return result;
    address = decoded.address;
    group = decoded.group;
    command = decoded.command;
    std::memcpy(params, decoded.params, decoded.param_count);
    param_count = decoded.param_count;
    return 1;
}

void receive_step() {
    if (g_port.load() == kNoPort) {
        std::this_thread::sleep_for(1ms);
        return;
    }
    // Zeroed every time: a store that reads past the parameter count must
    // see zeros, never an earlier frame's bytes.
    std::memset(g_params, 0, sizeof g_params);
    std::uint8_t address = 0, group = 0, command = 0;
    std::uint32_t count = 0;
    if (read_frame(address, group, command, g_params, count) != 1) return;
    if (address != frame::kAddress) return;
    if (group == frame::kGroupQuery) {
        commands::query_store(command, g_params, count);
    } else if (group == frame::kGroupControl) {
        commands::control_store(command, g_params, count);
    }
}

void receiver_body() {
    std::uint8_t expected = kNotStarted;
    if (!g_run_state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
    while (running()) receive_step();
}

void stop_receiver() {
    if (!g_receiver.joinable()) return;
    g_run_state.store(kStopRequested, std::memory_order_release);
    g_receiver.join();
}

void close_current_port() {
    const PortHandle p = g_port.exchange(kNoPort);
    if (p != kNoPort) platform::close_port(p);
}

// A program that ends without disconnecting would otherwise destroy a
// running receiver's std::thread (which terminates the process) or leave it
// reading from buffers being torn down. Made on the first connect, after
// every namespace-scope object of the library, so it goes before them.
struct StopAtExit {
    ~StopAtExit() {
        stop_receiver();
        close_current_port();
    }
};

}  // namespace

PortNames port_names() {
    PortNames names{};
    const char* override_name = std::getenv("KRM4420_MCU_PORT");
    if (override_name != nullptr && *override_name != '\0') {
        if (std::strlen(override_name) + 4 < sizeof names.first) {
            std::snprintf(names.first, sizeof names.first, "%s", override_name);
            std::snprintf(names.second, sizeof names.second, "\\\\.\\%s", override_name);
        }
        return names;
    }
    std::snprintf(names.first, sizeof names.first, "COM%d", kPortNumber);
    std::snprintf(names.second, sizeof names.second, "\\\\.\\COM%d", kPortNumber);
    return names;
}

std::int32_t connect() {
    static StopAtExit stop_at_exit;
    // The old receiver goes before its port does. Closing a descriptor under
    // a thread that is still reading it lets that thread read whatever the
    // number is reused for next, the new port included.
    stop_receiver();
    close_current_port();

    const PortNames names = port_names();
    PortHandle p = platform::open_port(names.first);
    if (p == kNoPort) p = platform::open_port(names.second);
    if (p == kNoPort) return kPortFailed;
    if (!platform::configure_line(p)) {
        platform::close_port(p);
        return kPortFailed;
    }
    platform::purge(p);
    g_write_error.store(0);
    g_read_error.store(0);
    g_port.store(p);

    g_run_state.store(kNotStarted);
    try {
        g_receiver = std::thread(receiver_body);
    } catch (...) {
        close_current_port();
        return kThreadFailed;
    }
    platform::set_receiver_priority(g_receiver);

    const auto t0 = std::chrono::steady_clock::now();
    while (g_run_state.load() == kNotStarted) {
        if (std::chrono::steady_clock::now() - t0 > kComeUpLimit) break;
        std::this_thread::sleep_for(1ms);
    }
    return kConnected;
}

void disconnect() {
    stop_receiver();
    close_current_port();
}

PortHandle port() { return g_port.load(); }

bool send(const std::uint8_t* frame, std::size_t length) {
    const PortHandle p = g_port.load();
    if (p == kNoPort) return false;
    if (platform::write_all(p, frame, length)) return true;
    g_write_error.store(platform::last_os_error(), std::memory_order_relaxed);
    return false;
}

PortTrouble port_trouble() {
    return {g_write_error.load(std::memory_order_relaxed), g_read_error.load(std::memory_order_relaxed)};
}

bool wait_for_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        const Clock::time_point last_input{Clock::duration{g_last_input.load(std::memory_order_relaxed)}};
        const auto quiet_since = std::max(last_input, start);
        if (now - quiet_since >= quiet) return true;
        if (now - start >= limit) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(quiet - (now - quiet_since), 10ms));
    }
}

bool receiver_running() { return running(); }

std::int32_t wait_for_response(ManualResetEvent& event, unsigned timeout_ms) {
    if (g_port.load() == kNoPort) return -1;
    return event.wait_for(std::chrono::milliseconds(timeout_ms)) ? 1 : -4;
}

}  // namespace krm::link

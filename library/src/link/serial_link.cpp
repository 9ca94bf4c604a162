#include "serial_link.h"

#include <algorithm>
#include <cstring>

namespace krm {
namespace {

using namespace std::chrono_literals;
using platform::InputWait;
using platform::ReadResult;
using Clock = std::chrono::steady_clock;

// How long an idle receiver waits for input before it looks at its flag
// again. Input ends the wait at once, so this costs no latency; it only
// bounds how long a stop request waits on an idle line.
constexpr unsigned kIdleWaitMs = 10;
// A failing port (unplugged adapter, closed pty) fails every read at once;
// pausing keeps the receiver from spinning until it is stopped.
constexpr auto kFailedReadPause = 10ms;

}  // namespace

SerialLink::SerialLink(AnswerSink& sink, std::chrono::milliseconds receiver_start_limit)
    : sink_(sink), receiver_start_limit_(receiver_start_limit) {}

SerialLink::~SerialLink() {
    detach();
}

std::int32_t SerialLink::attach(std::unique_ptr<platform::SerialPort> port) {
    detach();
    port->purge();
    {
        std::lock_guard lock(trouble_mutex_);
        trouble_ = {};
    }
    owned_port_ = std::move(port);
    port_.store(owned_port_.get(), std::memory_order_release);

    run_state_.store(kNotStarted);
    try {
        receiver_ = std::thread([this] { run(); });
    } catch (...) {
        port_.store(nullptr);
        owned_port_.reset();
        return kThreadFailed;
    }
    platform::set_receiver_priority(receiver_);

    // Polled every millisecond; a receiver that is late is not an error.
    const auto t0 = Clock::now();
    while (run_state_.load() == kNotStarted) {
        if (Clock::now() - t0 > receiver_start_limit_) break;
        std::this_thread::sleep_for(1ms);
    }
    return kConnected;
}

void SerialLink::detach() {
    stop_receiver();
    port_.store(nullptr, std::memory_order_release);
    owned_port_.reset();
}

bool SerialLink::receiver_running() const {
    return running();
}

void SerialLink::stop_receiver() {
    if (!receiver_.joinable()) return;
    // A stop that comes before the thread is up wins: it then never runs.
    run_state_.store(kStopRequested, std::memory_order_release);
    receiver_.join();
}

bool SerialLink::send(const std::uint8_t* frame, std::size_t length) {
    platform::SerialPort* port = port_.load(std::memory_order_acquire);
    if (port == nullptr) return false;
    if (FrameObserver* observer = observer_.load(std::memory_order_acquire)) observer->on_sent(frame, length);
    platform::PortError error;
    if (port->write_all(frame, length, error)) return true;
    std::lock_guard lock(trouble_mutex_);
    trouble_.write = std::move(error);
    return false;
}

std::int32_t SerialLink::wait_for(ManualResetEvent& event, std::chrono::milliseconds timeout) const {
    if (!has_port()) return -1;
    return event.wait_for(timeout) ? 1 : -4;
}

SerialLink::Trouble SerialLink::trouble() const {
    std::lock_guard lock(trouble_mutex_);
    return trouble_;
}

SerialLink::Counts SerialLink::counts() const {
    return {corrupt_frames_.load(std::memory_order_acquire), read_failures_.load(std::memory_order_acquire)};
}

bool SerialLink::wait_for_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
    const auto start = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        const Clock::time_point last_input{Clock::duration{last_input_.load(std::memory_order_relaxed)}};
        const auto quiet_since = std::max(last_input, start);
        if (now - quiet_since >= quiet) return true;
        if (now - start >= limit) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(quiet - (now - quiet_since), 10ms));
    }
}

void SerialLink::note_input() {
    last_input_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void SerialLink::note_read_failure() {
    const platform::SerialPort* port = port_.load(std::memory_order_acquire);
    if (port == nullptr) return;
    {
        std::lock_guard lock(trouble_mutex_);
        trouble_.read = port->read_failure();
    }
    read_failures_.fetch_add(1, std::memory_order_acq_rel);
}

void SerialLink::pause_after(ReadResult result) {
    if (result == ReadResult::TimedOut) std::this_thread::sleep_for(1ms);
    if (result == ReadResult::Failed) {
        note_read_failure();
        std::this_thread::sleep_for(kFailedReadPause);
    }
}

void SerialLink::run() {
    std::uint8_t expected = kNotStarted;
    if (!run_state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
    while (running()) receive_step();
}

void SerialLink::receive_step() {
    if (!has_port()) {
        std::this_thread::sleep_for(1ms);
        return;
    }
    // Zeroed every time: a store that reads past the parameter count must
    // see zeros, never an earlier frame's bytes.
    std::memset(params_, 0, sizeof params_);
    frame::Decoded decoded;
    if (read_frame(decoded) != 1) return;
    if (decoded.address != frame::kAddress) return;
    if (decoded.group != frame::kGroupQuery && decoded.group != frame::kGroupControl) return;
    sink_.on_answer(decoded.group, decoded.command, params_, decoded.param_count);
}

// 1: a frame was read and decoded into `decoded` (its parameters copied to
// params_); 0: none (no input, or a stop); a decoder's negative code.
int SerialLink::read_frame(frame::Decoded& decoded) {
    platform::SerialPort* port = port_.load(std::memory_order_acquire);
    if (port == nullptr) return -1;
    if (port->bytes_waiting() == 0) {
        if (port->wait_for_input(kIdleWaitMs) == InputWait::HungUp) note_read_failure();
        return 0;
    }
    if (!running()) return 0;

    std::uint8_t byte = 0;
    for (;;) {  // hunting
        const ReadResult r = port->read_byte(byte);
        if (r == ReadResult::Byte) note_input();
        if (r == ReadResult::Byte && byte == frame::kStart) break;
        pause_after(r);
        if (!running()) return 0;
    }
    if (!running()) return 0;

    assembler_.reset();
    assembler_.push(frame::kStart);
    for (;;) {  // collecting; no time limit within a frame
        const ReadResult r = port->read_byte(byte);
        if (r == ReadResult::Byte) {
            const auto step = assembler_.push(byte);
            if (step == frame::Assembler::Step::Complete) {
                note_input();
                break;
            }
            if (step == frame::Assembler::Step::Overflow) {
                // The assembler has let the raw body go: a trace shows the
                // start byte and why the frame was dropped.
                if (FrameObserver* observer = observer_.load(std::memory_order_acquire)) {
                    wire_[0] = frame::kStart;
                    observer->on_received(wire_, 1, frame::kOverflow);
                }
                corrupt_frames_.fetch_add(1, std::memory_order_acq_rel);
                return frame::kOverflow;
            }
        } else {
            pause_after(r);
        }
        if (!running()) return 0;
    }

    const int result = frame::decode(assembler_.raw(), assembler_.raw_length(), body_, decoded);
    if (FrameObserver* observer = observer_.load(std::memory_order_acquire)) {
        const std::size_t raw = assembler_.raw_length();
        wire_[0] = frame::kStart;
        std::memcpy(wire_ + 1, assembler_.raw(), raw);
        wire_[raw + 1] = frame::kEnd;
        observer->on_received(wire_, raw + 2, result);
    }
    if (result != frame::kOk) {
        corrupt_frames_.fetch_add(1, std::memory_order_acq_rel);
        return result;
    }
    std::memcpy(params_, decoded.params, decoded.param_count);
    decoded.params = params_;
    return 1;
}

}  // namespace krm

#include "device.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "answer.h"
#include "chaos.h"
#include "frame_codec.h"
#include "line_end.h"
#include "loader.h"
#include "usb_adapter.h"

namespace krm::devsim {
// Named, not anonymous: Device::Impl holds these, and a class with members
// of a type no other file can name draws GCC's -Wsubobject-linkage when the
// file is built in a batch with others.
namespace device_state {

struct FaultRule {
    Fault fault;
    std::uint64_t seen = 0;  // matching requests so far

    // Counts the request if it matches; true when this occurrence is faulted.
    bool applies(std::uint8_t group, std::uint8_t command) {
        if (fault.group && *fault.group != group) return false;
        if (fault.command && *fault.command != command) return false;
        ++seen;
        return seen >= fault.nth && (fault.count == 0 || seen < std::uint64_t{fault.nth} + fault.count);
    }
};

// A frame whose bytes have been read but which, on a paced line, has not
// yet fully arrived.
struct PendingFrame {
    std::vector<std::uint8_t> wire;
    Clock::time_point arrival;
};

// Where an answer being written stands.
struct ActiveWrite {
    Outgoing out;
    std::size_t sent = 0;
    Clock::time_point start;
    bool started = false;
};

// An answer a Hold fault keeps back. It goes out once `later` more answers
// have gone out, in front of the one after them, so that the host meets it
// while it waits on a later request, not while the line is idle.
struct HeldAnswer {
    std::vector<Outgoing> writes;
    std::uint32_t later = 0;
    std::size_t request = 0;  // its request's place in the log
};

}  // namespace device_state

namespace {

// The request's parameters as the loader sees them: a misread ReadMemory
// asks for another address.
std::vector<std::uint8_t> as_read(const Request& r, const std::vector<const Fault*>& faults) {
    std::vector<std::uint8_t> params = r.params;
    if (r.group != cmd::kQuery || r.command != cmd::kReadMemory || params.size() < 4) return params;
    for (const Fault* f : faults) {
        if (f->kind != FaultKind::Misread) continue;
        std::uint32_t address = static_cast<std::uint32_t>(params[0]) | static_cast<std::uint32_t>(params[1]) << 8 |
                                static_cast<std::uint32_t>(params[2]) << 16 |
                                static_cast<std::uint32_t>(params[3]) << 24;
        address += f->param.value_or(protocol::kBlockSize);
        for (int i = 0; i < 4; ++i) params[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(address >> (8 * i));
    }
    return params;
}

timespec to_timespec(Clock::duration d) {
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

class Device::Impl {
    using FaultRule = device_state::FaultRule;
    using PendingFrame = device_state::PendingFrame;
    using ActiveWrite = device_state::ActiveWrite;
    using HeldAnswer = device_state::HeldAnswer;

public:
    explicit Impl(Options options)
        : options_(std::move(options)),
          loader_(options_),
          noise_(options_.noise),
          rng_(options_.noise.seed),
          chaos_rng_(options_.chaos.seed) {
        for (const Fault& f : options_.faults) rules_.push_back({f, 0});
        if (options_.baud > 0) {
            // Rounded up: the device may be a hair slower than the line, never faster.
            const std::int64_t ns = (10'000'000'000LL + options_.baud - 1) / options_.baud;
            byte_time_ = std::chrono::ceil<Clock::duration>(std::chrono::nanoseconds(ns));
            // About a millisecond of line time per write, so that the schedule is kept closely.
            chunk_ = std::clamp<std::size_t>(options_.baud / 10 / 1000, 1, 64);
        }
        adapter_ = UsbAdapterBuffer(std::chrono::milliseconds(options_.latency_ms));
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        try {
            line_ = options_.memory_line ? memory_line_end(options_.memory_line) : open_pty_end();
        } catch (...) {
            ::close(wake_fd_);
            throw;
        }
        slave_path_ = line_->port_path();
        thread_ = std::thread([this] { run(); });
        thread_id_ = thread_.get_id();
    }

    ~Impl() {
        stop();
        ::close(wake_fd_);
    }

    const std::string& slave_path() const { return slave_path_; }

    void stop() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake();
        if (thread_.joinable() && thread_id_ != std::this_thread::get_id()) thread_.join();
        std::lock_guard lock(mu_);
        close_line_locked();
    }

    void close_line() {
        std::unique_lock lock(mu_);
        if (!line_open_) return;
        if (!thread_running_ || thread_id_ == std::this_thread::get_id()) {  // also from an on_request callback
            close_line_locked();
            return;
        }
        close_requested_ = true;
        lock.unlock();
        wake();
        lock.lock();
        cv_.wait(lock, [this] { return !line_open_ || !thread_running_; });
        close_line_locked();
    }

    bool line_open() const {
        std::lock_guard lock(mu_);
        return line_open_;
    }

    void send_raw(std::vector<std::uint8_t> bytes) {
        {
            std::lock_guard lock(mu_);
            if (!line_open_ || bytes.empty()) return;
            outbox_.push_back({std::move(bytes), Clock::now(), {}, false});
        }
        wake();
    }

    void add_fault(const Fault& f) {
        std::lock_guard lock(mu_);
        rules_.push_back({f, 0});
    }
    void clear_faults() {
        std::lock_guard lock(mu_);
        rules_.clear();
    }
    void set_noise(const LineNoise& noise) {
        std::lock_guard lock(mu_);
        noise_ = noise;
        rng_.seed(noise.seed);
    }
    void on_request(std::function<void(const Request&)> callback) {
        std::lock_guard lock(mu_);
        callback_ = std::move(callback);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mu_);
        return log_.size();
    }
    Counters counters() const {
        std::lock_guard lock(mu_);
        return counters_locked();
    }
    Status status() const {
        std::lock_guard lock(mu_);
        return status_locked();
    }
    std::vector<std::uint8_t> flash() const {
        std::lock_guard lock(mu_);
        return loader_.flash();
    }
    void set_mode(std::uint8_t mode) {
        std::lock_guard lock(mu_);
        loader_.set_mode(mode);
        cv_.notify_all();
    }
    void load_flash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
        std::lock_guard lock(mu_);
        loader_.load(offset, bytes);
    }

    bool wait_until(const std::function<bool(const Status&)>& pred, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(status_locked()); });
    }
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
    }
    bool wait_for_command(std::uint8_t group, std::uint8_t command, std::size_t n,
                          std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            return std::count_if(log_.begin(), log_.end(), [&](const Request& r) {
                       return r.valid && r.group == group && r.command == command;
                   }) >= static_cast<std::ptrdiff_t>(n);
        });
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    }

    Counters counters_locked() const {
        Counters c = counters_;
        c.writes = loader_.writes();
        c.erases = loader_.erases();
        c.reboots = loader_.reboots();
        return c;
    }

    Status status_locked() const {
        return Status{loader_.mode(), loader_.unlocked(), loader_.finished(), line_open_, counters_locked()};
    }

    void close_line_locked() {
        if (!line_open_) return;
        line_->close();
        line_open_ = false;
        outbox_.clear();
        held_.clear();
        active_.reset();
        adapter_.clear();
        cv_.notify_all();
    }

    // Replaces a byte, with probability 1/one_in, by a different one.
    void add_noise(std::uint8_t* data, std::size_t n, std::uint32_t one_in) {
        if (one_in == 0) return;
        for (std::size_t i = 0; i < n; ++i) {
            if (rng_() % one_in == 0) data[i] ^= static_cast<std::uint8_t>(1 + rng_() % 255);
        }
    }

    void run() {
        // Pacing wakes up on a schedule of byte times (87 us at 115200 baud):
        // the default 50 us of timer slack would be a noticeable share of it.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::vector<std::uint8_t> buffer;
        for (;;) {
            Clock::time_point next_due = Clock::time_point::max();
            bool want_write = false;
            int line_fd = -1;
            {
                std::unique_lock lock(mu_);
                if (stop_) break;
                if (close_requested_) close_line_locked();
                process_arrived(lock);
                if (stop_) break;
                pump_output_locked(next_due, want_write);
                if (line_open_) line_fd = line_->poll_fd();
            }
            if (!pending_.empty()) next_due = std::min(next_due, pending_.front().arrival);

            pollfd fds[2] = {{wake_fd_, POLLIN, 0},
                             {line_fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}};
            const nfds_t nfds = line_fd >= 0 ? 2 : 1;
            timespec ts{};
            const timespec* timeout = nullptr;
            if (next_due != Clock::time_point::max()) {
                ts = to_timespec(next_due - Clock::now());
                timeout = &ts;
            }
            const int r = ::ppoll(fds, nfds, timeout, nullptr);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            if (fds[0].revents & POLLIN) {
                std::uint64_t v = 0;
                [[maybe_unused]] const auto n = ::read(wake_fd_, &v, sizeof v);
            }
            if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_line(buffer);
        }
        std::lock_guard lock(mu_);
        thread_running_ = false;
        cv_.notify_all();
    }

    void read_line(std::vector<std::uint8_t>& buffer) {
        const LineRead got = line_->read(buffer);
        if (got == LineRead::Nothing) return;
        if (got == LineRead::Gone) {
            std::lock_guard lock(mu_);
            close_line_locked();
            return;
        }
        const auto now = Clock::now();
        {
            std::lock_guard lock(mu_);
            counters_.bytes_received += buffer.size();
            add_noise(buffer.data(), buffer.size(), noise_.rx_one_in);
            cv_.notify_all();
        }
        for (const std::uint8_t byte : buffer) {
            // On a paced line a byte is there one byte time after the line was free
            // and the byte had been sent, whichever is later.
            Clock::time_point arrival = now;
            if (byte_time_ > Clock::duration::zero()) {
                rx_clock_ = std::max(rx_clock_, now) + byte_time_;
                arrival = rx_clock_;
            }
            switch (assembler_.push(byte)) {
                case frame::Assembler::Step::Complete: {
                    PendingFrame f;
                    f.wire.reserve(assembler_.raw_length() + 2);
                    f.wire.push_back(frame::kStart);
                    f.wire.insert(f.wire.end(), assembler_.raw(), assembler_.raw() + assembler_.raw_length());
                    f.wire.push_back(frame::kEnd);
                    f.arrival = arrival;
                    pending_.push_back(std::move(f));
                    break;
                }
                case frame::Assembler::Step::Overflow: {
                    std::lock_guard lock(mu_);
                    ++counters_.overflows;
                    break;
                }
                default:
                    break;
            }
        }
    }

    // Handles every frame that has fully arrived. Called with the lock held;
    // drops it around the request callback.
    void process_arrived(std::unique_lock<std::mutex>& lock) {
        while (!pending_.empty() && pending_.front().arrival <= Clock::now() && line_open_) {
            PendingFrame f = std::move(pending_.front());
            pending_.pop_front();
            const Request& r = handle_frame(f);
            cv_.notify_all();
            if (callback_) {
                const auto callback = callback_;
                const Request copy = r;
                lock.unlock();
                callback(copy);
                lock.lock();
                if (stop_) return;
            }
        }
        if (!line_open_) pending_.clear();
    }

    const Request& handle_frame(const PendingFrame& f) {
        Request r;
        r.wire = f.wire;
        r.arrived = f.arrival;
        ++counters_.frames;
        frame::Decoded d;
        r.decode_result = frame::decode(f.wire.data() + 1, f.wire.size() - 2, body_, d);
        if (r.decode_result == frame::kOk) {
            r.address = d.address;
            r.group = d.group;
            r.command = d.command;
            r.params.assign(d.params, d.params + d.param_count);
            r.valid = d.address == frame::kAddress;
            if (!r.valid) ++counters_.bad_address;
        } else if (r.decode_result == frame::kBadCrc) {
            ++counters_.bad_crc;
        } else {
            ++counters_.bad_frame;
        }
        if (r.valid) act_on(r);
        log_.push_back(std::move(r));
        return log_.back();
    }

    void act_on(Request& r) {
        ++counters_.requests;
        std::vector<const Fault*> faults;
        for (FaultRule& rule : rules_)
            if (rule.applies(r.group, r.command)) faults.push_back(&rule.fault);
        const std::optional<Fault> lie = draw_lie(options_.chaos, chaos_rng_, r.group, r.command);
        if (lie) faults.push_back(&*lie);
        const bool execute = std::all_of(faults.begin(), faults.end(), [](const Fault* f) { return f->executes(); });
        counters_.faults_applied += faults.size();
        for (const Fault* f : faults) r.faults.push_back(f->kind);

        const std::vector<std::uint8_t> asked = as_read(r, faults);
        auto params =
            loader_.handle(r.group, r.command, asked.data(), static_cast<std::uint32_t>(asked.size()), execute);
        if (params)
            r.answer = *params;
        else
            ++counters_.unknown_commands;
        r.executed = execute && params.has_value();
        AnswerPlan plan = plan_answer(r.group, r.command, std::move(params), faults, r.arrived);
        for (Outgoing& out : plan.writes) add_noise(out.bytes.data(), out.bytes.size(), noise_.tx_one_in);
        const auto hold =
            std::find_if(faults.begin(), faults.end(), [](const Fault* f) { return f->kind == FaultKind::Hold; });
        if (hold != faults.end() && !plan.writes.empty()) {
            // The request is logged right after this, at the log's end.
            held_.push_back({std::move(plan.writes), (*hold)->param.value_or(1), log_.size()});
        } else if (!plan.writes.empty()) {
            release_held_locked(log_.size());
            queue_answer_locked(std::move(plan.writes));
            r.answered = true;
        }
        if (plan.drop_line) close_line_locked();
    }

    void queue_answer_locked(std::vector<Outgoing> writes) {
        for (Outgoing& out : writes) {
            if (out.ends_answer) ++counters_.answers;
            outbox_.push_back(std::move(out));
        }
    }

    // The answer to the request that will be logged at `next` is about to be
    // queued: the held answers whose turn has come go out in front of it,
    // the others wait for one answer fewer.
    void release_held_locked(std::size_t next) {
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->later > 0) {
                --it->later;
                ++it;
                continue;
            }
            queue_answer_locked(std::move(it->writes));
            log_[it->request].answered = true;
            log_[it->request].sent_ahead_of = next;
            it = held_.erase(it);
        }
    }

    // Writes what is due. Sets next_due to when the next write is due and
    // want_write when the line takes no more for now.
    void pump_output_locked(Clock::time_point& next_due, bool& want_write) {
        send_answers_locked(next_due, want_write);
        if (adapter_.holds_back()) hand_over_held_locked(next_due, want_write);
    }

    // The bytes the device sends, to the host: through the adapter when it
    // holds them back, else straight on. The count taken, or -1 when the
    // line is gone.
    std::ptrdiff_t send_locked(const std::uint8_t* data, std::size_t length) {
        if (!adapter_.holds_back()) return line_->write(data, length);
        adapter_.take(data, length, Clock::now());
        return static_cast<std::ptrdiff_t>(length);
    }

    // What the adapter lets go of by now, and when it lets go of the rest.
    void hand_over_held_locked(Clock::time_point& next_due, bool& want_write) {
        if (!line_open_) return;
        const auto now = Clock::now();
        if (const std::size_t ready = adapter_.ready(now); ready > 0) {
            const std::ptrdiff_t n = line_->write(adapter_.data(), ready);
            if (n < 0) {
                close_line_locked();
                return;
            }
            if (n == 0) want_write = true;
            adapter_.hand_over(static_cast<std::size_t>(n), now);
        }
        next_due = std::min(next_due, adapter_.due());
    }

    void send_answers_locked(Clock::time_point& next_due, bool& want_write) {
        while (line_open_) {
            if (!active_) {
                if (outbox_.empty()) return;
                active_.emplace();
                active_->out = std::move(outbox_.front());
                outbox_.pop_front();
            }
            ActiveWrite& w = *active_;
            const auto now = Clock::now();
            if (!w.started) {
                w.start = std::max(w.out.ready, tx_free_ + w.out.gap);
                w.started = true;
            }
            const std::size_t total = w.out.bytes.size();
            std::size_t upto = total;  // write bytes [sent, upto)
            if (byte_time_ > Clock::duration::zero()) {
                // A byte may go out once the line would have carried it completely.
                const auto elapsed = now - w.start;
                const auto done =
                    elapsed < Clock::duration::zero() ? std::size_t{0} : static_cast<std::size_t>(elapsed / byte_time_);
                upto = std::min(total, done);
                if (upto <= w.sent) {
                    next_due = w.start + byte_time_ * static_cast<std::int64_t>(std::min(total, w.sent + chunk_));
                    return;
                }
            } else if (w.start > now) {
                next_due = w.start;
                return;
            }
            const std::ptrdiff_t n = send_locked(w.out.bytes.data() + w.sent, upto - w.sent);
            if (n < 0) {
                close_line_locked();
                return;
            }
            if (n == 0 && upto > w.sent) {
                want_write = true;
                return;
            }
            w.sent += static_cast<std::size_t>(n);
            counters_.bytes_sent += static_cast<std::uint64_t>(n);
            tx_free_ = byte_time_ > Clock::duration::zero() ? w.start + byte_time_ * static_cast<std::int64_t>(w.sent)
                                                            : Clock::now();
            if (w.sent < total) continue;
            if (w.out.ends_answer) ++counters_.answers_written;
            active_.reset();
            cv_.notify_all();
        }
    }

    // Fixed at construction.
    const Options options_;
    Clock::duration byte_time_{0};
    std::size_t chunk_ = 1;
    int wake_fd_ = -1;
    std::string slave_path_;
    std::thread thread_;
    std::thread::id thread_id_;  // set before any caller can see the device

    // Shared between the device's thread and callers: guarded by mu_.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Loader loader_;
    std::unique_ptr<LineEnd> line_;  // closed, never reset, while the device lives
    bool line_open_ = true;
    bool stop_ = false;
    bool close_requested_ = false;
    bool thread_running_ = true;  // from construction until the thread has left its loop
    std::vector<FaultRule> rules_;
    LineNoise noise_;
    std::mt19937 rng_;
    std::mt19937 chaos_rng_;
    std::vector<Request> log_;
    Counters counters_;
    std::deque<Outgoing> outbox_;
    std::vector<HeldAnswer> held_;  // in the order their requests came
    std::optional<ActiveWrite> active_;
    Clock::time_point tx_free_{};
    UsbAdapterBuffer adapter_;
    std::function<void(const Request&)> callback_;
    std::uint8_t body_[frame::kMaxRawBody] = {};

    // The device's thread alone.
    frame::Assembler assembler_;
    std::deque<PendingFrame> pending_;
    Clock::time_point rx_clock_{};
};

Device::Device(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Device::~Device() = default;

const std::string& Device::slave_path() const {
    return impl_->slave_path();
}
void Device::stop() {
    impl_->stop();
}
void Device::close_line() {
    impl_->close_line();
}
bool Device::line_open() const {
    return impl_->line_open();
}
void Device::send_raw(std::vector<std::uint8_t> bytes) {
    impl_->send_raw(std::move(bytes));
}
void Device::add_fault(const Fault& fault) {
    impl_->add_fault(fault);
}
void Device::clear_faults() {
    impl_->clear_faults();
}
void Device::set_noise(const LineNoise& noise) {
    impl_->set_noise(noise);
}
std::vector<Request> Device::requests() const {
    return impl_->requests();
}
std::size_t Device::request_count() const {
    return impl_->request_count();
}
Counters Device::counters() const {
    return impl_->counters();
}
Status Device::status() const {
    return impl_->status();
}
std::vector<std::uint8_t> Device::flash() const {
    return impl_->flash();
}
std::uint8_t Device::mode() const {
    return impl_->status().mode;
}
bool Device::unlocked() const {
    return impl_->status().unlocked;
}
bool Device::finished() const {
    return impl_->status().finished;
}
void Device::set_mode(std::uint8_t mode) {
    impl_->set_mode(mode);
}
void Device::load_flash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    impl_->load_flash(offset, bytes);
}
bool Device::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return impl_->wait_for_requests(n, timeout);
}
bool Device::wait_for_command(std::uint8_t group, std::uint8_t command, std::size_t n,
                              std::chrono::milliseconds timeout) const {
    return impl_->wait_for_command(group, command, n, timeout);
}
bool Device::wait_until(const std::function<bool(const Status&)>& pred, std::chrono::milliseconds timeout) const {
    return impl_->wait_until(pred, timeout);
}
void Device::on_request(std::function<void(const Request&)> callback) {
    impl_->on_request(std::move(callback));
}

}  // namespace krm::devsim

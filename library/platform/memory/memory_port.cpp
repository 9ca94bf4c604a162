/*
 * Joins the two ends of a line held in memory: a port that the host reads and writes, and the line
 * object through which a test plays the device. Both share one MemoryLine, whose mutex guards its
 * buffers and flags and whose condition variable wakes readers and drain waiters alike. Bytes go
 * from send_to_host() to read_byte(), and from write_all() to the listener and take_from_host(). A
 * name must be added to the opener before open() finds it.
 */
#include "memory_port.h"

#include <cerrno>

namespace krm::platform {

class MemoryPort final : public SerialPort {
public:
    MemoryPort(std::shared_ptr<MemoryLine> line, std::string name) : line_(std::move(line)), name_(std::move(name)) {}

    // Frees the line for the next open(). Unread bytes stay queued, so a later port reads them
    // unless it purges first.
    ~MemoryPort() override {
        std::lock_guard lock(line_->mutex_);
        line_->open_ = false;
        line_->configured_ = false;
    }

    bool configure_line(PortError& error) override {
        std::lock_guard lock(line_->mutex_);
        if (line_->hung_up_) {
            error = gone();
            return false;
        }
        line_->configured_ = true;
        return true;
    }

    void purge() override {
        std::lock_guard lock(line_->mutex_);
        line_->to_host_.clear();
        ++line_->purges_;
        note_empty_locked();
    }

    std::size_t bytes_waiting() override {
        std::lock_guard lock(line_->mutex_);
        // A host that polls the count instead of reading has also found the line empty, which
        // wait_until_drained() waits for.
        if (line_->to_host_.empty()) note_empty_locked();
        return line_->to_host_.size();
    }

    InputWait wait_for_input(unsigned max_ms) override {
        std::unique_lock lock(line_->mutex_);
        const bool woke = line_->changed_.wait_for(lock, std::chrono::milliseconds(max_ms), [this] {
            return !line_->to_host_.empty() || line_->hung_up_;
        });
        if (!woke) return InputWait::TimedOut;
        if (!line_->to_host_.empty()) return InputWait::Ready;
        // A dead line answers at once every time: sit out the rest, as the
        // real port does, so a caller looping on it does not spin.
        read_failure_ = gone();
        // The predicate that stays false keeps a notification from ending this wait early; the
        // mutex is released meanwhile.
        line_->changed_.wait_for(lock, std::chrono::milliseconds(max_ms), [] { return false; });
        return InputWait::HungUp;
    }

    ReadResult read_byte(std::uint8_t& byte) override {
        std::unique_lock lock(line_->mutex_);
        const bool woke = line_->changed_.wait_for(
            lock, line_->read_timeout_, [this] { return !line_->to_host_.empty() || line_->hung_up_; });
        if (!line_->to_host_.empty()) {
            byte = line_->to_host_.front();
            line_->to_host_.pop_front();
            // Taking the last byte does not yet show that the host has handled it: the line must
            // be found empty once more.
            line_->empty_seen_since_last_byte_ = false;
            return ReadResult::Byte;
        }
        note_empty_locked();
        if (woke && line_->hung_up_) {
            read_failure_ = gone();
            return ReadResult::Failed;
        }
        return ReadResult::TimedOut;
    }

    bool write_all(const std::uint8_t* data, std::size_t length, PortError& error) override {
        std::function<void(const std::uint8_t*, std::size_t)> listener;
        {
            std::lock_guard lock(line_->mutex_);
            if (line_->hung_up_) {
                error = gone();
                return false;
            }
            line_->from_host_.insert(line_->from_host_.end(), data, data + length);
            listener = line_->listener_;
        }
        // Called after the lock is released, because a listener that answers through
        // send_to_host() takes the same non-recursive mutex. The bytes are already in from_host_,
        // so it may also call take_from_host().
        if (listener) listener(data, length);
        return true;
    }

    PortError read_failure() const override { return read_failure_; }

private:
    PortError gone() const { return {PortError::Kind::Gone, EIO, name_ + ": the device or its adapter is gone"}; }

    // The caller holds the line's mutex. Only the first empty finding after a byte notifies, so
    // polling an idle line wakes nobody.
    void note_empty_locked() {
        if (line_->empty_seen_since_last_byte_) return;
        line_->empty_seen_since_last_byte_ = true;
        line_->changed_.notify_all();
    }

    std::shared_ptr<MemoryLine> line_;
    const std::string name_;
    // Reason for the latest HungUp or Failed result; later successful calls do not clear it.
    PortError read_failure_;
};

void MemoryLine::send_to_host(const std::uint8_t* data, std::size_t length) {
    {
        std::lock_guard lock(mutex_);
        // After a hang-up the bytes are dropped without a sign to the sender.
        if (hung_up_) return;
        to_host_.insert(to_host_.end(), data, data + length);
    }
    changed_.notify_all();
}

std::vector<std::uint8_t> MemoryLine::take_from_host() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out;
    out.swap(from_host_);
    return out;
}

void MemoryLine::on_host_write(std::function<void(const std::uint8_t*, std::size_t)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void MemoryLine::hang_up() {
    {
        std::lock_guard lock(mutex_);
        hung_up_ = true;
        // Unread bytes go too, so a waiting reader fails at once instead of first reading what was
        // left.
        to_host_.clear();
    }
    changed_.notify_all();
}

bool MemoryLine::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool MemoryLine::configured() const {
    std::lock_guard lock(mutex_);
    return configured_;
}

std::size_t MemoryLine::purges() const {
    std::lock_guard lock(mutex_);
    return purges_;
}

bool MemoryLine::wait_until_drained(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // After two bytes, the second read_byte() empties the queue but leaves the flag false; the
    // next call that finds nothing sets it and ends this wait. False when the limit passes first.
    return changed_.wait_for(lock, limit, [this] { return to_host_.empty() && empty_seen_since_last_byte_; });
}

void MemoryLine::set_read_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    read_timeout_ = timeout;
}

std::shared_ptr<MemoryLine> MemoryPortOpener::add(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Adding a name again returns the line it already has, with its state.
    auto& line = lines_[name];
    if (!line) line = std::make_shared<MemoryLine>();
    return line;
}

std::unique_ptr<SerialPort> MemoryPortOpener::open(const std::string& name, PortError& error) {
    std::shared_ptr<MemoryLine> line;
    {
        std::lock_guard lock(mutex_);
        const auto it = lines_.find(name);
        if (it != lines_.end()) line = it->second;
    }
    if (!line) {
        error = {PortError::Kind::NotFound, ENOENT, name + ": no such port"};
        return nullptr;
    }
    // The opener's mutex is released by now, so the two locks are never held together here.
    std::lock_guard lock(line->mutex_);
    // Tested before the hang-up: a dead line reports Busy until its port is destroyed, and Gone
    // after that.
    if (line->open_) {
        error = {PortError::Kind::Busy, EBUSY, name + ": in use by another program"};
        return nullptr;
    }
    if (line->hung_up_) {
        error = {PortError::Kind::Gone, EIO, name + ": the device or its adapter is gone"};
        return nullptr;
    }
    line->open_ = true;
    return std::make_unique<MemoryPort>(line, name);
}

}  // namespace krm::platform

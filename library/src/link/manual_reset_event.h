// A manual-reset event: stays set until reset. Its mutex also guards the data
// that a setter hands over, so the receiver's write of a response and the
// requester's read of it never overlap, even when a duplicated answer
// arrives while the first one is being copied out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace krm {

class ManualResetEvent {
public:
    explicit ManualResetEvent(bool initially_set) : set_(initially_set) {}
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    // Runs update() under the event's lock, then sets the event.
    template <typename F>
    void set_after(F&& update) {
        {
            std::lock_guard lock(mutex_);
            update();
            set_ = true;
        }
        cv_.notify_all();
    }
    void set() {
        set_after([] {});
    }

    // Runs update() under the event's lock and sets the event only when it
    // returns true: an update that finds the data is not for the waiter
    // leaves it waiting.
    template <typename F>
    void set_if(F&& update) {
        {
            std::lock_guard lock(mutex_);
            if (!update()) return;
            set_ = true;
        }
        cv_.notify_all();
    }

    // Runs update() under the event's lock, then resets the event.
    template <typename F>
    void reset_after(F&& update) {
        std::lock_guard lock(mutex_);
        update();
        set_ = false;
    }

    // True when the event is set within the time limit.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return set_; });
    }

    // Runs read() under the event's lock.
    template <typename F>
    void read(F&& read) {
        std::lock_guard lock(mutex_);
        read();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_;
};

}  // namespace krm

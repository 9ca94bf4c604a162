// A request to stop, handed from any thread (an operator's Ctrl-C, a close
// button, another language's binding) to work that runs on another: the work
// looks at it between two blocks and between two steps, never in the middle
// of a transaction, so a board is never left with a request unanswered.
#pragma once

#include <atomic>

namespace krm {

class CancelToken {
public:
    // Safe from any thread, and from a signal handler: the flag is a
    // lock-free atomic.
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    // For work that is run again with the same token (a station's next board).
    void reset() noexcept { cancelled_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> cancelled_{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may cancel");
};

// Whether the token, when there is one, asks to stop.
inline bool cancel_requested(const CancelToken* token) noexcept {
    return token != nullptr && token->cancelled();
}

}  // namespace krm

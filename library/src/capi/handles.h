// Which handles of one kind are alive. A caller that passes a handle it has
// already closed, or a pointer that never was one, gets an error instead of
// the library reading freed memory.
#pragma once

#include <mutex>
#include <unordered_set>

namespace krm::capi {

template <typename Handle>
class LiveHandles {
public:
    void add(const Handle* handle) {
        const std::lock_guard lock(mutex_);
        live_.insert(handle);
    }
    void remove(const Handle* handle) {
        const std::lock_guard lock(mutex_);
        live_.erase(handle);
    }
    bool contains(const Handle* handle) const {
        const std::lock_guard lock(mutex_);
        return live_.count(handle) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_set<const Handle*> live_;
};

}  // namespace krm::capi

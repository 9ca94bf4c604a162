// The C API's handles. A handle is not the object's address but a number
// the library never hands out twice, looked up in the table of its kind: a
// handle that was closed or freed, a second free, a handle of another kind
// or a pointer that never was a handle finds nothing and is refused, and no
// later object can ever answer to an old handle. A call holds a shared
// reference to the object for as long as it runs, so another thread's free
// only takes the object out of the table; the memory goes with the last
// call that still uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace krm::capi {

// The next handle of any kind. Kept apart from every other handle's value
// and never 0, so NULL is never a handle; steps of 16 keep it aligned like
// a pointer for callers that look at it (a debugger, a C# IntPtr).
inline std::uintptr_t next_handle_value() {
    static std::atomic<std::uintptr_t> next{0x10000};
    return next.fetch_add(16, std::memory_order_relaxed);
}

template <typename Handle, typename Object>
class HandleTable {
public:
    // Takes the object into the table and gives its new handle.
    Handle* adopt(std::shared_ptr<Object> object) {
        auto* handle = reinterpret_cast<Handle*>(next_handle_value());
        const std::lock_guard lock(mutex_);
        live_.emplace(handle, std::move(object));
        return handle;
    }
    // For memory the caller reads through its handle: the handle is its
    // address. Such a handle can come back once it was freed, with the
    // next buffer the allocator puts there.
    void adopt_at(Handle* handle, std::shared_ptr<Object> object) {
        const std::lock_guard lock(mutex_);
        live_.insert_or_assign(handle, std::move(object));
    }
    // The object, or nullptr when the handle is not a live one of this kind.
    std::shared_ptr<Object> find(const Handle* handle) const {
        if (handle == nullptr) return nullptr;
        const std::lock_guard lock(mutex_);
        const auto it = live_.find(handle);
        return it == live_.end() ? nullptr : it->second;
    }
    // Takes the object out of the table: later look-ups find nothing. The
    // caller's reference (and any that running calls hold) keeps it alive.
    std::shared_ptr<Object> remove(const Handle* handle) {
        if (handle == nullptr) return nullptr;
        const std::lock_guard lock(mutex_);
        const auto it = live_.find(handle);
        if (it == live_.end()) return nullptr;
        std::shared_ptr<Object> object = std::move(it->second);
        live_.erase(it);
        return object;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<const Handle*, std::shared_ptr<Object>> live_;
};

}  // namespace krm::capi

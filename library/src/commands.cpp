/*
 * Sends query and control requests over the serial link and blocks the caller until an answer or a
 * timeout. A request goes through transact(), which holds g_link_lock while transact_locked()
 * clears the command's slot, sends the frame and waits on the slot's event. The answer enters by
 * query_store() or control_store(), which fill the same slot and set its event, so that the
 * requester can copy the result out. Status 0 in a slot means no usable answer, and caller outputs
 * are filled from a slot only when its status is kOk.
 */
#include "commands.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "device_secrets.h"
#include "frame_codec.h"
#include "manual_reset_event.h"
#include "serial_link.h"

namespace krm::commands {
namespace {

// One per command; lives as long as the library. The event's lock guards
// the fields, so the receiver and the requester never touch them at once.
struct Slot {
    ManualResetEvent event{true};
    std::int32_t status = 0;
};
struct ModeSlot : Slot {
    std::uint8_t mode = 0;
};
struct InfoRecordSlot : Slot {
    // Each array is twice as wide as the bytes query_store() puts in it: 8 of 16 for the first
    // two, 16 of 32 for the others.
    char text1[16] = {}, text2[16] = {}, text3[32] = {}, text4[32] = {}, text5[32] = {};
};
struct InfoTextSlot : Slot {
    char text[32] = {};
};
struct ReadMemorySlot : Slot {
    std::uint32_t address = 0;
    std::uint8_t data[kReadMemoryMaxData] = {};
    std::uint32_t data_length = 0;
};
struct FinishStatusSlot : Slot {
    std::uint8_t finish_status = 0;
};

ModeSlot g_get_mode;
InfoRecordSlot g_get_info_record;
InfoTextSlot g_get_info_text;
ReadMemorySlot g_read_memory;
FinishStatusSlot g_get_finish_status;
Slot g_control[6];  // EnterUpdateMode .. Reboot, by command byte - 1

// The 11 is 3 body bytes (address, group, command) plus 4 for the memory address and 4 for the
// count. Together the two asserts make kWriteMemoryMaxCount the exact limit, so it and kLongBuffer
// have to change together.
static_assert(frame::max_encoded_size(11 + kWriteMemoryMaxCount) <= frame::kLongBuffer,
              "the longest WriteMemory frame fits its buffer");
static_assert(frame::max_encoded_size(11 + kWriteMemoryMaxCount + 1) > frame::kLongBuffer,
              "and one byte more would not");

// Serialises transactions: at most one request is outstanding.
std::mutex g_link_lock;

// The values go out as the command byte and come back as the switch key in query_store(). The
// control values below also index g_control after subtracting 1, so kReboot = 6 uses element 5,
// and a new control command needs a larger array.
enum QueryCommand : std::uint8_t { kGetMode = 1, kGetInfoRecord, kGetInfoText, kReadMemory, kGetFinishStatus };
enum ControlCommand : std::uint8_t { kEnterUpdateMode = 1, kUnlock, kEraseFlash, kWriteMemory, kFinishUpdate, kReboot };

// Least significant byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34
// 12.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_u32(const std::uint8_t* p) {
    // Each byte is widened before its shift; a plain uint8_t would be promoted to int, and a top
    // byte of 0x80 or more shifted by 24 would not fit its positive range.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One transaction. fill_params writes the request's parameters at the given
// address and returns their number; copy_out runs under the slot's lock when
// the slot's status is 1. Body and frame live in this call's own buffers of
// kBuffer bytes each: nothing is allocated.
LastTransaction g_last;

template <std::size_t kBuffer, typename Fill, typename Copy>
std::int32_t transact_locked(Slot& slot, std::uint8_t group, std::uint8_t command, bool pointers_present, unsigned timeout_ms,
                      Fill fill_params, Copy copy_out) {
    // The reset has to come before the send: done afterwards, it could erase a fast answer and
    // leave the wait to time out. It also comes before the checks, so a refused request leaves no
    // old answer behind.
    slot.event.reset_after([&] { slot.status = 0; });
    // A missing port takes precedence over a null pointer when both apply.
    if (link::port() == platform::kNoPort) return kNoPort;
    if (!pointers_present) return kNullPointer;

    std::uint8_t body[kBuffer] = {};
    std::uint8_t frame[kBuffer] = {};
    body[0] = frame::kAddress;
    body[1] = group;
    body[2] = command;
    // fill_params runs only after the pointer check, so it may dereference the caller's data. It
    // has kBuffer - 3 bytes of room and is not told that limit, so its callers must choose a large
    // enough kBuffer.
    const std::size_t param_count = fill_params(body + 3);
    const std::size_t length = frame::encode(body, 3 + param_count, frame);
    if (!link::send(frame, length)) return kWriteFailed;
    if (link::wait_for_response(slot.event, timeout_ms) != 1) return kTimedOut;

    std::int32_t status = 0;
    // Status and payload are taken under one hold of the slot's lock, so they belong to the same
    // answer. A status other than kOk is returned as it stands, without copying.
    slot.event.read([&] {
        status = slot.status;
        if (status == kOk) copy_out();
    });
    return status;
}

// One transaction under the link lock, its outcome kept for last_transaction().
template <std::size_t kBuffer, typename Fill, typename Copy>
std::int32_t transact(Slot& slot, std::uint8_t group, std::uint8_t command, bool pointers_present, unsigned timeout_ms,
                      Fill fill_params, Copy copy_out) {
    // Held through the whole wait, so other requests, last_transaction() and forget_answers()
    // block until this one ends. The mutex is not recursive: the callbacks must not start another
    // request.
    std::lock_guard lock(g_link_lock);
    const std::int32_t result =
        transact_locked<kBuffer>(slot, group, command, pointers_present, timeout_ms, fill_params, copy_out);
    g_last = {group, command, result};
    return result;
}

auto no_params = [](std::uint8_t*) -> std::size_t { return 0; };
auto nothing_to_copy = [] {};

std::int32_t control(std::uint8_t command, unsigned timeout_ms = kTimeoutMs) {
    return transact<frame::kShortBuffer>(g_control[command - 1], frame::kGroupControl, command, true, timeout_ms,
                                         no_params, nothing_to_copy);
}

// Copies min(width, capacity - 1) bytes as they are, then a NUL.
void copy_text(char* out, std::uint32_t capacity, const char* field, std::uint32_t width) {
    // Without this check capacity - 1 would wrap to 0xFFFFFFFF and the copy would overrun an empty
    // buffer. With width 16 and capacity 10, 9 bytes are copied and the NUL goes to out[9].
    if (capacity == 0) return;
    const std::uint32_t n = std::min(width, capacity - 1);
    std::memcpy(out, field, n);
    out[n] = '\0';
}

}  // namespace

std::int32_t get_mode(std::int32_t* mode) {
    return transact<frame::kShortBuffer>(g_get_mode, frame::kGroupQuery, kGetMode, mode != nullptr, kTimeoutMs,
                                         no_params, [&] { *mode = g_get_mode.mode; });
}

std::int32_t get_info_record(char* text1, std::uint32_t capacity1, char* text2, std::uint32_t capacity2, char* text3,
                             std::uint32_t capacity3, char* text4, std::uint32_t capacity4, char* text5,
                             std::uint32_t capacity5) {
    const bool present = text1 && text2 && text3 && text4 && text5;
    auto& s = g_get_info_record;
    return transact<frame::kShortBuffer>(s, frame::kGroupQuery, kGetInfoRecord, present, kTimeoutMs, no_params, [&] {
        copy_text(text1, capacity1, s.text1, 8);
        copy_text(text2, capacity2, s.text2, 8);
        copy_text(text3, capacity3, s.text3, 16);
        copy_text(text4, capacity4, s.text4, 16);
        copy_text(text5, capacity5, s.text5, 16);
    });
}

std::int32_t get_info_text(char* text, std::uint32_t capacity) {
    return transact<frame::kShortBuffer>(g_get_info_text, frame::kGroupQuery, kGetInfoText, text != nullptr,
                                         kTimeoutMs, no_params,
                                         [&] { copy_text(text, capacity, g_get_info_text.text, 16); });
}

std::int32_t read_memory(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer, std::uint32_t capacity,
                         std::uint32_t* data_length) {
    auto& s = g_read_memory;
    // Cleared up front, so every failure, including a missing port, reports a length of 0.
    if (data_length != nullptr) *data_length = 0;
    return transact<frame::kShortBuffer>(
        s, frame::kGroupQuery, kReadMemory, buffer != nullptr, kTimeoutMs,
        [&](std::uint8_t* p) -> std::size_t {
            put_u32(p, address);
            put_u32(p + 4, length);
            return 8;
        },
        [&] {
            // The stored length is what the answer carried and may exceed both the slot's array
            // and the caller's buffer, hence the three-way minimum. The full length is still
            // reported: 20 data bytes with capacity 16 copy at most 16 but give *data_length = 20.
            const std::uint32_t n = std::min({s.data_length, kReadMemoryMaxData, capacity});
            if (n > 0) std::memcpy(buffer, s.data, n);
            if (data_length != nullptr) *data_length = s.data_length;
        });
}

std::int32_t get_finish_status(std::uint8_t* status) {
    return transact<frame::kShortBuffer>(g_get_finish_status, frame::kGroupQuery, kGetFinishStatus,
                                         status != nullptr, kTimeoutMs, no_params,
                                         [&] { *status = g_get_finish_status.finish_status; });
}

std::int32_t enter_update_mode() { return control(kEnterUpdateMode); }

// Does not use control(), which sends no parameters; the key bytes are the whole parameter block.
// The lambda refers to the local key, which outlives the blocking call.
std::int32_t unlock() {
    const auto key = secrets::unlock_key();
    return transact<frame::kShortBuffer>(
        g_control[kUnlock - 1], frame::kGroupControl, kUnlock, true, kTimeoutMs,
        [&](std::uint8_t* p) -> std::size_t {
            std::memcpy(p, key.data(), key.size());
            return key.size();
        },
        nothing_to_copy);
}

std::int32_t erase_flash() { return control(kEraseFlash, kEraseTimeoutMs); }

std::int32_t write_memory(std::uint32_t address, const std::uint8_t* data, std::uint32_t count) {
    // Null data falls through to transact(), so it yields kNullPointer even with an excessive
    // count. This early path does not update g_last.
    if (data != nullptr && count > kWriteMemoryMaxCount) {
        // Refused before anything is sent; the slot is still reset so a stale
        // answer cannot be mistaken for this request's.
        std::lock_guard lock(g_link_lock);
        g_control[kWriteMemory - 1].event.reset_after([] { g_control[kWriteMemory - 1].status = 0; });
        return link::port() == platform::kNoPort ? kNoPort : kTooLong;
    }
    return transact<frame::kLongBuffer>(
        g_control[kWriteMemory - 1], frame::kGroupControl, kWriteMemory, data != nullptr, kTimeoutMs,
        [&](std::uint8_t* p) -> std::size_t {
            put_u32(p, address);
            put_u32(p + 4, count);
            if (count > 0) std::memcpy(p + 8, data, count);
            return 8 + static_cast<std::size_t>(count);
        },
        nothing_to_copy);
}

std::int32_t finish_update() {
    const auto pattern = secrets::finish_pattern();
    return transact<frame::kShortBuffer>(
        g_control[kFinishUpdate - 1], frame::kGroupControl, kFinishUpdate, true, kTimeoutMs,
        [&](std::uint8_t* p) -> std::size_t {
            std::memcpy(p, pattern.data(), pattern.size());
            return pattern.size();
        },
        nothing_to_copy);
}

std::int32_t reboot() { return control(kReboot); }

LastTransaction last_transaction() {
    std::lock_guard lock(g_link_lock);
    return g_last;
}

// Waits for an outstanding request to finish, then empties the slots one by one, each under its
// own event's lock. g_last is kept.
void forget_answers() {
    std::lock_guard lock(g_link_lock);
    auto clear = [](Slot& slot) { slot.event.reset_after([&] { slot.status = 0; }); };
    clear(g_get_mode);
    clear(g_get_info_record);
    clear(g_get_info_text);
    clear(g_read_memory);
    clear(g_get_finish_status);
    for (Slot& slot : g_control) clear(slot);
}

// Must not take g_link_lock, because the requester holds it while waiting for this very answer. A
// payload of the wrong length returns from the lambda only: the event is still set and the status
// stays 0 from the reset, so the requester gets 0 without waiting for the timeout.
void query_store(std::uint8_t command, const std::uint8_t* p, std::uint32_t n) {
    switch (command) {
        case kGetMode:
            g_get_mode.event.set_after([&] {
                if (n != 1) return;
                g_get_mode.mode = p[0];
                g_get_mode.status = kOk;
            });
            break;
        case kGetInfoRecord: {
            auto& s = g_get_info_record;
            s.event.set_after([&] {
                if (n < 1) return;
                std::memset(s.text1, 0, sizeof s.text1);
                std::memset(s.text2, 0, sizeof s.text2);
                std::memset(s.text3, 0, sizeof s.text3);
                std::memset(s.text4, 0, sizeof s.text4);
                std::memset(s.text5, 0, sizeof s.text5);
                // Bytes at or past n are zero in the receiver's buffer.
                std::memcpy(s.text1, p, 8);
                std::memcpy(s.text2, p + 8, 8);
                std::memcpy(s.text3, p + 16, 16);
                std::memcpy(s.text4, p + 32, 16);
                std::memcpy(s.text5, p + 48, 16);
                s.status = kOk;
            });
            break;
        }
        case kGetInfoText: {
            auto& s = g_get_info_text;
            s.event.set_after([&] {
                if (n < 1) return;
                // Clears the tail, so a short text is not followed by the end of an earlier,
                // longer one.
                std::memset(s.text, 0, sizeof s.text);
                std::memcpy(s.text, p, std::min<std::uint32_t>(n, sizeof s.text));
                s.status = kOk;
            });
            break;
        }
        case kReadMemory: {
            auto& s = g_read_memory;
            s.event.set_after([&] {
                // The first 4 bytes are the address, and this check also keeps n - 4 from
                // wrapping. An answer of exactly 4 bytes is a success with no data; 20 bytes give
                // a data_length of 16.
                if (n < 4) return;
                s.address = get_u32(p);
                s.data_length = n - 4;
                std::memcpy(s.data, p + 4, std::min(n - 4, kReadMemoryMaxData));
                s.status = kOk;
            });
            break;
        }
        case kGetFinishStatus:
            g_get_finish_status.event.set_after([&] {
                if (n != 1) return;
                g_get_finish_status.finish_status = p[0];
                g_get_finish_status.status = kOk;
            });
            break;
        default:
            break;  // not ours: no slot, no event
    }
}

void control_store(std::uint8_t command, const std::uint8_t* p, std::uint32_t n) {
    // The range check protects the index below: command 0 would wrap to a huge one and 7 would
    // pass the end of g_control.
    if (command < kEnterUpdateMode || command > kReboot) return;
    Slot& s = g_control[command - 1];
    s.event.set_after([&] {
        // The single payload byte is itself the status returned to the requester; any other length
        // leaves 0.
        if (n == 1) s.status = p[0];
    });
}

}  // namespace krm::commands

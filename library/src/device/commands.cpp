/*
 * Runs each loader command as one request and one answer over the serial link. A public method
 * picks its response slot and hands transact small callables; transact takes link_lock_, clears
 * the slot, sends the encoded frame, waits on the slot's event and copies the answer out under the
 * event's lock. The receiver thread comes in through on_answer, which fills the slot and sets the
 * event without taking link_lock_, so a waiting requester cannot block it. The slot has to be
 * cleared before the send, or a quick answer could be wiped out. Sent or refused, a request leaves
 * its record in last_.
 */
#include "commands.h"

#include <algorithm>
#include <cstring>

#include "device_secrets.h"

namespace krm {
namespace {

namespace query = protocol::query;
namespace control = protocol::control;

// The 11 bytes are address, group and command (3) and the memory address and count (4 + 4). With
// 2035 data bytes the worst case is 2 * 2047 + 2 = 4096.
static_assert(frame::max_encoded_size(11 + Commands::kWriteMemoryMaxCount) <= frame::kLongBuffer,
              "the longest WriteMemory frame fits its buffer");
static_assert(frame::max_encoded_size(11 + Commands::kWriteMemoryMaxCount + 1) > frame::kLongBuffer,
              "and one byte more would not");

// Writes the low byte first whatever the host's byte order: 0x00010000 goes out as 00 00 01 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The inverse of put_u32. Each byte is widened to 32 unsigned bits before its shift, since a plain
// uint8_t promotes to int and 0x80 << 24 would not fit there.
std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// For requests whose body is just the three header bytes.
constexpr auto no_params = [](std::uint8_t*) -> std::size_t { return 0; };
constexpr auto nothing_to_copy = [] {};

// Copies min(width, capacity - 1) bytes as they are, then a NUL.
void copy_text(char* out, std::uint32_t capacity, const char* field, std::uint32_t width) {
    // Without this test capacity - 1 would wrap to 0xFFFFFFFF, and the NUL would land outside the
    // caller's buffer.
    if (capacity == 0) return;
    // A width of 8 with capacity 5 gives four characters and a NUL; keeping all 8 takes a capacity
    // of at least 9.
    const std::uint32_t n = std::min(width, capacity - 1);
    std::memcpy(out, field, n);
    out[n] = '\0';
}

}  // namespace

// Both arguments are kept as references, so they must outlive this object.
Commands::Commands(SerialLink& link, const CommandTimeouts& timeouts) : link_(link), timeouts_(timeouts) {}

// One transaction. fill_params writes the request's parameters at the given
// address and returns their number; copy_out runs under the slot's lock when
// the slot's status is 1. Body and frame live in this call's own buffers of
// kBuffer bytes each: nothing is allocated.
template <std::size_t kBuffer, typename Fill, typename Copy, typename Arm>
std::int32_t Commands::transact_locked(Slot& slot, std::uint8_t group, std::uint8_t command, bool pointers_present,
                                       std::chrono::milliseconds timeout, Fill fill_params, Copy copy_out,
                                       Arm arm_slot) {
    // The reset comes before the checks below, so even a call that sends nothing leaves no old
    // answer in the slot. arm_slot runs in the same locked step, so the receiver cannot see a
    // cleared slot with the previous request's arming.
    slot.event.reset_after([&] {
        slot.status = 0;
        slot.carried_status = false;
        arm_slot();
    });
    // The port is tested first: a null pointer on a closed port gives -1, not -13.
    if (!link_.has_port()) return protocol::kCommandNoPort;
    if (!pointers_present) return protocol::kCommandNullPointer;

    // kBuffer has to hold the raw body as well as its escaped frame; fill_params gets no size and
    // must stay within it.
    std::uint8_t body[kBuffer] = {};
    std::uint8_t frame[kBuffer] = {};
    body[0] = frame::kAddress;
    body[1] = group;
    body[2] = command;
    const std::size_t param_count = fill_params(body + 3);
    const std::size_t length = frame::encode(body, 3 + param_count, frame);
    if (!link_.send(frame, length)) return protocol::kCommandWriteFailed;
    if (link_.wait_for(slot.event, timeout) != 1) return protocol::kCommandTimedOut;

    std::int32_t status = 0;
    // Status and data are read under one lock, so the receiver cannot change the slot between
    // them. Unless the status is 1, copy_out does not run and the caller's outputs are left as
    // they were.
    slot.event.read([&] {
        status = slot.status;
        if (status == protocol::kCommandOk) copy_out();
    });
    return status;
}

template <std::size_t kBuffer, typename Fill, typename Copy, typename Arm>
std::int32_t Commands::transact(Slot& slot, std::uint8_t group, std::uint8_t command, bool pointers_present,
                                std::chrono::milliseconds timeout, Fill fill_params, Copy copy_out, Arm arm_slot) {
    // Held through the whole wait, so another caller may block for up to this command's time-out.
    std::lock_guard lock(link_lock_);
    TransactionRecord record = begin_record(group, command, timeout);
    // Taken before the request goes out, so that the difference in end_record covers this
    // transaction alone.
    const SerialLink::Counts before = link_.counts();
    record.result =
        transact_locked<kBuffer>(slot, group, command, pointers_present, timeout, fill_params, copy_out, arm_slot);
    // A one-byte answer of 5 gives result 5 and status 5, and a byte of 0 gives 0 and 0. An answer
    // of the wrong length gives result 0 with an empty status. A negative result keeps the status
    // empty even if an answer arrives just after the wait ended.
    slot.event.read([&] {
        if (record.result >= 0 && slot.carried_status) record.status = static_cast<std::uint8_t>(slot.status);
    });
    end_record(record, before);
    last_ = std::move(record);
    return last_.result;
}

// The caller must hold link_lock_, because the number is derived from last_.
TransactionRecord Commands::begin_record(std::uint8_t group, std::uint8_t command,
                                         std::chrono::milliseconds timeout) const {
    TransactionRecord record;
    record.number = last_.number + 1;
    record.group = group;
    record.command = command;
    record.timeout = timeout;
    return record;
}

void Commands::end_record(TransactionRecord& record, const SerialLink::Counts& before) const {
    const SerialLink::Counts after = link_.counts();
    record.corrupt_frames = after.corrupt_frames - before.corrupt_frames;
    const SerialLink::Trouble trouble = link_.trouble();
    // A failed write takes precedence. The read trouble is used only if the failure count moved
    // during this transaction; otherwise it belongs to an earlier one.
    if (record.result == protocol::kCommandWriteFailed)
        record.port_error = trouble.write;
    else if (after.read_failures != before.read_failures)
        record.port_error = trouble.read;
}

// Command bytes start at 1 and the array at 0, so command must lie between 1 and control::kLast.
std::int32_t Commands::control(std::uint8_t command, std::chrono::milliseconds timeout) {
    return transact<frame::kShortBuffer>(control_[command - 1], frame::kGroupControl, command, true, timeout, no_params,
                                         nothing_to_copy);
}

// The copy lambda dereferences mode, which is sound because a null pointer ends the transaction
// with -13 before anything is sent.
std::int32_t Commands::get_mode(std::int32_t* mode) {
    return transact<frame::kShortBuffer>(get_mode_, frame::kGroupQuery, query::kGetMode, mode != nullptr,
                                         timeouts_.answer, no_params, [&] { *mode = get_mode_.mode; });
}

std::int32_t Commands::get_info_record(char* text1, std::uint32_t capacity1, char* text2, std::uint32_t capacity2,
                                       char* text3, std::uint32_t capacity3, char* text4, std::uint32_t capacity4,
                                       char* text5, std::uint32_t capacity5) {
    // One null among the five refuses the whole request; there is no partial fetch.
    const bool present = text1 && text2 && text3 && text4 && text5;
    auto& s = get_info_record_;
    return transact<frame::kShortBuffer>(s, frame::kGroupQuery, query::kGetInfoRecord, present, timeouts_.answer,
                                         no_params, [&] {
                                             // The widths match what store_query puts into each
                                             // field, so 9 and 17 bytes of capacity hold the texts
                                             // whole.
                                             copy_text(text1, capacity1, s.text1, 8);
                                             copy_text(text2, capacity2, s.text2, 8);
                                             copy_text(text3, capacity3, s.text3, 16);
                                             copy_text(text4, capacity4, s.text4, 16);
                                             copy_text(text5, capacity5, s.text5, 16);
                                         });
}

std::int32_t Commands::get_info_text(char* text, std::uint32_t capacity) {
    return transact<frame::kShortBuffer>(get_info_text_, frame::kGroupQuery, query::kGetInfoText, text != nullptr,
                                         timeouts_.answer, no_params,
                                         [&] { copy_text(text, capacity, get_info_text_.text, 16); });
}

std::int32_t Commands::read_memory(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer,
                                   std::uint32_t capacity, std::uint32_t* data_length) {
    auto& s = read_memory_;
    // Cleared up front, so that every result other than 1 leaves 0 here.
    if (data_length != nullptr) *data_length = 0;
    return transact<frame::kShortBuffer>(
        s, frame::kGroupQuery, query::kReadMemory, buffer != nullptr, timeouts_.answer,
        [&](std::uint8_t* p) -> std::size_t {
            put_u32(p, address);
            put_u32(p + 4, length);
            return 8;
        },
        [&] {
            // The copy is limited by the caller's capacity, but the length reported below is not:
            // a 256-byte answer into a 100-byte buffer copies 100 and reports 256.
            const std::uint32_t n = std::min({s.data_length, protocol::kReadMemoryMaxData, capacity});
            if (n > 0) std::memcpy(buffer, s.data, n);
            if (data_length != nullptr) *data_length = s.data_length;
        },
        [&] { s.asked_address = address; });
}

// A result of 1 means only that a one-byte answer came; the byte itself is passed on
// uninterpreted.
std::int32_t Commands::get_finish_status(std::uint8_t* status) {
    return transact<frame::kShortBuffer>(get_finish_status_, frame::kGroupQuery, query::kGetFinishStatus,
                                         status != nullptr, timeouts_.answer, no_params,
                                         [&] { *status = get_finish_status_.finish_status; });
}

std::int32_t Commands::enter_update_mode() {
    return control(control::kEnterUpdateMode, timeouts_.answer);
}

std::int32_t Commands::unlock() {
    Slot& slot = control_[control::kUnlock - 1];
    // Loaded before link_lock_ is taken: secret_files() locks that same non-recursive mutex, and
    // reading files under it would hold up other commands.
    const secrets::LoadedSecrets loaded = secrets::load_secrets(secret_files());
    if (!loaded.secrets) return refuse_unsent(slot, control::kUnlock, protocol::kCommandSecretRefused, loaded.refusal);
    // The lambda below captures this copy by reference, which works because transact calls it
    // before returning.
    const secrets::UnlockKey key = loaded.secrets->unlock_key;
    return transact<frame::kShortBuffer>(
        slot, frame::kGroupControl, control::kUnlock, true, timeouts_.answer,
        [&](std::uint8_t* p) -> std::size_t {
            std::memcpy(p, key.data(), key.size());
            return key.size();
        },
        nothing_to_copy);
}

// Waits with its own time-out, and other commands are held off for as long as it waits.
std::int32_t Commands::erase_flash() {
    return control(control::kEraseFlash, timeouts_.erase_answer);
}

std::int32_t Commands::write_memory(std::uint32_t address, const std::uint8_t* data, std::uint32_t count) {
    Slot& slot = control_[control::kWriteMemory - 1];
    // A null data pointer skips this branch whatever the count, so that transact reports it as
    // -13.
    if (data != nullptr && count > kWriteMemoryMaxCount) {
        // Refused before anything is sent; the slot is still reset so a stale
        // answer cannot be mistaken for this request's.
        std::lock_guard lock(link_lock_);
        slot.event.reset_after([&] {
            slot.status = 0;
            slot.carried_status = false;
        });
        // The refusal gets a number and a record like a sent request, so last_transaction() shows
        // it.
        TransactionRecord record = begin_record(frame::kGroupControl, control::kWriteMemory, timeouts_.answer);
        record.result = link_.has_port() ? protocol::kCommandTooLong : protocol::kCommandNoPort;
        last_ = std::move(record);
        return last_.result;
    }
    // The only command that needs the long buffers; at the limit its body alone is 11 + 2035 =
    // 2046 bytes.
    return transact<frame::kLongBuffer>(
        slot, frame::kGroupControl, control::kWriteMemory, data != nullptr, timeouts_.answer,
        [&](std::uint8_t* p) -> std::size_t {
            put_u32(p, address);
            put_u32(p + 4, count);
            // A count of 0 is still sent, as a request with eight parameter bytes and no data.
            if (count > 0) std::memcpy(p + 8, data, count);
            return 8 + static_cast<std::size_t>(count);
        },
        nothing_to_copy);
}

std::int32_t Commands::finish_update() {
    Slot& slot = control_[control::kFinishUpdate - 1];
    // As in unlock, the file is read on each call and before the lock is taken.
    const secrets::LoadedSecrets loaded = secrets::load_secrets(secret_files());
    if (!loaded.secrets)
        return refuse_unsent(slot, control::kFinishUpdate, protocol::kCommandSecretRefused, loaded.refusal);
    const secrets::FinishPattern pattern = loaded.secrets->finish_pattern;
    return transact<frame::kShortBuffer>(
        slot, frame::kGroupControl, control::kFinishUpdate, true, timeouts_.answer,
        [&](std::uint8_t* p) -> std::size_t {
            std::memcpy(p, pattern.data(), pattern.size());
            return pattern.size();
        },
        nothing_to_copy);
}

std::int32_t Commands::reboot() {
    return control(control::kReboot, timeouts_.answer);
}

// Waits for a transaction in flight to end, then returns a copy that later commands cannot change.
TransactionRecord Commands::last_transaction() const {
    std::lock_guard lock(link_lock_);
    return last_;
}

// Takes effect at the next unlock or finish_update, since both load their files anew.
void Commands::set_secret_files(secrets::SecretFiles files) {
    std::lock_guard lock(link_lock_);
    secret_files_ = std::move(files);
}

secrets::SecretFiles Commands::secret_files() const {
    std::lock_guard lock(link_lock_);
    return secret_files_;
}

std::int32_t Commands::refuse_unsent(Slot& slot, std::uint8_t command, std::int32_t result, std::string why) {
    // The slot is reset all the same, so that a stale answer cannot be taken
    // for this request's.
    std::lock_guard lock(link_lock_);
    slot.event.reset_after([&] { slot.status = 0; });
    // The time-out is recorded as 0 because nothing is waited for.
    TransactionRecord record = begin_record(frame::kGroupControl, command, std::chrono::milliseconds(0));
    record.result = link_.has_port() ? result : protocol::kCommandNoPort;
    record.secret_refusal = std::move(why);
    last_ = std::move(record);
    return last_.result;
}

void Commands::forget_answers() {
    // Keeps the clearing from falling between another thread's send and its wait.
    std::lock_guard lock(link_lock_);
    // Old data bytes stay in the slots. Clearing the status is enough, since copy_out runs only on
    // a status of 1.
    auto clear = [](Slot& slot) {
        slot.event.reset_after([&] {
            slot.status = 0;
            slot.carried_status = false;
        });
    };
    clear(get_mode_);
    clear(get_info_record_);
    clear(get_info_text_);
    clear(read_memory_);
    clear(get_finish_status_);
    for (Slot& slot : control_) clear(slot);
}

// Runs on the receiver thread and must not take link_lock_: the requester holds it while waiting
// for this very call. Groups other than the two are ignored.
void Commands::on_answer(std::uint8_t group, std::uint8_t command, const std::uint8_t* params, std::uint32_t count) {
    if (group == frame::kGroupQuery) store_query(command, params, count);
    if (group == frame::kGroupControl) store_control(command, params, count);
}

void Commands::store_query(std::uint8_t command, const std::uint8_t* p, std::uint32_t n) {
    switch (command) {
        case query::kGetMode:
            get_mode_.event.set_after([&] {
                // An early return still sets the event but leaves the status at 0 from the reset,
                // so the requester gets 0 at once instead of a time-out.
                if (n != 1) return;
                get_mode_.mode = p[0];
                get_mode_.status = protocol::kCommandOk;
            });
            break;
        case query::kGetInfoRecord: {
            auto& s = get_info_record_;
            s.event.set_after([&] {
                // One byte is enough to be accepted. A 20-byte answer fills text1 and text2, puts
                // four bytes into text3 and leaves the rest empty.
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
                s.status = protocol::kCommandOk;
            });
            break;
        }
        case query::kGetInfoText: {
            auto& s = get_info_text_;
            s.event.set_after([&] {
                if (n < 1) return;
                std::memset(s.text, 0, sizeof s.text);
                // Up to 32 bytes are kept here, of which get_info_text hands out the first 16.
                std::memcpy(s.text, p, std::min<std::uint32_t>(n, sizeof s.text));
                s.status = protocol::kCommandOk;
            });
            break;
        }
        case query::kReadMemory: {
            auto& s = read_memory_;
            // Returning false leaves the event unset, so the requester goes on waiting for its own
            // answer.
            s.event.set_if([&] {
                // This test also keeps n - 4 below from wrapping. Exactly 4 is accepted, as an
                // answer with no data.
                if (n < 4) return true;  // not accepted: it cannot say whose answer it is
                // An answer for another address (a duplicated or late answer
                // to an earlier read) is not this request's: taking it would
                // hand the caller another block's bytes as this block's.
                if (get_u32(p) != s.asked_address) return false;
                s.address = get_u32(p);
                s.data_length = n - 4;
                // Limited to the slot's array, whereas data_length keeps the full n - 4.
                std::memcpy(s.data, p + 4, std::min(n - 4, protocol::kReadMemoryMaxData));
                s.status = protocol::kCommandOk;
                return true;
            });
            break;
        }
        case query::kGetFinishStatus:
            get_finish_status_.event.set_after([&] {
                if (n != 1) return;
                get_finish_status_.finish_status = p[0];
                get_finish_status_.status = protocol::kCommandOk;
            });
            break;
        default:
            break;  // not ours: no slot, no event
    }
}

void Commands::store_control(std::uint8_t command, const std::uint8_t* p, std::uint32_t n) {
    // Must come before the indexing below, because the command byte arrives from the line.
    if (command < control::kEnterUpdateMode || command > control::kReboot) return;
    Slot& s = control_[command - 1];
    s.event.set_after([&] {
        if (n != 1) return;
        // Stored as it came: 1 becomes success, and any other byte becomes the command's result.
        s.status = p[0];
        s.carried_status = true;
    });
}

}  // namespace krm

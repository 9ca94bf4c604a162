// The loader's eleven commands. Each performs one transaction under the link
// lock: send one request frame, wait for the answer in the command's
// response slot. The slots are filled by on_answer, which the serial link
// calls on its receiver thread for every answer addressed to us.
//
// Results (protocol::CommandResult): 1 success; 0 an answer came but was not
// accepted (or a control status 0); 2..255 a control answer's status byte;
// -1 no port open; -2 the write failed; -4 no answer in time; -13 a required
// pointer is null; -14 a WriteMemory count too large for one frame; -15 a
// named key or pattern file refused (Unlock, FinishUpdate). Nothing is sent
// on -1, -13, -14 and -15.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "device_secrets.h"
#include "frame_codec.h"
#include "manual_reset_event.h"
#include "protocol.h"
#include "serial_link.h"
#include "serial_port.h"

namespace krm {

struct CommandTimeouts {
    std::chrono::milliseconds answer = protocol::kAnswerTimeout;
    std::chrono::milliseconds erase_answer = protocol::kEraseAnswerTimeout;
};

// The facts of one transaction, as the command layer knows them when it
// ends: what a failure's cause is made from. A refusal and a time-out are
// told apart here, by what came back, and never by how long it took.
struct TransactionRecord {
    std::uint64_t number = 0;  // 1 for a session's first transaction; 0 before it
    std::uint8_t group = 0;
    std::uint8_t command = 0;
    std::int32_t result = 0;
    // A control answer's status byte as it came (1 for success), whatever
    // the result; empty when no such answer was accepted.
    std::optional<std::uint8_t> status;
    std::chrono::milliseconds timeout{0};  // how long it would wait for its answer
    // Frames the receiver dropped (bad CRC, bad escape, too long) from the
    // request to the end of the wait: a time-out with these was a line that
    // garbled the answer, not a device that kept silent.
    std::uint32_t corrupt_frames = 0;
    // The port's own failure during it: the failed write, or a read failure
    // or hang-up the receiver met while it waited. Empty kind when none.
    platform::PortError port_error;
    // A request that was not sent because its key or pattern file was
    // refused: the file's reason ("the unlock key file is refused: ...").
    std::string secret_refusal;
};

class Commands final : public AnswerSink {
public:
    // The longest WriteMemory payload whose frame fits the 4096-byte frame
    // buffer even when every byte must be escaped: 2 * (11 + count + 1) + 2.
    static constexpr std::uint32_t kWriteMemoryMaxCount = 2035;

    Commands(SerialLink& link, const CommandTimeouts& timeouts);

    // Query group (0x02): answers carry data.
    std::int32_t get_mode(std::int32_t* mode);
    std::int32_t get_info_record(char* text1, std::uint32_t capacity1, char* text2, std::uint32_t capacity2,
                                 char* text3, std::uint32_t capacity3, char* text4, std::uint32_t capacity4,
                                 char* text5, std::uint32_t capacity5);
    std::int32_t get_info_text(char* text, std::uint32_t capacity);
    // data_length, when given, receives the number of data bytes the answer
    // carried (0 on any result but 1), which may be fewer than asked for.
    std::int32_t read_memory(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer, std::uint32_t capacity,
                             std::uint32_t* data_length = nullptr);
    std::int32_t get_finish_status(std::uint8_t* status);

    // Control group (0x03): answers carry one status byte.
    std::int32_t enter_update_mode();
    std::int32_t unlock();
    std::int32_t erase_flash();
    std::int32_t write_memory(std::uint32_t address, const std::uint8_t* data, std::uint32_t count);
    std::int32_t finish_update();
    std::int32_t reboot();

    // The last transaction's facts, and the command layer's own refusals
    // (a count too long) among them.
    TransactionRecord last_transaction() const;

    // Key and pattern files a program names, ahead of the environment's.
    // Unlock and FinishUpdate load what they send as they are called
    // (device_secrets.h); a file that is refused then is -15, nothing sent.
    void set_secret_files(secrets::SecretFiles files);
    secrets::SecretFiles secret_files() const;

    // Clears every response slot, as each transaction does for its own
    // before it sends. After a time-out and a quiet line, nothing a late
    // answer left behind can then be taken for a later request's answer.
    void forget_answers();

    // The stores: fill the slot of the answer's command and set its event.
    void on_answer(std::uint8_t group, std::uint8_t command, const std::uint8_t* params, std::uint32_t count) override;

private:
    // One per command. The event's lock guards the fields, so the receiver
    // and the requester never touch them at once.
    struct Slot {
        ManualResetEvent event{true};
        std::int32_t status = 0;
        // A control answer of one status byte was accepted: 0 in status is
        // then the device's byte, not an answer that was not accepted.
        bool carried_status = false;
    };
    struct ModeSlot : Slot {
        std::uint8_t mode = 0;
    };
    struct InfoRecordSlot : Slot {
        char text1[16] = {}, text2[16] = {}, text3[32] = {}, text4[32] = {}, text5[32] = {};
    };
    struct InfoTextSlot : Slot {
        char text[32] = {};
    };
    struct ReadMemorySlot : Slot {
        // The address the request in flight asks for, set when the slot is
        // cleared. An answer that echoes any other is another request's (a
        // duplicate, a late one) and is not taken for this one's.
        std::uint32_t asked_address = 0;
        std::uint32_t address = 0;
        std::uint8_t data[protocol::kReadMemoryMaxData] = {};
        std::uint32_t data_length = 0;
    };
    struct FinishStatusSlot : Slot {
        std::uint8_t finish_status = 0;
    };

    struct NothingToArm {
        void operator()() const {}
    };
    // arm_slot runs under the slot's lock as the slot is cleared, before the
    // request goes out: what the store must know of the request.
    template <std::size_t kBuffer, typename Fill, typename Copy, typename Arm = NothingToArm>
    std::int32_t transact(Slot& slot, std::uint8_t group, std::uint8_t command, bool pointers_present,
                          std::chrono::milliseconds timeout, Fill fill_params, Copy copy_out, Arm arm_slot = {});
    template <std::size_t kBuffer, typename Fill, typename Copy, typename Arm>
    std::int32_t transact_locked(Slot& slot, std::uint8_t group, std::uint8_t command, bool pointers_present,
                                 std::chrono::milliseconds timeout, Fill fill_params, Copy copy_out, Arm arm_slot);
    std::int32_t control(std::uint8_t command, std::chrono::milliseconds timeout);
    // A control command refused before anything is sent: result, or -1
    // without a port.
    std::int32_t refuse_unsent(Slot& slot, std::uint8_t command, std::int32_t result, std::string why = {});
    // The record's beginning, before the request goes out.
    TransactionRecord begin_record(std::uint8_t group, std::uint8_t command, std::chrono::milliseconds timeout) const;
    // What the link saw between `before` and now.
    void end_record(TransactionRecord& record, const SerialLink::Counts& before) const;
    void store_query(std::uint8_t command, const std::uint8_t* params, std::uint32_t count);
    void store_control(std::uint8_t command, const std::uint8_t* params, std::uint32_t count);

    SerialLink& link_;
    const CommandTimeouts& timeouts_;

    // Serialises transactions: at most one request is outstanding. The
    // receiver never takes it.
    mutable std::mutex link_lock_;
    TransactionRecord last_;
    secrets::SecretFiles secret_files_;

    ModeSlot get_mode_;
    InfoRecordSlot get_info_record_;
    InfoTextSlot get_info_text_;
    ReadMemorySlot read_memory_;
    FinishStatusSlot get_finish_status_;
    std::array<Slot, protocol::control::kLast> control_;  // EnterUpdateMode .. Reboot, by command byte - 1
};

}  // namespace krm

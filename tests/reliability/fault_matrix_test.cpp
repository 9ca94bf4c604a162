// Line faults crossed with the device commands. Each case faults the first
// answer to one command, makes the exported call that sends it, and checks
// that call's result and how long it took; then it makes the same call again
// (it must work: the receiver is not stuck on what it saw) and finishes the
// update, which must leave the image in flash. A device that vanished is
// replaced by a new one first.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "reliability_fixture.h"

namespace krm::test {
namespace {

namespace c = dev::cmd;
using dev::FaultKind;

constexpr std::size_t kBlocks = 3;

Bytes matrix_image() {
    return make_image(kApp + kBlocks * 1024, "KR442MTX");
}

// What has to happen before the call that sends the command.
enum class Prepare { Nothing, Erased, ErasedAndStarted, ErasedAndFlashedForCheck };

struct Command {
    const char* name;
    std::uint8_t group;
    std::uint8_t command;
    Call call;
    Prepare prepare;
    std::int32_t code_on_failure;
    bool failure_ignored;  // the call goes on without this answer
    bool first_in_call;    // no other request goes out before it in its call
    std::uint8_t initial_mode;
    long long timeout_ms;
    long long success_ms;  // what the call takes beyond its transactions when it succeeds
};

// The eleven commands, WriteMemory twice: a program block and the ID block.
const Command kCommands[] = {
    {"GetMode", c::kQuery, c::kGetMode, Call::EnterAndErase, Prepare::Nothing, -1, false, true, 1, kAnswerTimeoutMs,
     200},
    // The device starts in application mode, so the call switches it (5 s).
    {"EnterUpdateMode", c::kControl, c::kEnterUpdateMode, Call::EnterAndErase, Prepare::Nothing, -21, false, false, 0,
     kAnswerTimeoutMs, 5200},
    {"GetInfoRecord", c::kQuery, c::kGetInfoRecord, Call::EnterAndErase, Prepare::Nothing, 1, true, false, 1,
     kAnswerTimeoutMs, 200},
    {"GetInfoText", c::kQuery, c::kGetInfoText, Call::EnterAndErase, Prepare::Nothing, 1, true, false, 1,
     kAnswerTimeoutMs, 200},
    {"Unlock", c::kControl, c::kUnlock, Call::EnterAndErase, Prepare::Nothing, -23, false, false, 1, kAnswerTimeoutMs,
     200},
    {"EraseFlash", c::kControl, c::kEraseFlash, Call::EnterAndErase, Prepare::Nothing, -22, false, false, 1,
     kEraseTimeoutMs, 200},
    {"WriteMemoryBlock", c::kControl, c::kWriteMemory, Call::DoUpdate, Prepare::ErasedAndStarted, -23, false, true, 1,
     kAnswerTimeoutMs, 0},
    {"ReadMemory", c::kQuery, c::kReadMemory, Call::DoCheck, Prepare::ErasedAndFlashedForCheck, -25, false, true, 1,
     kAnswerTimeoutMs, 0},
    {"WriteMemoryIdBlock", c::kControl, c::kWriteMemory, Call::Finish, Prepare::Erased, -3, false, true, 1,
     kAnswerTimeoutMs, 0},
    {"FinishUpdate", c::kControl, c::kFinishUpdate, Call::Finish, Prepare::Erased, -1, false, false, 1,
     kAnswerTimeoutMs, 0},
    {"GetFinishStatus", c::kQuery, c::kGetFinishStatus, Call::Finish, Prepare::Erased, -2, false, false, 1,
     kAnswerTimeoutMs, 0},
    {"Reboot", c::kControl, c::kReboot, Call::Reboot, Prepare::Nothing, 0, false, true, 1, kAnswerTimeoutMs, 0},
};

enum class LineFault {
    NoiseBefore,
    FlippedBit,
    DroppedByte,
    Truncated,
    OtherAddress,
    OtherGroup,
    Duplicated,
    LateToTimedOut,
    Vanished,
};

struct FaultColumn {
    const char* name;
    LineFault fault;
    bool answer_lost;  // the request in flight gets no usable answer
};

const FaultColumn kFaults[] = {
    {"NoiseBefore", LineFault::NoiseBefore, false},  {"FlippedBit", LineFault::FlippedBit, true},
    {"DroppedByte", LineFault::DroppedByte, true},   {"Truncated", LineFault::Truncated, true},
    {"OtherAddress", LineFault::OtherAddress, true}, {"OtherGroup", LineFault::OtherGroup, true},
    {"Duplicated", LineFault::Duplicated, false},    {"LateToTimedOut", LineFault::LateToTimedOut, true},
    {"Vanished", LineFault::Vanished, true},
};

// Answers come in the order of their requests, so a late answer holds back
// those behind it; it comes well after the time-out, so that the call made
// again is sure to be waiting by then.
constexpr std::uint32_t kLateMs = kAnswerTimeoutMs + 1500;

std::vector<dev::Fault> faults_for(LineFault fault, const Command& cmd) {
    FaultSpec s = fault_on(FaultKind::Noise, cmd.group, cmd.command);
    switch (fault) {
        case LineFault::NoiseBefore:
            s.kind = FaultKind::Noise;
            break;
        // Bit 1 of the first parameter byte (wire byte 4; no answer of the
        // device has an escaped one there): only the CRC tells that the
        // status 1 became 3, or the mode 1 became 3.
        case LineFault::FlippedBit:
            s.kind = FaultKind::FlipBit;
            s.param = 4 * 8 + 1;
            break;
        case LineFault::DroppedByte:
            s.kind = FaultKind::DropByte;
            break;
        case LineFault::Truncated:
            s.kind = FaultKind::Truncate;
            break;
        case LineFault::OtherAddress:
            s.kind = FaultKind::Address;
            break;
        case LineFault::OtherGroup:
            s.kind = FaultKind::Group;
            break;
        case LineFault::Duplicated:
            s.kind = FaultKind::Duplicate;
            break;
        case LineFault::LateToTimedOut: {
            s.kind = FaultKind::Late;
            s.param = kLateMs;
            if (!cmd.first_in_call) break;
            // The call made again sends this command first; the device keeps
            // quiet about it, and the late answer is what completes it.
            // Otherwise that answer would stay behind as a stale one.
            const FaultSpec quiet = fault_on(FaultKind::Silent, cmd.group, cmd.command, 2);
            return {make_fault(s), make_fault(quiet)};
        }
        case LineFault::Vanished:
            s.kind = FaultKind::DropLine;
            break;
    }
    return {make_fault(s)};
}

// A call's result when nothing can be sent at all.
std::int32_t code_without_line(Call call) {
    switch (call) {
        case Call::EnterAndErase:
            return -1;
        case Call::DoUpdate:
            return -23;
        case Call::DoCheck:
            return -25;
        case Call::Finish:
            return -3;
        default:
            return 0;
    }
}

// A faulted erase waits 20 s. The receive path drops all of these answers
// before anything depends on the command, and the cut sweeps already time
// the erase out three ways (dropped line, silence, corrupted answer); one
// lost-answer case here shows the erase's own time-out, the other two that a
// usable answer still counts.
bool worth_its_time(const Command& cmd, const FaultColumn& f) {
    if (cmd.command != c::kEraseFlash || cmd.group != c::kControl) return true;
    return f.fault == LineFault::NoiseBefore || f.fault == LineFault::Duplicated || f.fault == LineFault::Truncated;
}

struct Cell {
    const Command* command;
    const FaultColumn* fault;
};

void PrintTo(const Cell& cell, std::ostream* os) {
    *os << cell.command->name << " x " << cell.fault->name;
}

std::vector<Cell> all_cells() {
    std::vector<Cell> cells;
    for (const Command& cmd : kCommands)
        for (const FaultColumn& f : kFaults)
            if (worth_its_time(cmd, f)) cells.push_back({&cmd, &f});
    return cells;
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {
protected:
    void SetUp() override { image_ = matrix_image(); }

    void connect(std::vector<dev::Fault> faults) {
        dev::Options o;
        o.initial_mode = GetParam().command->initial_mode;
        o.faults = std::move(faults);
        ASSERT_NO_FATAL_FAILURE(link_.connect(std::move(o)));
    }

    void prepare() {
        const Prepare p = GetParam().command->prepare;
        if (p == Prepare::Nothing) return;
        ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
        if (p == Prepare::ErasedAndStarted) {
            ASSERT_EQ(MCU_Update_Start(), 1);
        }
        if (p == Prepare::ErasedAndFlashedForCheck) {
            link_.device().load_flash(kApp, Bytes(image_.begin() + kApp, image_.end()));
            ASSERT_EQ(MCU_Update_Check_Start(), 1);
        }
    }

    // Whatever the update still needs after `call`, each step succeeding;
    // then the flash must hold the image.
    void finish_update(Call call) {
        std::int32_t percent = 0;
        switch (call) {
            case Call::EnterAndErase:
                ASSERT_EQ(MCU_Update_Start(), 1);
                [[fallthrough]];
            case Call::DoUpdate:
                for (int n = 0; MCU_Update_IsUpdateFinish(&percent) == 0 && n <= 2 * int{kBlocks}; ++n)
                    ASSERT_EQ(MCU_Update_DoUpdate(), 1);
                ASSERT_EQ(MCU_Update_IsUpdateFinish(&percent), 1);
                ASSERT_EQ(MCU_Update_Check_Start(), 1);
                [[fallthrough]];
            case Call::DoCheck:
                for (int n = 0; MCU_Update_IsCheckFinish(&percent) == 0 && n <= 2 * int{kBlocks}; ++n)
                    ASSERT_EQ(MCU_Update_DoCheck(), 1);
                ASSERT_EQ(MCU_Update_IsCheckFinish(&percent), 1);
                ASSERT_EQ(MCU_Update_Finish(), 1);
                [[fallthrough]];
            case Call::Finish:
                ASSERT_EQ(MCU_Update_Reboot(), 1);
                break;
            default:
                break;
        }
        // Without a programming pass before it, finishing writes the ID block
        // alone.
        if (call != Call::Reboot) {
            EXPECT_TRUE(link_.flash_holds(image_, call == Call::Finish));
        }
    }

    Bytes image_;
    LinkedDevice link_;
};

TEST_P(FaultMatrix, CallReportsTheFaultThenTheLinkRecovers) {
    const Command& cmd = *GetParam().command;
    const FaultColumn& f = *GetParam().fault;
    ASSERT_NO_FATAL_FAILURE(connect(faults_for(f.fault, cmd)));
    ASSERT_NO_FATAL_FAILURE(link_.load(image_));
    ASSERT_NO_FATAL_FAILURE(prepare());

    std::int32_t result = 0;
    const long long ms = elapsed_ms([&] { result = make_call(cmd.call); });
    if (!f.answer_lost) {
        EXPECT_EQ(result, 1);
        EXPECT_LE(ms, cmd.success_ms + kSlackMs);
    } else if (cmd.failure_ignored) {
        // The call goes on without the answer, unless the line is gone and
        // the unlock behind it cannot be sent either.
        EXPECT_EQ(result, f.fault == LineFault::Vanished ? -23 : 1);
        EXPECT_GE(ms, cmd.timeout_ms);
        // A late answer holds back the answers to the rest of the call.
        const long long lost_ms = f.fault == LineFault::LateToTimedOut ? kLateMs : cmd.timeout_ms;
        EXPECT_LE(ms, lost_ms + cmd.success_ms + kSlackMs);
    } else {
        EXPECT_EQ(result, cmd.code_on_failure);
        EXPECT_GE(ms, cmd.timeout_ms);
        EXPECT_LE(ms, cmd.timeout_ms + kSlackMs);
    }
    const auto faulted = [&] {
        for (const auto& r : link_.device().requests())
            if (r.valid && r.group == cmd.group && r.command == cmd.command) return !r.faults.empty();
        return false;
    };
    EXPECT_TRUE(faulted()) << "the fault hit the first " << cmd.name;

    if (f.fault == LineFault::Duplicated) {
        // The second copy must not be left to complete the next request of
        // this command (answers match requests by command alone).
        ASSERT_TRUE(link_.wait_line_drained(std::chrono::seconds(5)));
    }
    if (f.fault == LineFault::Vanished) {
        // Nothing more gets out, and nothing waits for an answer.
        const long long again_ms = elapsed_ms([&] { result = make_call(cmd.call); });
        EXPECT_EQ(result, code_without_line(cmd.call));
        EXPECT_LE(again_ms, kSlackMs);
        ASSERT_NO_FATAL_FAILURE(connect({}));
        ASSERT_NO_FATAL_FAILURE(prepare());
    }
    EXPECT_EQ(make_call(cmd.call), 1) << "the same call again";
    if (f.fault == LineFault::LateToTimedOut && cmd.first_in_call) {
        // The device kept quiet about the second request: only the late
        // answer to the first can have completed it.
        std::vector<dev::Request> sent;
        for (const auto& r : link_.device().requests())
            if (r.valid && r.group == cmd.group && r.command == cmd.command) sent.push_back(r);
        ASSERT_GE(sent.size(), 2u);
        EXPECT_FALSE(sent[1].answered);
    }
    finish_update(cmd.call);
}

INSTANTIATE_TEST_SUITE_P(CommandsByFaults, FaultMatrix, ::testing::ValuesIn(all_cells()), [](const auto& info) {
    return std::string(info.param.command->name) + "_" + info.param.fault->name;
});

// Answers are matched to requests by command alone, so a late answer to a
// write that timed out completes the next write of that command, which the
// device did not carry out either. The programming pass then believes the
// block written; the verify pass must not.
TEST(LateAnswer, VerifyCatchesTheBlockThatWasNeverWritten) {
    LinkedDevice link;
    FaultSpec late = fault_on(FaultKind::Late, c::kControl, c::kWriteMemory, 2);
    late.param = kLateMs;
    late.execute = false;
    const FaultSpec silent = fault_on(FaultKind::Silent, c::kControl, c::kWriteMemory, 3);
    ASSERT_NO_FATAL_FAILURE(link.connect(in_update_mode({make_fault(late), make_fault(silent)})));
    const Bytes image = make_image(kApp + kBlocks * 1024, "KR442LAT");
    ASSERT_NO_FATAL_FAILURE(link.load(image));
    ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    ASSERT_EQ(MCU_Update_Start(), 1);

    EXPECT_EQ(MCU_Update_DoUpdate(), 1);
    EXPECT_EQ(MCU_Update_DoUpdate(), -23) << "the second block's answer is late";
    EXPECT_EQ(MCU_Update_DoUpdate(), 1) << "the retry takes the late answer";
    EXPECT_EQ(MCU_Update_DoUpdate(), 1);
    std::int32_t percent = 0;
    EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), 1);
    const Bytes flash = link.device().flash();
    EXPECT_TRUE(std::all_of(flash.begin() + kApp + 1024, flash.begin() + kApp + 2048, [](auto b) { return b == 0xFF; }))
        << "the second block is still erased";

    ASSERT_EQ(MCU_Update_Check_Start(), 1);
    EXPECT_EQ(MCU_Update_DoCheck(), 1);
    EXPECT_EQ(MCU_Update_DoCheck(), -23);
    EXPECT_EQ(MCU_Update_IsCheckFinish(&percent), 0);
    EXPECT_EQ(percent, 33);
}

}  // namespace
}  // namespace krm::test

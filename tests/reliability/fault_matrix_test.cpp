// Line faults crossed with the device commands. Each case faults the first
// answer to one command, makes the exported call that sends it, and checks
// that call's result and how long it took; then it makes the same call again
// (it must work: the receiver is not stuck on what it saw) and finishes the
// update, which must leave the image in flash. A device that vanished is
// replaced by a new one first.
//
// Every cell runs on a session over a memory line with short time-outs; a
// few run again through the exports over a pty, where the port is real and
// the time-outs are the loader's own.
#include <algorithm>
#include <ostream>
#include <stdexcept>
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

enum class Wait { Answer, Erase };

// What a call waits beyond its transactions when it succeeds.
enum class Pause { None, AfterErase, ModeSwitchAndAfterErase };

struct Command {
    const char* name;
    std::uint8_t group;
    std::uint8_t command;
    Export call;
    Prepare prepare;
    std::int32_t code_on_failure;
    bool failure_ignored;  // the call goes on without this answer
    bool first_in_call;    // no other request goes out before it in its call
    std::uint8_t initial_mode;
    Wait timeout;
    Pause pause;
};

constexpr Export kEnter = Export::EnterUpdateModeAndEraseFlash;

// The eleven commands, WriteMemory twice: a program block and the ID block.
const Command kCommands[] = {
    {"GetMode", c::kQuery, c::kGetMode, kEnter, Prepare::Nothing, -1, false, true, 1, Wait::Answer, Pause::AfterErase},
    // The device starts in application mode, so the call switches it.
    {"EnterUpdateMode", c::kControl, c::kEnterUpdateMode, kEnter, Prepare::Nothing, -21, false, false, 0, Wait::Answer,
     Pause::ModeSwitchAndAfterErase},
    {"GetInfoRecord", c::kQuery, c::kGetInfoRecord, kEnter, Prepare::Nothing, 1, true, false, 1, Wait::Answer,
     Pause::AfterErase},
    {"GetInfoText", c::kQuery, c::kGetInfoText, kEnter, Prepare::Nothing, 1, true, false, 1, Wait::Answer,
     Pause::AfterErase},
    {"Unlock", c::kControl, c::kUnlock, kEnter, Prepare::Nothing, -23, false, false, 1, Wait::Answer,
     Pause::AfterErase},
    {"EraseFlash", c::kControl, c::kEraseFlash, kEnter, Prepare::Nothing, -22, false, false, 1, Wait::Erase,
     Pause::AfterErase},
    {"WriteMemoryBlock", c::kControl, c::kWriteMemory, Export::DoUpdate, Prepare::ErasedAndStarted, -23, false, true, 1,
     Wait::Answer, Pause::None},
    {"ReadMemory", c::kQuery, c::kReadMemory, Export::DoCheck, Prepare::ErasedAndFlashedForCheck, -25, false, true, 1,
     Wait::Answer, Pause::None},
    {"WriteMemoryIdBlock", c::kControl, c::kWriteMemory, Export::Finish, Prepare::Erased, -3, false, true, 1,
     Wait::Answer, Pause::None},
    {"FinishUpdate", c::kControl, c::kFinishUpdate, Export::Finish, Prepare::Erased, -1, false, false, 1, Wait::Answer,
     Pause::None},
    {"GetFinishStatus", c::kQuery, c::kGetFinishStatus, Export::Finish, Prepare::Erased, -2, false, false, 1,
     Wait::Answer, Pause::None},
    {"Reboot", c::kControl, c::kReboot, Export::Reboot, Prepare::Nothing, 0, false, true, 1, Wait::Answer, Pause::None},
};

long long timeout_ms(const Timings& t, const Command& cmd) {
    return cmd.timeout == Wait::Erase ? t.erase_ms : t.answer_ms;
}

long long success_ms(const Timings& t, const Command& cmd) {
    switch (cmd.pause) {
        case Pause::None:
            return 0;
        case Pause::AfterErase:
            return t.after_erase_ms;
        case Pause::ModeSwitchAndAfterErase:
            return t.mode_switch_ms + t.after_erase_ms;
    }
    return 0;
}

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
// those behind it, which the call made again is waiting for by then.
std::vector<dev::Fault> faults_for(const Timings& t, LineFault fault, const Command& cmd) {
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
            s.param = static_cast<std::uint32_t>(t.late_answer_ms(timeout_ms(t, cmd)));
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
std::int32_t code_without_line(Export call) {
    switch (call) {
        case Export::EnterUpdateModeAndEraseFlash:
            return -1;
        case Export::DoUpdate:
            return -23;
        case Export::DoCheck:
            return -25;
        case Export::Finish:
            return -3;
        default:
            return 0;
    }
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
        for (const FaultColumn& f : kFaults) cells.push_back({&cmd, &f});
    return cells;
}

const Cell& cell(const char* command, LineFault fault) {
    static const std::vector<Cell> cells = all_cells();
    for (const Cell& k : cells)
        if (std::string(k.command->name) == command && k.fault->fault == fault) return k;
    throw std::invalid_argument(std::string("no cell for ") + command);
}

std::string cell_name(const ::testing::TestParamInfo<Cell>& info) {
    return std::string(info.param.command->name) + "_" + info.param.fault->name;
}

// One cell on one link.
template <typename Link>
class CellRun {
public:
    explicit CellRun(const Cell& cell) : cmd_(*cell.command), f_(*cell.fault), image_(matrix_image()) {}

    void run() {
        constexpr Timings t = Link::kTimings;
        ASSERT_NO_FATAL_FAILURE(connect(faults_for(t, f_.fault, cmd_)));
        ASSERT_NO_FATAL_FAILURE(link_.load(image_));
        ASSERT_NO_FATAL_FAILURE(prepare());

        std::int32_t result = 0;
        const long long ms = elapsed_ms([&] { result = link_.call(cmd_.call); });
        if (!f_.answer_lost) {
            EXPECT_EQ(result, 1);
            EXPECT_LE(ms, success_ms(t, cmd_) + t.slack_ms);
        } else if (cmd_.failure_ignored) {
            // The call goes on without the answer, unless the line is gone
            // and the unlock behind it cannot be sent either.
            EXPECT_EQ(result, f_.fault == LineFault::Vanished ? -23 : 1);
            EXPECT_GE(ms, timeout_ms(t, cmd_));
            // A late answer holds back the answers to the rest of the call.
            const long long lost_ms =
                f_.fault == LineFault::LateToTimedOut ? t.late_answer_ms(timeout_ms(t, cmd_)) : timeout_ms(t, cmd_);
            EXPECT_LE(ms, lost_ms + success_ms(t, cmd_) + t.slack_ms);
        } else {
            EXPECT_EQ(result, cmd_.code_on_failure);
            EXPECT_GE(ms, timeout_ms(t, cmd_));
            EXPECT_LE(ms, timeout_ms(t, cmd_) + t.slack_ms);
        }
        const auto faulted = [&] {
            for (const auto& r : link_.device().requests())
                if (r.valid && r.group == cmd_.group && r.command == cmd_.command) return !r.faults.empty();
            return false;
        };
        EXPECT_TRUE(faulted()) << "the fault hit the first " << cmd_.name;

        if (f_.fault == LineFault::Duplicated) {
            // The second copy must not be left to complete the next request
            // of this command (answers match requests by command alone).
            ASSERT_TRUE(link_.wait_line_drained(std::chrono::seconds(5)));
        }
        if (f_.fault == LineFault::Vanished) {
            // Nothing more gets out, and nothing waits for an answer.
            const long long again_ms = elapsed_ms([&] { result = link_.call(cmd_.call); });
            EXPECT_EQ(result, code_without_line(cmd_.call));
            EXPECT_LE(again_ms, t.slack_ms);
            ASSERT_NO_FATAL_FAILURE(connect({}));
            ASSERT_NO_FATAL_FAILURE(prepare());
        }
        EXPECT_EQ(link_.call(cmd_.call), 1) << "the same call again";
        if (f_.fault == LineFault::LateToTimedOut && cmd_.first_in_call) {
            // The device kept quiet about the second request: only the late
            // answer to the first can have completed it.
            const auto sent = requests_of(link_.device(), cmd_.group, cmd_.command);
            ASSERT_GE(sent.size(), 2u);
            EXPECT_FALSE(sent[1].answered);
        }
        finish_update();
    }

private:
    void connect(std::vector<dev::Fault> faults) {
        dev::Options o;
        o.initial_mode = cmd_.initial_mode;
        o.faults = std::move(faults);
        ASSERT_NO_FATAL_FAILURE(link_.connect(std::move(o)));
    }

    void prepare() {
        if (cmd_.prepare == Prepare::Nothing) return;
        ASSERT_EQ(link_.call(Export::EnterUpdateModeAndEraseFlash), 1);
        if (cmd_.prepare == Prepare::ErasedAndStarted) {
            ASSERT_EQ(link_.call(Export::Start), 1);
        }
        if (cmd_.prepare == Prepare::ErasedAndFlashedForCheck) {
            link_.device().load_flash(kApp, Bytes(image_.begin() + kApp, image_.end()));
            ASSERT_EQ(link_.call(Export::Check_Start), 1);
        }
    }

    // Whatever the update still needs after the call, each step succeeding;
    // then the flash must hold the image.
    void finish_update() {
        std::int32_t percent = 0;
        switch (cmd_.call) {
            case Export::EnterUpdateModeAndEraseFlash:
                ASSERT_EQ(link_.call(Export::Start), 1);
                [[fallthrough]];
            case Export::DoUpdate:
                for (int n = 0; link_.is_update_finish(&percent) == 0 && n <= 2 * int{kBlocks}; ++n)
                    ASSERT_EQ(link_.call(Export::DoUpdate), 1);
                ASSERT_EQ(link_.is_update_finish(&percent), 1);
                ASSERT_EQ(link_.call(Export::Check_Start), 1);
                [[fallthrough]];
            case Export::DoCheck:
                for (int n = 0; link_.is_check_finish(&percent) == 0 && n <= 2 * int{kBlocks}; ++n)
                    ASSERT_EQ(link_.call(Export::DoCheck), 1);
                ASSERT_EQ(link_.is_check_finish(&percent), 1);
                ASSERT_EQ(link_.call(Export::Finish), 1);
                [[fallthrough]];
            case Export::Finish:
                ASSERT_EQ(link_.call(Export::Reboot), 1);
                break;
            default:
                break;
        }
        // Without a programming pass before it, finishing writes the ID block
        // alone.
        if (cmd_.call != Export::Reboot) {
            EXPECT_TRUE(link_.flash_holds(image_, cmd_.call == Export::Finish));
        }
    }

    const Command& cmd_;
    const FaultColumn& f_;
    const Bytes image_;
    Link link_;
};

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, CallReportsTheFaultThenTheLinkRecovers) {
    CellRun<MemoryBoard>(GetParam()).run();
}

INSTANTIATE_TEST_SUITE_P(CommandsByFaults, FaultMatrix, ::testing::ValuesIn(all_cells()), cell_name);

// On the real port: a corrupted answer and a late one run into the loader's
// answer time-out, a duplicate is drained from a real line, and a pty that
// vanishes mid-pass fails the next call at once. The loader's erase time-out
// and mode switch are timed once in the end-to-end suite.
class FaultMatrixOnAPty : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrixOnAPty, CallReportsTheFaultThenTheLinkRecovers) {
    CellRun<LinkedDevice>(GetParam()).run();
}

INSTANTIATE_TEST_SUITE_P(RealPort, FaultMatrixOnAPty,
                         ::testing::Values(cell("GetMode", LineFault::FlippedBit),
                                           cell("ReadMemory", LineFault::LateToTimedOut),
                                           cell("FinishUpdate", LineFault::Duplicated),
                                           cell("WriteMemoryBlock", LineFault::Vanished)),
                         cell_name);

// Answers are matched to requests by command alone, so a late answer to a
// write that timed out completes the next write of that command, which the
// device did not carry out either. The programming pass then believes the
// block written; the verify pass must not.
TEST(LateAnswer, VerifyCatchesTheBlockThatWasNeverWritten) {
    MemoryBoard link;
    FaultSpec late = fault_on(FaultKind::Late, c::kControl, c::kWriteMemory, 2);
    constexpr Timings t = MemoryBoard::kTimings;
    late.param = static_cast<std::uint32_t>(t.late_answer_ms(t.answer_ms));
    late.execute = false;
    const FaultSpec silent = fault_on(FaultKind::Silent, c::kControl, c::kWriteMemory, 3);
    ASSERT_NO_FATAL_FAILURE(link.connect(in_update_mode({make_fault(late), make_fault(silent)})));
    const Bytes image = make_image(kApp + kBlocks * 1024, "KR442LAT");
    ASSERT_NO_FATAL_FAILURE(link.load(image));
    ASSERT_EQ(link.call(Export::EnterUpdateModeAndEraseFlash), 1);
    ASSERT_EQ(link.call(Export::Start), 1);

    EXPECT_EQ(link.call(Export::DoUpdate), 1);
    EXPECT_EQ(link.call(Export::DoUpdate), -23) << "the second block's answer is late";
    EXPECT_EQ(link.call(Export::DoUpdate), 1) << "the retry takes the late answer";
    EXPECT_EQ(link.call(Export::DoUpdate), 1);
    std::int32_t percent = 0;
    EXPECT_EQ(link.is_update_finish(&percent), 1);
    const Bytes flash = link.device().flash();
    EXPECT_TRUE(std::all_of(flash.begin() + kApp + 1024, flash.begin() + kApp + 2048, [](auto b) { return b == 0xFF; }))
        << "the second block is still erased";

    ASSERT_EQ(link.call(Export::Check_Start), 1);
    EXPECT_EQ(link.call(Export::DoCheck), 1);
    EXPECT_EQ(link.call(Export::DoCheck), -23);
    EXPECT_EQ(link.is_check_finish(&percent), 0);
    EXPECT_EQ(percent, 33);
}

}  // namespace
}  // namespace krm::test

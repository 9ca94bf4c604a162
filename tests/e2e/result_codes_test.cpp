// Each step's result codes, from the device's faults, on a session over a
// memory line with short time-outs. The exports are thin doors into these
// same session functions; the loader's real time-outs are checked through
// the exports over a pty in real_timeouts_test.cpp.
#include <chrono>
#include <cstdlib>

#include "memory_board.h"

namespace krm::test {
namespace {

using dev::FaultKind;
using dev::cmd::kControl;
using dev::cmd::kQuery;
namespace c = dev::cmd;

// How many answer time-outs a call runs into, at least and at most.
struct Waits {
    // The lower bound catches a call that gives up before its time-out has run; with 0 it can't
    // fail.
    int min_timeouts = 0;
    // The upper bound catches a call that waits through more time-outs than the case allows; slack
    // is added where it is checked.
    int max_timeouts = 0;
};
// The device's answer, good or bad, settles the call, so it may take no longer than the slack and,
// for an enter-and-erase, the wait after the erase.
constexpr Waits kAtOnce{0, 0};
// Equal bounds pin the wait from both sides: returning early is as wrong as waiting much longer.
constexpr Waits kOneTimeout{1, 1};
// For a call that runs into two silent commands one after the other and still goes on.
constexpr Waits kTwoTimeouts{2, 2};
// The device drops the line instead of answering: the call learns of it from
// the failed write or from the time-out, whichever comes first.
constexpr Waits kUpToOneTimeout{0, 1};

// One row: the device's faults, the call they are aimed at, the code it must return and how long
// it may take. The last two members have defaults, so most rows stop early; as the rows are filled
// in member order, one that sets the mode must also spell out its waits, as EnterUpdateModeRefused
// does with kAtOnce and then 0.
struct CodeCase {
    const char* name;
    Export call;
    std::vector<dev::Fault> faults;
    std::int32_t expected;
    Waits waits = kAtOnce;
    // The mode the device starts in. With 1 the call goes on to the unlock without switching, so
    // the rows that test EnterUpdateMode start from 0; otherwise that command would never be sent
    // and its fault never met.
    std::uint8_t mode = 1;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it a failing case
// would be shown as raw bytes.
void PrintTo(const CodeCase& k, std::ostream* os) {
    *os << k.name;
}

// A ReadMemory answer: the echoed address, then the data.
Bytes read_answer(std::uint32_t address, const Bytes& data) {
    // The address goes out lowest byte first: 0x08010400 becomes 00 04 01 08.
    Bytes answer = {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                    static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
    answer.insert(answer.end(), data.begin(), data.end());
    // With empty data the answer is the four echoed bytes alone, which is what ReadAddressEchoOnly
    // needs.
    return answer;
}

// The image every case loads, and its first application block.
Bytes case_image() {
    // Two blocks of 1024 bytes follow kApp, so the first write or read of a pass has a full block
    // to work on.
    return make_image(kApp + 2 * 1024);
}
Bytes first_block() {
    // The image is kept in a local so that both iterators point into the same vector; two calls of
    // case_image() would give iterators of two different ones.
    const Bytes image = case_image();
    return Bytes(image.begin() + kApp, image.begin() + kApp + 1024);
}

// The faults fall into two kinds. A damaged or foreign answer (bad CRC, other address or group,
// missing bytes) isn't taken as the answer, so the call waits until its time-out. An answer that
// arrives whole but holds a refusing status or the wrong number of bytes fails the call at once.
// That is why GetModeBadCrc has kOneTimeout and GetModeTwoBytesRefusedAtOnce has the default. The
// first member becomes part of the test's name, so it must be unique and made of letters and
// digits.
const CodeCase kCases[] = {
    // EnterUpdateModeAndEraseFlash
    {"GetModeSilent",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Silent, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kOneTimeout},
    {"GetModeBadCrc",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::BadCrc, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kOneTimeout},
    {"GetModeOtherAddress",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Address, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kOneTimeout},
    {"GetModeOtherGroup",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Group, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kOneTimeout},
    {"GetModeTruncated",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Truncate, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kOneTimeout},
    {"GetModeFlippedBit",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::FlipBit, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kOneTimeout},
    {"GetModeTwoBytesRefusedAtOnce",
     Export::EnterUpdateModeAndEraseFlash,
     {with_param(fault(FaultKind::ParamCount, kQuery, c::kGetMode), 2)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED},
    {"GetModeNoiseFirstStillWorks",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Noise, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTERED_AND_ERASED},
    {"ModeTwoGetsNoEnter",
     Export::EnterUpdateModeAndEraseFlash,
     {reply(kQuery, c::kGetMode, {0x02})},
     MCU_UPDATE_ENTER_NOT_UPDATE_MODE},
    {"EnterUpdateModeRefused",
     Export::EnterUpdateModeAndEraseFlash,
     {reply(kControl, c::kEnterUpdateMode, {0x05})},
     MCU_UPDATE_ENTER_SWITCH_FAILED,
     kAtOnce,
     0},
    {"EnterUpdateModeSilent",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Silent, kControl, c::kEnterUpdateMode)},
     MCU_UPDATE_ENTER_SWITCH_FAILED,
     kOneTimeout,
     0},
    {"UnlockRefused",
     Export::EnterUpdateModeAndEraseFlash,
     {reply(kControl, c::kUnlock, {0x02})},
     MCU_UPDATE_ENTER_UNLOCK_FAILED},
    {"UnlockStatusZero",
     Export::EnterUpdateModeAndEraseFlash,
     {reply(kControl, c::kUnlock, {0x00})},
     MCU_UPDATE_ENTER_UNLOCK_FAILED},
    {"UnlockSilent",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Silent, kControl, c::kUnlock)},
     MCU_UPDATE_ENTER_UNLOCK_FAILED,
     kOneTimeout},
    {"EraseRefused",
     Export::EnterUpdateModeAndEraseFlash,
     {reply(kControl, c::kEraseFlash, {0x03})},
     MCU_UPDATE_ENTER_ERASE_FAILED},
    {"InfoQueriesSilentAreIgnored",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Silent, kQuery, c::kGetInfoRecord), fault(FaultKind::Silent, kQuery, c::kGetInfoText)},
     MCU_UPDATE_ENTERED_AND_ERASED,
     kTwoTimeouts},
    // DoUpdate
    {"WriteSilent",
     Export::DoUpdate,
     {fault(FaultKind::Silent, kControl, c::kWriteMemory)},
     MCU_UPDATE_WRITE_FAILED,
     kOneTimeout},
    {"WriteRefused", Export::DoUpdate, {reply(kControl, c::kWriteMemory, {0x03})}, MCU_UPDATE_WRITE_FAILED},
    {"WriteAnswerTwoBytes",
     Export::DoUpdate,
     {with_param(fault(FaultKind::ParamCount, kControl, c::kWriteMemory), 2)},
     MCU_UPDATE_WRITE_FAILED},
    {"WriteLineDropped",
     Export::DoUpdate,
     {fault(FaultKind::DropLine, kControl, c::kWriteMemory)},
     MCU_UPDATE_WRITE_FAILED,
     kUpToOneTimeout},
    // DoCheck
    {"ReadSilent",
     Export::DoCheck,
     {fault(FaultKind::Silent, kQuery, c::kReadMemory)},
     MCU_UPDATE_CHECK_READ_FAILED,
     kOneTimeout},
    {"ReadThreeBytesRefused",
     Export::DoCheck,
     {reply(kQuery, c::kReadMemory, {0x00, 0x00, 0x01})},
     MCU_UPDATE_CHECK_READ_FAILED},
    {"ReadOtherData",
     Export::DoCheck,
     {reply(kQuery, c::kReadMemory, read_answer(0x08010000, Bytes(1024, 0x12)))},
     MCU_UPDATE_CHECK_DIFFERS},
    // Answers that carry less than the block read nothing back: the rest of
    // the buffer would be compared as zeros.
    {"ReadShortAnswer",
     Export::DoCheck,
     {reply(kQuery, c::kReadMemory, read_answer(0x08010000, Bytes(1000, 0x00)))},
     MCU_UPDATE_CHECK_READ_FAILED},
    {"ReadAddressEchoOnly",
     Export::DoCheck,
     {reply(kQuery, c::kReadMemory, read_answer(0x08010000, {}))},
     MCU_UPDATE_CHECK_READ_FAILED},
    // The right bytes, but under another address's echo: an answer to some
    // other read, not this one's, however well its bytes would compare.
    {"ReadAnswerForAnotherAddress",
     Export::DoCheck,
     {reply(kQuery, c::kReadMemory, read_answer(0x08010400, first_block()))},
     MCU_UPDATE_CHECK_READ_FAILED,
     kOneTimeout},
    {"ReadDroppedByte",
     Export::DoCheck,
     {fault(FaultKind::DropByte, kQuery, c::kReadMemory)},
     MCU_UPDATE_CHECK_READ_FAILED,
     kOneTimeout},
    // Finish
    {"IdBlockWriteRefused",
     Export::Finish,
     {reply(kControl, c::kWriteMemory, {0x05})},
     MCU_UPDATE_FINISH_ID_BLOCK_FAILED},
    {"FinishRefused", Export::Finish, {reply(kControl, c::kFinishUpdate, {0x02})}, MCU_UPDATE_FINISH_COMMAND_FAILED},
    {"FinishSilent",
     Export::Finish,
     {fault(FaultKind::Silent, kControl, c::kFinishUpdate)},
     MCU_UPDATE_FINISH_COMMAND_FAILED,
     kOneTimeout},
    {"FinishStatusSilent",
     Export::Finish,
     {fault(FaultKind::Silent, kQuery, c::kGetFinishStatus)},
     MCU_UPDATE_FINISH_STATUS_FAILED,
     kOneTimeout},
    {"FinishStatusTwoBytes",
     Export::Finish,
     {with_param(fault(FaultKind::ParamCount, kQuery, c::kGetFinishStatus), 2)},
     MCU_UPDATE_FINISH_STATUS_FAILED},
    {"FinishStatusByteIsNotJudged", Export::Finish, {reply(kQuery, c::kGetFinishStatus, {0x00})}, MCU_UPDATE_FINISHED},
    // Reboot
    {"RebootRefused", Export::Reboot, {reply(kControl, c::kReboot, {0x02})}, MCU_UPDATE_REBOOT_FAILED},
    {"RebootSilent",
     Export::Reboot,
     {fault(FaultKind::Silent, kControl, c::kReboot)},
     MCU_UPDATE_REBOOT_FAILED,
     kOneTimeout},
    {"RebootTwoBytes",
     Export::Reboot,
     {with_param(fault(FaultKind::ParamCount, kControl, c::kReboot), 2)},
     MCU_UPDATE_REBOOT_FAILED},
    {"RebootOk", Export::Reboot, {}, MCU_UPDATE_REBOOTED},
};

class ResultCodes : public testing::TestWithParam<CodeCase> {
protected:
    // GoogleTest builds a new fixture for each case, so no mode, flash content or leftover fault
    // passes from one row to the next.
    MemoryBoard board;
};

// Runs one row: set the device up, bring it to the step under test, time that single call, then
// compare both the code and the duration. The duration matters because many rows share a code; a
// silent GetMode and one with two bytes both give MCU_UPDATE_ENTER_MODE_QUERY_FAILED, and the wait
// is what tells them apart.
TEST_P(ResultCodes, FaultMapsToTheStepsOwnCode) {
    const CodeCase& k = GetParam();
    dev::Options o;
    o.initial_mode = k.mode;
    o.faults = k.faults;
    // A fatal assertion inside a helper leaves just the helper; this wrapper ends the test as
    // well, so nothing below runs on a board that isn't connected.
    ASSERT_NO_FATAL_FAILURE(board.connect(o));
    const Bytes image = case_image();
    ASSERT_NO_FATAL_FAILURE(board.load(image));
    // Bring the device to where the call under test begins, without faults
    // of their own getting in the way: the faults target the call's command.
    if (k.call != Export::EnterUpdateModeAndEraseFlash) {
        // These calls must succeed despite the faults already being in place, so a row for a later
        // step must not fault a command that enter-and-erase depends on.
        ASSERT_EQ(board.call(Export::EnterUpdateModeAndEraseFlash), 1);
        ASSERT_EQ(board.call(Export::Start), 1);
        // Both passes are opened whichever call follows, so that DoUpdate and DoCheck have a block
        // to work on instead of returning their nothing-left codes.
        ASSERT_EQ(board.call(Export::Check_Start), 1);
    }
    // The application is put straight into the simulated flash, without DoUpdate. The flash then
    // matches the image, so a failing check can be put down to the row's fault and not to flash
    // left erased.
    if (k.call == Export::DoCheck) board.device().load_flash(kApp, Bytes(image.begin() + kApp, image.end()));

    std::int32_t result = 0;
    // The setup stays outside the measurement, as its own erase wait would otherwise count against
    // the call.
    const auto ms = elapsed_ms([&] { result = board.call(k.call); });
    EXPECT_EQ(result, k.expected);
    constexpr Timings t = MemoryBoard::kTimings;
    // A successful enter-and-erase includes its own wait after the erase.
    const long long waits = k.call == Export::EnterUpdateModeAndEraseFlash ? t.after_erase_ms : 0;
    EXPECT_GE(ms, k.waits.min_timeouts * t.answer_ms);
    // For InfoQueriesSilentAreIgnored the call must take at least 2 * answer_ms and at most 2 *
    // answer_ms + after_erase_ms + slack_ms. A RebootRefused must be done within slack_ms.
    EXPECT_LE(ms, k.waits.max_timeouts * t.answer_ms + waits + t.slack_ms);
}

INSTANTIATE_TEST_SUITE_P(Faults, ResultCodes, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// For the checks that don't fit a table row: what was sent, in which order and when, or several
// calls on one session.
class Steps : public testing::Test {
protected:
    MemoryBoard board;
};

// The table has this reply too, but the code alone can't show whether a switch was tried; the
// device's request log can.
TEST_F(Steps, ModeTwoGetsNoEnterUpdateMode) {
    ASSERT_NO_FATAL_FAILURE(board.connect(update_mode({reply(kQuery, c::kGetMode, {0x02})})));
    EXPECT_EQ(board.call(Export::EnterUpdateModeAndEraseFlash), MCU_UPDATE_ENTER_NOT_UPDATE_MODE);
    EXPECT_TRUE(requests_of(board.device(), kControl, c::kEnterUpdateMode).empty());
    // The call has to stop at the mode, before it unlocks anything.
    EXPECT_TRUE(requests_of(board.device(), kControl, c::kUnlock).empty());
}

// Each wait sits behind the command it is for: the mode switch between
// EnterUpdateMode and the GetMode that follows it, the wait after the erase
// between the erase and the call's return.
TEST_F(Steps, WaitsFollowTheirCommands) {
    dev::Options o;  // mode 0
    ASSERT_NO_FATAL_FAILURE(board.connect(o));
    ASSERT_EQ(board.call(Export::EnterUpdateModeAndEraseFlash), MCU_UPDATE_ENTERED_AND_ERASED);
    // Taken straight after the call, so that the time spent reading the logs doesn't help the
    // lower bound below to pass.
    const auto returned = std::chrono::steady_clock::now();
    const auto enter = requests_of(board.device(), kControl, c::kEnterUpdateMode);
    const auto modes = requests_of(board.device(), kQuery, c::kGetMode);
    const auto erase = requests_of(board.device(), kControl, c::kEraseFlash);
    ASSERT_EQ(enter.size(), 1u);
    // One query finds mode 0 and the second confirms the switch. These sizes are asserted, not
    // just expected, because the lines below index into the vectors.
    ASSERT_EQ(modes.size(), 2u);
    ASSERT_EQ(erase.size(), 1u);
    constexpr Timings t = MemoryBoard::kTimings;
    // Measured from the arrival of one request to the arrival of the next at the device, so a wait
    // put before EnterUpdateMode would not satisfy it.
    EXPECT_GE(modes[1].arrived - enter[0].arrived, std::chrono::milliseconds(t.mode_switch_ms));
    EXPECT_GE(returned - erase[0].arrived, std::chrono::milliseconds(t.after_erase_ms));
}

TEST_F(Steps, WrongUnlockKeySettingIsRefusedByTheDevice) {
    ASSERT_NO_FATAL_FAILURE(board.connect());
    ::setenv("KRM4420_UNLOCK_KEY", "000000000000", 1);
    // The variable is set after the connect and still takes effect, so the key is looked up as the
    // call runs. A plain expectation is used so that the variable is unset even when the check
    // fails and doesn't reach later tests in this process.
    EXPECT_EQ(board.call(Export::EnterUpdateModeAndEraseFlash), MCU_UPDATE_ENTER_UNLOCK_FAILED);
    ::unsetenv("KRM4420_UNLOCK_KEY");
    EXPECT_FALSE(board.device().unlocked());
    // The same session succeeds without a new connect: a refused unlock leaves nothing behind that
    // blocks the next try.
    EXPECT_EQ(board.call(Export::EnterUpdateModeAndEraseFlash), MCU_UPDATE_ENTERED_AND_ERASED);
}

// Goes through the states in which a step has nothing to work on: no image, an image but no
// started pass, and an image without an application. Each has its own code for DoUpdate, so a
// caller can tell a forgotten load from a forgotten start.
TEST_F(Steps, CallsOutOfOrder) {
    ASSERT_NO_FATAL_FAILURE(board.connect());
    ASSERT_NO_FATAL_FAILURE(board.load(make_image(kApp + 2048)));
    board.session().disconnect();  // drops the image
    ASSERT_NO_FATAL_FAILURE(board.reconnect());
    EXPECT_EQ(board.call(Export::DoUpdate), MCU_UPDATE_WRITE_NO_IMAGE);
    EXPECT_EQ(board.call(Export::DoCheck), MCU_UPDATE_CHECK_NO_IMAGE);
    // Finish has no separate code for a missing image; it fails as it does when the ID block can't
    // be written.
    EXPECT_EQ(board.call(Export::Finish), MCU_UPDATE_FINISH_ID_BLOCK_FAILED);

    ASSERT_NO_FATAL_FAILURE(board.load(make_image(kApp + 2048)));
    EXPECT_EQ(board.call(Export::DoUpdate), MCU_UPDATE_WRITE_NOTHING_LEFT) << "pass never started";
    EXPECT_EQ(board.call(Export::DoCheck), MCU_UPDATE_CHECK_NOTHING_LEFT);
    std::int32_t percent = 0;
    // A pass that was never started has nothing left, which counts as finished and as 100 percent.
    // A caller that polls this alone can't tell it from a completed pass.
    EXPECT_EQ(board.is_update_finish(&percent), 1);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(board.is_check_finish(&percent), 1);
    EXPECT_EQ(percent, 100);

    // The first size ends exactly where the application would begin, leaving zero bytes of it; the
    // second ends well before, where an unsigned size minus kApp would wrap to a huge length.
    for (std::size_t size : {std::size_t{kApp}, std::size_t{100}}) {
        ASSERT_NO_FATAL_FAILURE(board.load(make_image(size)));
        EXPECT_EQ(board.call(Export::Start), MCU_UPDATE_START_NO_APPLICATION) << size;
        EXPECT_EQ(board.call(Export::Check_Start), MCU_UPDATE_START_NO_APPLICATION) << size;
        // The refused Start must not leave a pass open.
        EXPECT_EQ(board.call(Export::DoUpdate), MCU_UPDATE_WRITE_NOTHING_LEFT) << size;
    }
    EXPECT_TRUE(board.device().requests().empty()) << "nothing was sent";
}

// An image too short to hold the ID block is refused before anything goes out.
TEST_F(Steps, FinishWithoutAnIdBlockSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(board.connect());
    // 0xFFEF is one byte less than the 0xFFF0 accepted below, so the two sizes pin the limit
    // exactly.
    for (std::size_t size : {std::size_t{0xFFEF}, std::size_t{100}}) {
        ASSERT_NO_FATAL_FAILURE(board.load(make_image(size)));
        EXPECT_EQ(board.call(Export::Finish), MCU_UPDATE_FINISH_ID_BLOCK_FAILED) << size;
    }
    // Checked before the good image is used, since the enter-and-erase after it does send
    // requests.
    EXPECT_TRUE(board.device().requests().empty());
    ASSERT_NO_FATAL_FAILURE(board.load(make_image(0xFFF0, "KR442E")));
    EXPECT_EQ(board.call(Export::EnterUpdateModeAndEraseFlash), MCU_UPDATE_ENTERED_AND_ERASED);
    // No write pass was started or run: Finish asks for the ID block in the image, not for a
    // completed update.
    EXPECT_EQ(board.call(Export::Finish), MCU_UPDATE_FINISHED);
}

}  // namespace
}  // namespace krm::test

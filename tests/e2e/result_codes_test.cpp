// Each exported function's result codes, from the device's faults.
#include <functional>

#include "e2e_fixture.h"
#include "export_list.h"

namespace krm::test {
namespace {

using dev::FaultKind;
using dev::cmd::kControl;
using dev::cmd::kQuery;
namespace c = dev::cmd;

using krm::Export;

struct CodeCase {
    const char* name;
    Export call;
    std::vector<dev::Fault> faults;
    std::int32_t expected;
    long long min_ms = 0;     // the call must take at least this long (a time-out ran out) ...
    long long max_ms = 1500;  // ... and at most this long
    std::uint8_t mode = 1;
};

dev::Fault with_param(dev::Fault f, std::uint32_t param) {
    f.param = param;
    return f;
}

// A ReadMemory answer: the echoed address, then the data.
Bytes read_answer(std::uint32_t address, const Bytes& data) {
    Bytes answer = {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                    static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
    answer.insert(answer.end(), data.begin(), data.end());
    return answer;
}

// Silent and otherwise unusable answers end in the 2000 ms time-out; the
// margin allows for a loaded machine.
constexpr long long kTimeout = 1950, kTimeoutMax = 3500;

const CodeCase kCases[] = {
    // EnterUpdateModeAndEraseFlash
    {"GetModeSilent",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Silent, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kTimeout,
     kTimeoutMax},
    {"GetModeBadCrc",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::BadCrc, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kTimeout,
     kTimeoutMax},
    {"GetModeOtherAddress",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Address, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kTimeout,
     kTimeoutMax},
    {"GetModeOtherGroup",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Group, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kTimeout,
     kTimeoutMax},
    {"GetModeTruncated",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Truncate, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kTimeout,
     kTimeoutMax},
    {"GetModeFlippedBit",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::FlipBit, kQuery, c::kGetMode)},
     MCU_UPDATE_ENTER_MODE_QUERY_FAILED,
     kTimeout,
     kTimeoutMax},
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
     0,
     1500,
     0},
    {"EnterUpdateModeSilent",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Silent, kControl, c::kEnterUpdateMode)},
     MCU_UPDATE_ENTER_SWITCH_FAILED,
     kTimeout,
     kTimeoutMax,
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
     kTimeout,
     kTimeoutMax},
    {"EraseRefused",
     Export::EnterUpdateModeAndEraseFlash,
     {reply(kControl, c::kEraseFlash, {0x03})},
     MCU_UPDATE_ENTER_ERASE_FAILED},
    {"InfoQueriesSilentAreIgnored",
     Export::EnterUpdateModeAndEraseFlash,
     {fault(FaultKind::Silent, kQuery, c::kGetInfoRecord), fault(FaultKind::Silent, kQuery, c::kGetInfoText)},
     MCU_UPDATE_ENTERED_AND_ERASED,
     2 * kTimeout,
     2 * kTimeoutMax},
    // DoUpdate
    {"WriteSilent",
     Export::DoUpdate,
     {fault(FaultKind::Silent, kControl, c::kWriteMemory)},
     MCU_UPDATE_WRITE_FAILED,
     kTimeout,
     kTimeoutMax},
    {"WriteRefused", Export::DoUpdate, {reply(kControl, c::kWriteMemory, {0x03})}, MCU_UPDATE_WRITE_FAILED},
    {"WriteAnswerTwoBytes",
     Export::DoUpdate,
     {with_param(fault(FaultKind::ParamCount, kControl, c::kWriteMemory), 2)},
     MCU_UPDATE_WRITE_FAILED},
    {"WriteLineDropped",
     Export::DoUpdate,
     {fault(FaultKind::DropLine, kControl, c::kWriteMemory)},
     MCU_UPDATE_WRITE_FAILED,
     0,
     kTimeoutMax},
    // DoCheck
    {"ReadSilent",
     Export::DoCheck,
     {fault(FaultKind::Silent, kQuery, c::kReadMemory)},
     MCU_UPDATE_CHECK_READ_FAILED,
     kTimeout,
     kTimeoutMax},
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
    {"ReadDroppedByte",
     Export::DoCheck,
     {fault(FaultKind::DropByte, kQuery, c::kReadMemory)},
     MCU_UPDATE_CHECK_READ_FAILED,
     kTimeout,
     kTimeoutMax},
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
     kTimeout,
     kTimeoutMax},
    {"FinishStatusSilent",
     Export::Finish,
     {fault(FaultKind::Silent, kQuery, c::kGetFinishStatus)},
     MCU_UPDATE_FINISH_STATUS_FAILED,
     kTimeout,
     kTimeoutMax},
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
     kTimeout,
     kTimeoutMax},
    {"RebootTwoBytes",
     Export::Reboot,
     {with_param(fault(FaultKind::ParamCount, kControl, c::kReboot), 2)},
     MCU_UPDATE_REBOOT_FAILED},
    {"RebootOk", Export::Reboot, {}, MCU_UPDATE_REBOOTED},
};

void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.name;
}

class ResultCodes : public ConnectedDevice, public testing::WithParamInterface<CodeCase> {};

TEST_P(ResultCodes, FaultMapsToTheFunctionsOwnCode) {
    const CodeCase& k = GetParam();
    dev::Options o;
    o.initial_mode = k.mode;
    o.faults = k.faults;
    start(o);
    const Bytes image = make_image(kApp + 2 * 1024);
    load(image);
    // Bring the device to where the call under test begins, without faults
    // of their own getting in the way: the faults target the call's command.
    if (k.call != Export::EnterUpdateModeAndEraseFlash) {
        ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
        ASSERT_EQ(MCU_Update_Start(), 1);
        ASSERT_EQ(MCU_Update_Check_Start(), 1);
    }
    if (k.call == Export::DoCheck) device->load_flash(kApp, Bytes(image.begin() + kApp, image.end()));

    std::int32_t result = 0;
    const auto ms = elapsed_ms([&] {
        switch (k.call) {
            case Export::EnterUpdateModeAndEraseFlash:
                result = MCU_Update_EnterUpdateModeAndEraseFlash();
                break;
            case Export::DoUpdate:
                result = MCU_Update_DoUpdate();
                break;
            case Export::DoCheck:
                result = MCU_Update_DoCheck();
                break;
            case Export::Finish:
                result = MCU_Update_Finish();
                break;
            case Export::Reboot:
                result = MCU_Update_Reboot();
                break;
            default:
                FAIL() << "no case for " << krm::export_name(k.call);
        }
    });
    EXPECT_EQ(result, k.expected);
    // The successful enter-and-erase includes its own 200 ms wait.
    EXPECT_GE(ms, k.min_ms);
    EXPECT_LE(ms, k.max_ms + (k.call == Export::EnterUpdateModeAndEraseFlash ? 200 : 0));
}

INSTANTIATE_TEST_SUITE_P(Faults, ResultCodes, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectedDevice, ModeTwoGetsNoEnterUpdateMode) {
    dev::Options o = update_mode();
    o.faults.push_back(reply(kQuery, c::kGetMode, {0x02}));
    start(o);
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), -24);
    EXPECT_TRUE(requests_of(kControl, c::kEnterUpdateMode).empty());
    EXPECT_TRUE(requests_of(kControl, c::kUnlock).empty());
}

// The one 5 s mode switch of the suite: the device takes EnterUpdateMode but
// still reports mode 0 afterwards.
TEST_F(ConnectedDevice, ModeStillZeroAfterTheSwitchWait) {
    dev::Options o;  // mode 0
    o.faults.push_back(reply(kQuery, c::kGetMode, {0x00}, 2));
    start(o);
    std::int32_t result = 0;
    const auto ms = elapsed_ms([&] { result = MCU_Update_EnterUpdateModeAndEraseFlash(); });
    EXPECT_EQ(result, -24);
    EXPECT_GE(ms, 5000);
    EXPECT_LE(ms, 5000 + 1500);
    EXPECT_EQ(requests_of(kControl, c::kEnterUpdateMode).size(), 1u);
    EXPECT_EQ(requests_of(kQuery, c::kGetMode).size(), 2u);
}

// The one 20 s erase time-out of the suite.
TEST_F(ConnectedDevice, EraseWaitsTwentySecondsForItsAnswer) {
    dev::Options o = update_mode();
    o.faults.push_back(fault(dev::FaultKind::Silent, kControl, c::kEraseFlash));
    start(o);
    std::int32_t result = 0;
    const auto ms = elapsed_ms([&] { result = MCU_Update_EnterUpdateModeAndEraseFlash(); });
    EXPECT_EQ(result, -22);
    EXPECT_GE(ms, 20000);
    EXPECT_LE(ms, 20000 + 2000);
}

TEST_F(ConnectedDevice, WrongUnlockKeySettingIsRefusedByTheDevice) {
    ::setenv("KRM4420_UNLOCK_KEY", "000000000000", 1);
    start();
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), -23);
    ::unsetenv("KRM4420_UNLOCK_KEY");
    EXPECT_FALSE(device->unlocked());
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
}

// Relies on a fresh process (ctest runs every test in its own): the two
// passes' cursors are module-wide and outlive a test.
TEST_F(ConnectedDevice, CallsOutOfOrder) {
    start();
    MCU_Update_Disconnect();  // drops any image
    ASSERT_EQ(MCU_Update_Connect(), 1);
    EXPECT_EQ(MCU_Update_DoUpdate(), -21);
    EXPECT_EQ(MCU_Update_DoCheck(), -21);
    EXPECT_EQ(MCU_Update_Finish(), -3);

    load(make_image(kApp + 2048));
    EXPECT_EQ(MCU_Update_DoUpdate(), -22) << "pass never started";
    EXPECT_EQ(MCU_Update_DoCheck(), -22);
    std::int32_t percent = 0;
    EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), 1);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(MCU_Update_IsCheckFinish(&percent), 1);
    EXPECT_EQ(percent, 100);

    for (std::size_t size : {std::size_t{kApp}, std::size_t{100}}) {
        load(make_image(size));
        EXPECT_EQ(MCU_Update_Start(), -1) << size;
        EXPECT_EQ(MCU_Update_Check_Start(), -1) << size;
        EXPECT_EQ(MCU_Update_DoUpdate(), -22) << size;
    }
    EXPECT_TRUE(device->requests().empty()) << "nothing was sent";
}

// An image too short to hold the ID block is refused before anything goes out.
TEST_F(ConnectedDevice, FinishWithoutAnIdBlockSendsNothing) {
    start();
    for (std::size_t size : {std::size_t{0xFFEF}, std::size_t{100}}) {
        load(make_image(size));
        EXPECT_EQ(MCU_Update_Finish(), -3) << size;
    }
    EXPECT_TRUE(device->requests().empty());
    load(make_image(0xFFF0, "KR442E"));
    device->set_mode(1);
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    EXPECT_EQ(MCU_Update_Finish(), 1);
}

}  // namespace
}  // namespace krm::test

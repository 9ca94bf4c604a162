// Each exported function's result codes, from the device's faults.
#include <functional>

#include "e2e_fixture.h"

namespace krm::test {
namespace {

using dev::FaultKind;
using dev::cmd::kControl;
using dev::cmd::kQuery;
namespace c = dev::cmd;

enum class Call { EnterAndErase, DoUpdate, DoCheck, Finish, Reboot };

struct CodeCase {
    const char* name;
    Call call;
    std::vector<dev::Fault> faults;
    std::int32_t expected;
    long long min_ms = 0;       // the call must take at least this long (a time-out ran out) ...
    long long max_ms = 1500;    // ... and at most this long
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
    {"GetModeSilent", Call::EnterAndErase, {fault(FaultKind::Silent, kQuery, c::kGetMode)}, -1, kTimeout, kTimeoutMax},
    {"GetModeBadCrc", Call::EnterAndErase, {fault(FaultKind::BadCrc, kQuery, c::kGetMode)}, -1, kTimeout, kTimeoutMax},
    {"GetModeOtherAddress", Call::EnterAndErase, {fault(FaultKind::Address, kQuery, c::kGetMode)}, -1, kTimeout,
     kTimeoutMax},
    {"GetModeOtherGroup", Call::EnterAndErase, {fault(FaultKind::Group, kQuery, c::kGetMode)}, -1, kTimeout,
     kTimeoutMax},
    {"GetModeTruncated", Call::EnterAndErase, {fault(FaultKind::Truncate, kQuery, c::kGetMode)}, -1, kTimeout,
     kTimeoutMax},
    {"GetModeFlippedBit", Call::EnterAndErase, {fault(FaultKind::FlipBit, kQuery, c::kGetMode)}, -1, kTimeout,
     kTimeoutMax},
    {"GetModeTwoBytesRefusedAtOnce", Call::EnterAndErase,
     {with_param(fault(FaultKind::ParamCount, kQuery, c::kGetMode), 2)}, -1},
    {"GetModeNoiseFirstStillWorks", Call::EnterAndErase, {fault(FaultKind::Noise, kQuery, c::kGetMode)}, 1},
    {"ModeTwoGetsNoEnter", Call::EnterAndErase, {reply(kQuery, c::kGetMode, {0x02})}, -24},
    {"EnterUpdateModeRefused", Call::EnterAndErase, {reply(kControl, c::kEnterUpdateMode, {0x05})}, -21, 0, 1500, 0},
    {"EnterUpdateModeSilent", Call::EnterAndErase, {fault(FaultKind::Silent, kControl, c::kEnterUpdateMode)}, -21,
     kTimeout, kTimeoutMax, 0},
    {"UnlockRefused", Call::EnterAndErase, {reply(kControl, c::kUnlock, {0x02})}, -23},
    {"UnlockStatusZero", Call::EnterAndErase, {reply(kControl, c::kUnlock, {0x00})}, -23},
    {"UnlockSilent", Call::EnterAndErase, {fault(FaultKind::Silent, kControl, c::kUnlock)}, -23, kTimeout,
     kTimeoutMax},
    {"EraseRefused", Call::EnterAndErase, {reply(kControl, c::kEraseFlash, {0x03})}, -22},
    {"InfoQueriesSilentAreIgnored", Call::EnterAndErase,
     {fault(FaultKind::Silent, kQuery, c::kGetInfoRecord), fault(FaultKind::Silent, kQuery, c::kGetInfoText)}, 1,
     2 * kTimeout, 2 * kTimeoutMax},
    // DoUpdate
    {"WriteSilent", Call::DoUpdate, {fault(FaultKind::Silent, kControl, c::kWriteMemory)}, -23, kTimeout,
     kTimeoutMax},
    {"WriteRefused", Call::DoUpdate, {reply(kControl, c::kWriteMemory, {0x03})}, -23},
    {"WriteAnswerTwoBytes", Call::DoUpdate, {with_param(fault(FaultKind::ParamCount, kControl, c::kWriteMemory), 2)},
     -23},
    {"WriteLineDropped", Call::DoUpdate, {fault(FaultKind::DropLine, kControl, c::kWriteMemory)}, -23, 0, kTimeoutMax},
    // DoCheck
    {"ReadSilent", Call::DoCheck, {fault(FaultKind::Silent, kQuery, c::kReadMemory)}, -25, kTimeout, kTimeoutMax},
    {"ReadThreeBytesRefused", Call::DoCheck, {reply(kQuery, c::kReadMemory, {0x00, 0x00, 0x01})}, -25},
    {"ReadOtherData", Call::DoCheck, {reply(kQuery, c::kReadMemory, read_answer(0x08010000, Bytes(1024, 0x12)))}, -23},
    // Answers that carry less than the block read nothing back: the rest of
    // the buffer would be compared as zeros.
    {"ReadShortAnswer", Call::DoCheck, {reply(kQuery, c::kReadMemory, read_answer(0x08010000, Bytes(1000, 0x00)))},
     -25},
    {"ReadAddressEchoOnly", Call::DoCheck, {reply(kQuery, c::kReadMemory, read_answer(0x08010000, {}))}, -25},
    {"ReadDroppedByte", Call::DoCheck, {fault(FaultKind::DropByte, kQuery, c::kReadMemory)}, -25, kTimeout,
     kTimeoutMax},
    // Finish
    {"IdBlockWriteRefused", Call::Finish, {reply(kControl, c::kWriteMemory, {0x05})}, -3},
    {"FinishRefused", Call::Finish, {reply(kControl, c::kFinishUpdate, {0x02})}, -1},
    {"FinishSilent", Call::Finish, {fault(FaultKind::Silent, kControl, c::kFinishUpdate)}, -1, kTimeout, kTimeoutMax},
    {"FinishStatusSilent", Call::Finish, {fault(FaultKind::Silent, kQuery, c::kGetFinishStatus)}, -2, kTimeout,
     kTimeoutMax},
    {"FinishStatusTwoBytes", Call::Finish,
     {with_param(fault(FaultKind::ParamCount, kQuery, c::kGetFinishStatus), 2)}, -2},
    {"FinishStatusByteIsNotJudged", Call::Finish, {reply(kQuery, c::kGetFinishStatus, {0x00})}, 1},
    // Reboot
    {"RebootRefused", Call::Reboot, {reply(kControl, c::kReboot, {0x02})}, 0},
    {"RebootSilent", Call::Reboot, {fault(FaultKind::Silent, kControl, c::kReboot)}, 0, kTimeout, kTimeoutMax},
    {"RebootTwoBytes", Call::Reboot, {with_param(fault(FaultKind::ParamCount, kControl, c::kReboot), 2)}, 0},
    {"RebootOk", Call::Reboot, {}, 1},
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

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
    if (k.call != Call::EnterAndErase) {
        ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
        ASSERT_EQ(MCU_Update_Start(), 1);
        ASSERT_EQ(MCU_Update_Check_Start(), 1);
    }
    if (k.call == Call::DoCheck) device->load_flash(kApp, Bytes(image.begin() + kApp, image.end()));

    std::int32_t result = 0;
    const auto ms = elapsed_ms([&] {
        switch (k.call) {
            case Call::EnterAndErase: result = MCU_Update_EnterUpdateModeAndEraseFlash(); break;
            case Call::DoUpdate: result = MCU_Update_DoUpdate(); break;
            case Call::DoCheck: result = MCU_Update_DoCheck(); break;
            case Call::Finish: result = MCU_Update_Finish(); break;
            case Call::Reboot: result = MCU_Update_Reboot(); break;
        }
    });
    EXPECT_EQ(result, k.expected);
    // The successful enter-and-erase includes its own 200 ms wait.
    EXPECT_GE(ms, k.min_ms);
    EXPECT_LE(ms, k.max_ms + (k.call == Call::EnterAndErase ? 200 : 0));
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

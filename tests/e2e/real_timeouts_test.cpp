// The loader's own time-outs and waits, through the exports over a pty, each
// once: the 2000 ms answer time-out for every export that talks to the
// device, the 20 s erase time-out, the 5 s mode switch and the 200 ms after
// an erase. Which fault gives which code is checked on a memory line with
// short time-outs (result_codes_test.cpp).
#include <chrono>

#include "e2e_fixture.h"
#include "export_list.h"
#include "step_exports.h"

namespace krm::test {
namespace {

using dev::FaultKind;
using dev::cmd::kControl;
using dev::cmd::kQuery;
namespace c = dev::cmd;

constexpr Timings t = kLoaderTimings;

struct SilentCase {
    Export call;
    std::uint8_t group;
    std::uint8_t command;
    std::int32_t expected;
};

void PrintTo(const SilentCase& k, std::ostream* os) {
    *os << export_name(k.call);
}

const SilentCase kSilentAnswers[] = {
    {Export::EnterUpdateModeAndEraseFlash, kQuery, c::kGetMode, MCU_UPDATE_ENTER_MODE_QUERY_FAILED},
    {Export::DoUpdate, kControl, c::kWriteMemory, MCU_UPDATE_WRITE_FAILED},
    {Export::DoCheck, kQuery, c::kReadMemory, MCU_UPDATE_CHECK_READ_FAILED},
    {Export::Finish, kControl, c::kFinishUpdate, MCU_UPDATE_FINISH_COMMAND_FAILED},
    {Export::Reboot, kControl, c::kReboot, MCU_UPDATE_REBOOT_FAILED},
};

std::int32_t call(Export e) { return call_step_export(e); }

class AnswerTimeout : public ConnectedDevice, public testing::WithParamInterface<SilentCase> {};

TEST_P(AnswerTimeout, IsTheLoadersTwoSeconds) {
    const SilentCase& k = GetParam();
    start(update_mode({fault(FaultKind::Silent, k.group, k.command)}));
    const Bytes image = make_image(kApp + 2 * 1024);
    load(image);
    if (k.call != Export::EnterUpdateModeAndEraseFlash) {
        ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
        ASSERT_EQ(MCU_Update_Start(), 1);
        ASSERT_EQ(MCU_Update_Check_Start(), 1);
    }
    std::int32_t result = 0;
    const auto ms = elapsed_ms([&] { result = call(k.call); });
    EXPECT_EQ(result, k.expected);
    EXPECT_GE(ms, t.answer_ms);
    EXPECT_LE(ms, t.answer_ms + t.slack_ms);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, AnswerTimeout, testing::ValuesIn(kSilentAnswers),
                         [](const auto& info) { return std::string(export_name(info.param.call).substr(11)); });

// The device takes EnterUpdateMode but still reports mode 0 afterwards.
TEST_F(ConnectedDevice, ModeStillZeroAfterTheSwitchWait) {
    dev::Options o;  // mode 0
    o.faults.push_back(reply(kQuery, c::kGetMode, {0x00}, 2));
    start(o);
    std::int32_t result = 0;
    const auto ms = elapsed_ms([&] { result = MCU_Update_EnterUpdateModeAndEraseFlash(); });
    EXPECT_EQ(result, MCU_UPDATE_ENTER_NOT_UPDATE_MODE);
    EXPECT_GE(ms, t.mode_switch_ms);
    EXPECT_LE(ms, t.mode_switch_ms + t.slack_ms);
    EXPECT_EQ(requests_of(kControl, c::kEnterUpdateMode).size(), 1u);
    EXPECT_EQ(requests_of(kQuery, c::kGetMode).size(), 2u);
}

TEST_F(ConnectedDevice, EraseWaitsTwentySecondsForItsAnswer) {
    start(update_mode({fault(FaultKind::Silent, kControl, c::kEraseFlash)}));
    std::int32_t result = 0;
    const auto ms = elapsed_ms([&] { result = MCU_Update_EnterUpdateModeAndEraseFlash(); });
    EXPECT_EQ(result, MCU_UPDATE_ENTER_ERASE_FAILED);
    EXPECT_GE(ms, t.erase_ms);
    EXPECT_LE(ms, t.erase_ms + 2000);
}

// The device needs its time after an erase: the call returns no sooner.
TEST_F(ConnectedDevice, EraseIsFollowedByItsWait) {
    start();
    std::int32_t result = 0;
    const auto ms = elapsed_ms([&] { result = MCU_Update_EnterUpdateModeAndEraseFlash(); });
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_EQ(result, MCU_UPDATE_ENTERED_AND_ERASED);
    const auto erase = requests_of(kControl, c::kEraseFlash);
    ASSERT_EQ(erase.size(), 1u);
    EXPECT_GE(returned - erase[0].arrived, std::chrono::milliseconds(t.after_erase_ms));
    EXPECT_LE(ms, t.after_erase_ms + t.slack_ms);
}

}  // namespace
}  // namespace krm::test

// Each step of an update that can fail on the board, and the retries that
// recover from a dropped or broken answer: the exit code, the message that
// names the step, the export and its code, and what the board was sent. The
// updater's run of one board in this process on an in-memory line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update_bench.h"

namespace krm::test {
namespace {

namespace cmd = dev::cmd;
using cli::ExitCode;
using dev::FaultKind;

// The numbers in the expected messages follow from this size. Blocks are 1024 bytes and block 1
// sits at 0x08010000, so block n is at 0x08010000 + (n - 1) * 1024: block 3 at 0x08010800, block 5
// at 0x08011000. Changing the count also breaks the literal "of 20" and "20.0 KiB" texts below.
constexpr std::size_t kBlocks = 20;
constexpr std::size_t kImageSize = kApp + kBlocks * 1024;

// The fault is taken by value, so the caller's copy stays as it was. With execute false the device
// still sends its answer but leaves the command undone.
dev::Fault not_carried_out(dev::Fault f) {
    f.execute = false;
    return f;
}

// ---------------------------------------------------------------------------
// The first failure ends the run.

struct DeviceFailureCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and made of letters
    // and digits.
    const char* name;
    std::vector<dev::Fault> faults;
    // Also decides how many reboot commands the test expects: one for ExitCode::Reboot, none for
    // the rest.
    ExitCode exit;
    // Each part must occur somewhere in stderr; their order is not checked.
    std::vector<std::string> stderr_parts;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case type.
void PrintTo(const DeviceFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceFailure : public ::testing::TestWithParam<DeviceFailureCase> {};

TEST_P(DeviceFailure, ExitsWithTheStepsCodeAndSaysWhy) {
    const DeviceFailureCase& c = GetParam();
    UpdateBench b(short_session_timings(), make_image(kImageSize));
    // A fatal failure inside put_on only leaves put_on itself; the macro ends the test too, so
    // nothing runs against a board that was not set up.
    ASSERT_NO_FATAL_FAILURE(b.put_on(update_mode(c.faults)));
    const RunOutcome r = b.run();

    // Not an ASSERT, so that a wrong exit code still lets the message checks below report what the
    // run said.
    EXPECT_EQ(r.exit, c.exit) << describe(r);
    for (const auto& part : c.stderr_parts)
        EXPECT_TRUE(contains(r.err, part)) << "missing \"" << part << "\"\n" << describe(r);
    EXPECT_FALSE(contains(r.out, "Update finished")) << describe(r);
    // No later step is tried, and the board is only restarted when the
    // failing step is the restart itself.
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kReboot), c.exit == ExitCode::Reboot ? 1u : 0u);
}

// A number after the reply bytes picks which matching request is hit, counted from 1: the third
// WriteMemory is block 3, the fourth lies at 0x08010000 + 3 * 1024 = 0x08010C00, and number
// kBlocks + 1 = 21 is the ID block, written after the twenty others. DeviceSilent passes a count
// of 0, which keeps the fault on for every mode query. ReadBackUnanswered does get an answer, but
// its one byte cannot carry the block.
INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceFailure,
    ::testing::Values(
        DeviceFailureCase{"DeviceInAnotherMode",
                          {reply(cmd::kQuery, cmd::kGetMode, {0x02})},
                          ExitCode::EnterAndErase,
                          {"enter update mode and erase failed", "MCU_Update_EnterUpdateModeAndEraseFlash returned -24",
                           "mode is not 1"}},
        DeviceFailureCase{"UnlockRefused",
                          {reply(cmd::kControl, cmd::kUnlock, {0x02})},
                          ExitCode::EnterAndErase,
                          {"enter update mode and erase failed", "returned -23", "unlock key"}},
        DeviceFailureCase{
            "EraseRefused",
            {reply(cmd::kControl, cmd::kEraseFlash, {0x03})},
            ExitCode::EnterAndErase,
            {"Enter update mode and erase flash is failed!!!", "returned -22", "erase refused or unanswered"}},
        DeviceFailureCase{"DeviceSilent",
                          {fault(FaultKind::Silent, cmd::kQuery, cmd::kGetMode, 1, 0)},
                          ExitCode::EnterAndErase,
                          {"MCU_Update_EnterUpdateModeAndEraseFlash returned -1", "device silent"}},
        DeviceFailureCase{"WriteRefused",
                          {reply(cmd::kControl, cmd::kWriteMemory, {0x05}, 3)},
                          ExitCode::Program,
                          {"program failed", "Update is failed!!!", "MCU_Update_DoUpdate returned -23",
                           "block 3 of 20 at device address 0x08010800", "refused"}},
        // The fourth block is acknowledged but not written: only reading it back shows it.
        DeviceFailureCase{"VerifyMismatch",
                          {not_carried_out(reply(cmd::kControl, cmd::kWriteMemory, {0x01}, 4))},
                          ExitCode::Verify,
                          {"verify failed", "Check error!!!", "MCU_Update_DoCheck returned -23",
                           "verify mismatch at address 0x08010C00"}},
        DeviceFailureCase{"ReadBackUnanswered",
                          {reply(cmd::kQuery, cmd::kReadMemory, {0x00}, 2)},
                          ExitCode::Verify,
                          {"verify failed", "MCU_Update_DoCheck returned -25", "block 2 of 20"}},
        DeviceFailureCase{"IdBlockWriteRefused",
                          {reply(cmd::kControl, cmd::kWriteMemory, {0x05}, kBlocks + 1)},
                          ExitCode::Finish,
                          {"finish failed", "Update error!!!", "MCU_Update_Finish returned -3"}},
        DeviceFailureCase{"FinishRefused",
                          {reply(cmd::kControl, cmd::kFinishUpdate, {0x02})},
                          ExitCode::Finish,
                          {"finish failed", "MCU_Update_Finish returned -1", "the finish command failed"}},
        DeviceFailureCase{"RebootRefused",
                          {reply(cmd::kControl, cmd::kReboot, {0x00})},
                          ExitCode::Reboot,
                          {"reboot failed", "Reboot failed!!!", "MCU_Update_Reboot returned 0", "power-cycle"}}),
    [](const ::testing::TestParamInfo<DeviceFailureCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A block whose WriteMemory goes unanswered: --retries sends it again.

struct RetryCase {
    const char* name;
    int retries;
    ExitCode exit;
};

void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.name;
}

class Retries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retries, RecoverFromADroppedAnswerOnlyWhenAllowed) {
    const RetryCase& c = GetParam();
    UpdateBench b(short_session_timings(), make_image(kImageSize, "KR442T01", 11));
    // Only the fifth write is silent, so its repeat, the sixth WriteMemory on the line, is
    // answered normally.
    ASSERT_NO_FATAL_FAILURE(b.put_on(update_mode({fault(FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 5)})));
    cli::RunOptions options;
    options.retries = c.retries;
    const RunOutcome r = b.run(options);
    // An ASSERT, because the branch below is chosen by the expected code and would check the wrong
    // things after another outcome.
    ASSERT_EQ(r.exit, c.exit) << describe(r);
    if (c.exit == ExitCode::Success) {
        EXPECT_TRUE(contains(r.err, "block 5 of 20 at 0x08011000")) << describe(r);
        EXPECT_TRUE(contains(r.err, "retry 1 of " + std::to_string(c.retries))) << describe(r);
        // The text carries the answer time-out, so it depends on the timings given to the bench.
        EXPECT_TRUE(contains(r.err, "MCU_Update_DoUpdate returned -23: no answer in 300 ms")) << describe(r);
        // Every block once, the fifth twice, then the ID block.
        EXPECT_EQ(b.count_of(cmd::kControl, cmd::kWriteMemory), kBlocks + 2);
        EXPECT_TRUE(b.board.flash_holds(b.image));
        EXPECT_TRUE(b.board.device().finished());
    } else {
        EXPECT_TRUE(contains(r.err, "MCU_Update_DoUpdate returned -23")) << describe(r);
        EXPECT_TRUE(contains(r.err, "block 5 of 20 at device address 0x08011000")) << describe(r);
        EXPECT_TRUE(contains(r.err, "device silent")) << describe(r);
        // Four answered writes and the silent one: neither block 6 nor the ID block is sent after
        // the failure.
        EXPECT_EQ(b.count_of(cmd::kControl, cmd::kWriteMemory), 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(DroppedWrite, Retries,
                         ::testing::Values(RetryCase{"OneRetry", 1, ExitCode::Success},
                                           RetryCase{"NoRetry", 0, ExitCode::Program}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// A corrupted answer to a step other than a block: with --retries the step
// is made again (a reboot without finishing again), without it the run fails.
struct StepRetryCase {
    const char* name;
    std::uint8_t group, command;
    int retries;
    ExitCode exit;
    const char* said;  // in the retry note or the failure report
};

void PrintTo(const StepRetryCase& c, std::ostream* os) {
    *os << c.name;
}

class StepRetries : public ::testing::TestWithParam<StepRetryCase> {};

// A bad CRC spoils the answer alone; the device has already carried the command out. A retry
// therefore repeats a step that was done, and the run must still end with the right flash.
TEST_P(StepRetries, RecoverFromABrokenAnswerOnlyWhenAllowed) {
    const StepRetryCase& c = GetParam();
    UpdateBench b(short_session_timings(), make_image(kImageSize, "KR442T01", 12));
    ASSERT_NO_FATAL_FAILURE(b.put_on(update_mode({fault(FaultKind::BadCrc, c.group, c.command, 1)})));
    cli::RunOptions options;
    options.retries = c.retries;
    const RunOutcome r = b.run(options);
    ASSERT_EQ(r.exit, c.exit) << describe(r);
    EXPECT_TRUE(contains(r.err, c.said)) << describe(r);
    if (c.exit == ExitCode::Success) {
        EXPECT_TRUE(contains(r.err, "retry 1 of " + std::to_string(c.retries))) << describe(r);
        EXPECT_TRUE(b.board.flash_holds(b.image));
        // Two only when the finish command's own answer was spoiled. For RebootRetried the count
        // of 1 shows that the retry went back no further than the restart.
        EXPECT_EQ(b.count_of(cmd::kControl, cmd::kFinishUpdate), c.command == cmd::kFinishUpdate ? 2u : 1u);
    }
}

// FinishRetried allows two retries but needs one, so its note reads 1 of 2. The fault on Unlock
// makes the whole enter-and-erase step run again, not that command alone.
INSTANTIATE_TEST_SUITE_P(
    BrokenAnswer, StepRetries,
    ::testing::Values(StepRetryCase{"EnterAndEraseRetried", cmd::kControl, cmd::kUnlock, 1, ExitCode::Success,
                                    "entering update mode and erasing, retry 1 of 1"},
                      StepRetryCase{"FinishRetried", cmd::kControl, cmd::kFinishUpdate, 2, ExitCode::Success,
                                    "finishing the update, retry 1 of 2"},
                      StepRetryCase{"RebootRetried", cmd::kControl, cmd::kReboot, 1, ExitCode::Success,
                                    "restarting the device, retry 1 of 1"},
                      StepRetryCase{"RebootNotRetried", cmd::kControl, cmd::kReboot, 0, ExitCode::Reboot,
                                    "MCU_Update_Reboot"}),
    [](const ::testing::TestParamInfo<StepRetryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Without the read-back.

TEST(UpdaterRunWithoutVerify, HasNoCheckPass) {
    UpdateBench b(short_session_timings(), make_image(kImageSize));
    ASSERT_NO_FATAL_FAILURE(b.put_on(update_mode()));
    cli::RunOptions options;
    options.verify = false;
    const RunOutcome r = b.run(options);
    ASSERT_EQ(r.exit, ExitCode::Success) << describe(r);
    EXPECT_TRUE(percents_of(r.out, "Check").empty()) << r.out;
    // Covers the ID block too, which a verified run reads back before the restart.
    EXPECT_EQ(b.count_of(cmd::kQuery, cmd::kReadMemory), 0u);
    // 20 * 1024 bytes of application area; the ID block is not counted. The leading newline pins
    // the text to the start of a line.
    EXPECT_TRUE(contains(r.out, "\nWrote 20.0 KiB in ")) << r.out;
    EXPECT_FALSE(contains(r.out, "verified")) << r.out;
    // The updater did not look, so the test compares the flash itself.
    EXPECT_TRUE(b.board.flash_holds(b.image));
}

}  // namespace
}  // namespace krm::test

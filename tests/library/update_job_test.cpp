// The update job in this process, on a simulated board over an in-memory
// line with short time-outs: its events in order, which step fails with
// which cause (status byte, block, address) for each way a board can fail,
// cancelling between blocks, and the work around the sequencer (backup,
// skip-if-same, skip-blank, retries).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "krm4420/update.h"
#include "update_job_support.h"

namespace krm::test {
namespace {

using Kind = UpdateEvent::Kind;

// Takes the fault by value, so the changed copy can wrap a fault built in place. With execute off
// the board still sends the scripted answer but leaves the command undone, so the job learns of it
// only at a later check.
dev::Fault not_carried_out(dev::Fault f) {
    f.execute = false;
    return f;
}

// The whole list is compared, so an event added, dropped or moved in the job fails here. Three
// blocks of 1024 bytes give the total of 3072, and percentages are rounded down: 2048 of 3072 is
// 66.7 and shows as 66. The erase's 100% comes after "+program 3072", once the program step has
// already begun.
TEST(UpdateJob, TellsEveryPartOfAWholeUpdateInOrder) {
    JobBoard b;
    // The assertions inside start() only return from start() itself. This wrapper is what ends the
    // test when connecting or loading failed, rather than running a job on a half-prepared board.
    ASSERT_NO_FATAL_FAILURE(b.start());
    const UpdateResult result = b.run();
    ASSERT_EQ(result.outcome, Outcome::Passed) << (result.error ? result.error->message : "");
    EXPECT_FALSE(result.error);
    // 1 is the status a finished board gives when asked. A board that acknowledges the finish
    // without carrying it out gives 0, as the NotFinished case shows.
    EXPECT_EQ(result.finish_status, 1);
    EXPECT_TRUE(b.board.flash_holds(b.image));
    const std::vector<std::string> expected{// The display reset as the dialog's: 10, 0 and 0.
                                            "enter_and_erase 0/0 10%",
                                            "program 0/0 0%",
                                            "verify 0/0 0%",
                                            "enter_and_erase 0/0 30%",
                                            "+enter_and_erase",
                                            "-enter_and_erase ok",
                                            "enter_and_erase 0/0 60%",
                                            "enter_and_erase 0/0 80%",
                                            "+program 3072",
                                            "enter_and_erase 0/0 100%",
                                            "program 1024/3072 33%",
                                            "program 2048/3072 66%",
                                            "program 3072/3072 100%",
                                            "-program ok",
                                            "+verify 3072",
                                            "verify 1024/3072 33%",
                                            "verify 2048/3072 66%",
                                            "verify 3072/3072 100%",
                                            "-verify ok",
                                            "+finish",
                                            "-finish ok",
                                            "+verify_id",
                                            "-verify_id ok",
                                            "+reboot",
                                            "-reboot ok"};
    EXPECT_EQ(b.events.lines, expected);
    std::vector<Step> timed;
    // The times are only checked for not being negative, since a step on an in-memory line can
    // take next to no time. What matters is which steps were timed and in what order.
    for (const auto& [step, seconds] : result.steps) {
        timed.push_back(step);
        EXPECT_GE(seconds, 0.0);
    }
    EXPECT_EQ(timed, (std::vector<Step>{Step::EnterAndErase, Step::Program, Step::Verify, Step::Finish, Step::VerifyId,
                                        Step::Reboot}));
}

TEST(UpdateJob, WithoutVerifyNothingIsReadBack) {
    JobBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start());
    UpdateOptions options;
    options.verify = false;
    ASSERT_EQ(b.run(options).outcome, Outcome::Passed);
    // The check of the ID block also reads memory, so a count of zero means that both verify and
    // verify_id were left out, as the list of started steps below confirms.
    EXPECT_EQ(b.count_of(cmd::kQuery, cmd::kReadMemory), 0u);
    EXPECT_TRUE(b.events.of(Kind::StepStarted) ==
                (std::vector<std::string>{"+enter_and_erase", "+program 3072", "+finish", "+reboot"}));
}

// ---------------------------------------------------------------------------
// Each way a board fails an update: the step, the cause the command layer
// saw, and what belongs to it. No case depends on how long anything took.

struct FailureCase {
    // Also becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters and digits.
    const char* name;
    // Must hold at least one fault, because the test looks at the first one to recognise the
    // garbled answer.
    std::vector<dev::Fault> faults;
    Step step;
    Cause cause;
    // Compared in every case: left empty, it demands that the error carries no export code, as for
    // an ID block that was not written.
    std::optional<std::int32_t> export_code;
    // Empty means that the error must have no status byte, which is not the same as a status of
    // 0x00: the NotFinished case expects the latter.
    std::optional<std::uint8_t> status = {};
    // Block and address are compared only when the case gives them. Blocks count from 1, and the
    // first one lies at 0x08010000.
    std::optional<std::uint32_t> block = {};
    std::optional<std::uint32_t> address = {};
    // The step's name as the event log writes it, without the leading "-" and the trailing "
    // failed".
    const char* part = "";  // the part of the run whose end says it failed
};

// GoogleTest finds this overload through the type's namespace and prints the case's name in a
// failure message, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateJobFailure : public testing::TestWithParam<FailureCase> {};

// Runs one update with no retries asked for against a board with the case's faults, then compares
// the error field by field. The events and the requests the board received are checked as well, so
// a job that reports the right error but carries on still fails.
TEST_P(UpdateJobFailure, NamesTheStepAndTheCauseTheBoardGave) {
    const FailureCase& c = GetParam();
    JobBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(update_mode(c.faults)));
    const UpdateResult result = b.run();
    ASSERT_EQ(result.outcome, Outcome::Failed);
    // Guards the dereference on the next line: the error is optional, and reading an empty one
    // would be undefined.
    ASSERT_TRUE(result.error);
    const Error& e = *result.error;
    EXPECT_EQ(e.step, c.step) << step_name(e.step);
    EXPECT_EQ(e.cause, c.cause) << cause_name(e.cause) << ": " << e.message;
    EXPECT_EQ(e.export_code, c.export_code);
    EXPECT_EQ(e.status, c.status);
    if (c.block) {
        EXPECT_EQ(e.block, c.block);
    }
    if (c.address) {
        EXPECT_EQ(e.address, c.address) << (e.address ? hex32(*e.address) : "none");
    }
    EXPECT_FALSE(e.message.empty());
    EXPECT_FALSE(e.detail.empty()) << "what was being done";
    // A lost line is the one cause here that must also carry the system's own words for what
    // happened to the port.
    if (c.cause == Cause::Line) {
        EXPECT_NE(e.os_error.find("gone"), std::string::npos) << e.os_error;
    }
    // The answer with the bad checksum is discarded, so the call ends as a time-out. The count of
    // corrupt frames is what still tells it apart from a board that said nothing.
    if (c.faults.front().kind == dev::FaultKind::BadCrc) {
        EXPECT_EQ(e.corrupt_frames, 1u) << "the garbled answer was seen and dropped";
    }
    ASSERT_FALSE(b.events.lines.empty());
    // The last step to end must be the one that failed, which also shows that no later step ran to
    // its end.
    EXPECT_EQ(b.events.of(Kind::StepEnded).back(), "-" + std::string(c.part) + " failed");
    // When the restart itself fails, its request did reach the board, hence one. For a failure in
    // an earlier step the count must be zero.
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kReboot), c.step == Step::Reboot ? 1u : 0u)
        << "nothing follows a failed step";
}

// The board stays silent on the second write. Blocks are written in order, so that is block 2, at
// 0x08010000 + 1024 = 0x08010400.
const dev::Fault kSecondWrite = fault(dev::FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 2);

// After the cause come the export code, status, block, address and part. In BlockNotWritten the
// third write is acknowledged but not done, so programming passes and verify finds block 3 at
// 0x08010000 + 2 * 1024 = 0x08010800. In IdBlockNotWritten the write numbered kBlocks + 1 = 4
// follows the three image blocks and is the ID block's, so the difference shows up only in
// verify_id, at 0x0800FFE0.
INSTANTIATE_TEST_SUITE_P(
    Boards, UpdateJobFailure,
    testing::Values(
        FailureCase{"SilentDevice",
                    {fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kGetMode, 1, 0)},
                    Step::EnterAndErase,
                    Cause::Timeout,
                    -1,
                    {},
                    {},
                    {},
                    "enter_and_erase"},
        FailureCase{"AnotherMode",
                    {reply(cmd::kQuery, cmd::kGetMode, {0x02})},
                    Step::EnterAndErase,
                    Cause::Device,
                    -24,
                    {},
                    {},
                    {},
                    "enter_and_erase"},
        FailureCase{"UnlockRefused",
                    {reply(cmd::kControl, cmd::kUnlock, {0x02})},
                    Step::EnterAndErase,
                    Cause::Refused,
                    -23,
                    0x02,
                    {},
                    {},
                    "enter_and_erase"},
        FailureCase{"EraseUnanswered",
                    {fault(dev::FaultKind::Silent, cmd::kControl, cmd::kEraseFlash)},
                    Step::EnterAndErase,
                    Cause::Timeout,
                    -22,
                    {},
                    {},
                    {},
                    "enter_and_erase"},
        FailureCase{"WriteRefused",
                    {reply(cmd::kControl, cmd::kWriteMemory, {0x05}, 2)},
                    Step::Program,
                    Cause::Refused,
                    -23,
                    0x05,
                    2,
                    0x08010400,
                    "program"},
        FailureCase{
            "WriteUnanswered", {kSecondWrite}, Step::Program, Cause::Timeout, -23, {}, 2, 0x08010400, "program"},
        FailureCase{"WriteAnswerGarbled",
                    {fault(dev::FaultKind::BadCrc, cmd::kControl, cmd::kWriteMemory, 2)},
                    Step::Program,
                    Cause::Timeout,
                    -23,
                    {},
                    2,
                    0x08010400,
                    "program"},
        FailureCase{"PortGoneMidUpdate",
                    {fault(dev::FaultKind::DropLine, cmd::kControl, cmd::kWriteMemory, 2)},
                    Step::Program,
                    Cause::Line,
                    -23,
                    {},
                    2,
                    0x08010400,
                    "program"},
        FailureCase{"BlockNotWritten",
                    {not_carried_out(reply(cmd::kControl, cmd::kWriteMemory, {0x01}, 3))},
                    Step::Verify,
                    Cause::Differs,
                    -23,
                    {},
                    3,
                    0x08010800,
                    "verify"},
        FailureCase{"ReadAnswerCarriesNothing",
                    {reply(cmd::kQuery, cmd::kReadMemory, {0x00, 0x00, 0x01, 0x08})},
                    Step::Verify,
                    Cause::Device,
                    -25,
                    {},
                    1,
                    0x08010000,
                    "verify"},
        FailureCase{"FinishRefused",
                    {reply(cmd::kControl, cmd::kFinishUpdate, {0x02})},
                    Step::Finish,
                    Cause::Refused,
                    -1,
                    0x02,
                    {},
                    {},
                    "finish"},
        FailureCase{"FinishStatusUnanswered",
                    {fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kGetFinishStatus)},
                    Step::Finish,
                    Cause::Timeout,
                    -2,
                    {},
                    {},
                    {},
                    "finish"},
        // Acknowledged but not carried out: the board says so when asked.
        FailureCase{"NotFinished",
                    {not_carried_out(reply(cmd::kControl, cmd::kFinishUpdate, {0x01}))},
                    Step::Finish,
                    Cause::Device,
                    1,
                    0x00,
                    {},
                    {},
                    "finish"},
        FailureCase{"IdBlockNotWritten",
                    {not_carried_out(reply(cmd::kControl, cmd::kWriteMemory, {0x01}, JobBoard::kBlocks + 1))},
                    Step::VerifyId,
                    Cause::Differs,
                    {},
                    {},
                    {},
                    0x0800FFE0,
                    "verify_id"},
        FailureCase{"RestartUnanswered",
                    {fault(dev::FaultKind::Silent, cmd::kControl, cmd::kReboot, 1, 0)},
                    Step::Reboot,
                    Cause::Timeout,
                    0,
                    {},
                    {},
                    {},
                    "reboot"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A board that refuses a write just short of the loader's 2 s time-out: a
// refusal, with its status byte. (It used to be told apart from silence by
// the time the call took, and so reported as a silent device.)
TEST(UpdateJob, ARefusalAfterNearlyTwoSecondsIsARefusal) {
    // The time allowed for an answer is raised to 5000 ms, well above the delay of 1950 ms. If it
    // were shorter than the delay, the job would report a time-out before the refusal arrived.
    SessionTimings timings = short_session_timings();
    timings.commands.answer = std::chrono::milliseconds(5000);
    JobBoard b(timings);
    // Both faults aim at the second write: one holds the answer back for 1950 ms, the other makes
    // that answer the refusal with status 0x05.
    ASSERT_NO_FATAL_FAILURE(
        b.start(update_mode({with_param(fault(dev::FaultKind::Late, cmd::kControl, cmd::kWriteMemory, 2), 1950),
                             reply(cmd::kControl, cmd::kWriteMemory, {0x05}, 2)})));
    UpdateResult result;
    // The job runs inside the timed call, so its result is stored in a variable declared outside
    // the lambda.
    const long long ms = elapsed_ms([&] { result = b.run(); });
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->cause, Cause::Refused) << result.error->message;
    EXPECT_EQ(result.error->status, 0x05);
    EXPECT_EQ(result.error->step, Step::Program);
    EXPECT_EQ(result.error->block, 2u);
    // Proves that the delay took place. Without it the test could pass on a prompt refusal and
    // show nothing about late ones.
    EXPECT_GE(ms, 1950) << "the refusal came late";
}

// ---------------------------------------------------------------------------
// Cancelling.

TEST(UpdateJob, ACancelBetweenBlocksStopsBeforeTheNextAndSaysWhereTheBoardIs) {
    JobBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start());
    CancelToken cancel;
    // The observer is called between the first block and the second, so a token set here is seen
    // before the next write goes out. The exact count of one write below depends on that.
    b.events.after = [&](const UpdateEvent& e) {
        if (e.kind == Kind::Progress && e.step == Step::Program && e.done == 1024) cancel.cancel();
    };
    const UpdateResult result = b.run({}, &cancel);
    ASSERT_EQ(result.outcome, Outcome::Cancelled);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->cause, Cause::Cancelled);
    EXPECT_EQ(result.error->step, Step::Program);
    // The error names the block that was about to be written, not the last one done: 1024 bytes
    // are through, so it is block 2 at 0x08010400.
    EXPECT_EQ(result.error->block, 2u) << "the next block";
    EXPECT_EQ(result.error->address, 0x08010400u);
    EXPECT_NE(result.where_left.find("update mode"), std::string::npos) << result.where_left;
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kWriteMemory), 1u);
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kFinishUpdate), 0u);
    // A cancelled step is still closed with an end event, marked as failed, so an observer that
    // pairs starts with ends stays in balance.
    EXPECT_EQ(b.events.lines.back(), "-program failed");
}

TEST(UpdateJob, ACancelBeforeTheStartTouchesNothing) {
    JobBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start());
    CancelToken cancel;
    // Set before the job exists, so the job has to look at the token before its first request.
    cancel.cancel();
    const UpdateResult result = b.run({}, &cancel);
    ASSERT_EQ(result.outcome, Outcome::Cancelled);
    EXPECT_EQ(result.error->step, Step::EnterAndErase);
    EXPECT_NE(result.where_left.find("nothing was erased"), std::string::npos) << result.where_left;
    // Not even the question about the board's mode may be sent. Connecting and loading the image
    // in start() send no request either, or this count would not be zero.
    EXPECT_EQ(b.board.device().request_count(), 0u);
}

// A stop that comes while a step is being retried: the words come from
// that step. Once the finish is through the board holds the whole image,
// and only wants a power cycle (or a check of its ID block).
struct CancelInRetryCase {
    const char* name;
    dev::Fault fault;  // makes the step's first try fail
    Step step;
    // A piece of the expected text, searched for within where_left, not the whole of it.
    const char* where_left;
    // Compared with the simulated device's own state, not with what the job reports about it.
    bool finished;  // the board reports its update finished
};

void PrintTo(const CancelInRetryCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateJobCancelInRetry : public testing::TestWithParam<CancelInRetryCase> {};

TEST_P(UpdateJobCancelInRetry, SaysWhereThatStepLeftTheBoard) {
    const CancelInRetryCase& c = GetParam();
    JobBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(update_mode({c.fault})));
    CancelToken cancel;
    // The retry event comes after the first try has failed and before the next one, so the stop
    // falls inside the step under test.
    b.events.after = [&](const UpdateEvent& e) {
        if (e.kind == Kind::Retry) cancel.cancel();
    };
    UpdateOptions options;
    // With two retries allowed, tries are still left when the token is set. The job therefore ends
    // as cancelled and not as failed with its tries used up.
    options.retries = 2;
    const UpdateResult result = b.run(options, &cancel);
    ASSERT_EQ(result.outcome, Outcome::Cancelled);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->cause, Cause::Cancelled);
    EXPECT_EQ(result.error->step, c.step) << step_name(result.error->step);
    EXPECT_NE(result.where_left.find(c.where_left), std::string::npos) << result.where_left;
    EXPECT_EQ(b.board.device().finished(), c.finished);
    // Once the board has finished, the text must not mention an erase: the flash holds the full
    // image, and such words would send the user to repeat an update that is done.
    if (c.finished) {
        EXPECT_TRUE(flash_holds(b.board.device(), b.image));
        EXPECT_EQ(result.where_left.find("erased"), std::string::npos) << result.where_left;
    }
}

// IdBlockCheck silences read number kBlocks + 1 = 4: three reads verify the blocks and the fourth
// fetches the ID block. The first three cases stop before the finish has been carried out, the
// last two after it, which is why finished changes from false to true between them.
INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateJobCancelInRetry,
    testing::Values(
        CancelInRetryCase{"Erase", fault(dev::FaultKind::Silent, cmd::kControl, cmd::kEraseFlash), Step::EnterAndErase,
                          "flash erased or partly written", false},
        CancelInRetryCase{"Program", kSecondWrite, Step::Program, "flash erased or partly written", false},
        CancelInRetryCase{"Finish", fault(dev::FaultKind::Silent, cmd::kControl, cmd::kFinishUpdate), Step::Finish,
                          "the update is not finished", false},
        CancelInRetryCase{"IdBlockCheck",
                          fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kReadMemory, JobBoard::kBlocks + 1),
                          Step::VerifyId, "its ID block was not confirmed", true},
        CancelInRetryCase{"Restart", fault(dev::FaultKind::Silent, cmd::kControl, cmd::kReboot), Step::Reboot,
                          "the image is written, the update finished and its ID block checked, but the board was "
                          "not restarted: power-cycle it",
                          true}),
    [](const testing::TestParamInfo<CancelInRetryCase>& info) { return std::string(info.param.name); });

// The token is set on another thread (here the device's, as it takes the
// first write): the job stops between two blocks.
TEST(UpdateJob, ACancelFromAnotherThreadStopsBetweenBlocks) {
    JobBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start());
    CancelToken cancel;
    // Called on the device's thread while the job waits on its own. The filter lets connection
    // checks and the erase pass, so the token is set no earlier than the first write.
    b.board.device().on_request([&](const dev::Request& r) {
        if (r.valid && r.group == cmd::kControl && r.command == cmd::kWriteMemory) cancel.cancel();
    });
    const UpdateResult result = b.run({}, &cancel);
    ASSERT_EQ(result.outcome, Outcome::Cancelled);
    // How many writes get through depends on how the two threads interleave, so the test asks only
    // for fewer than all three blocks rather than an exact number.
    EXPECT_LT(b.count_of(cmd::kControl, cmd::kWriteMemory), JobBoard::kBlocks);
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kFinishUpdate), 0u);
}

// ---------------------------------------------------------------------------
// Around the sequencer.

TEST(UpdateJob, ARetryResendsTheBlockAndSaysWhy) {
    JobBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(update_mode({kSecondWrite})));
    UpdateOptions options;
    options.retries = 1;
    const UpdateResult result = b.run(options);
    ASSERT_EQ(result.outcome, Outcome::Passed);
    EXPECT_EQ(result.retries_used, 1);
    EXPECT_EQ(b.events.of(Kind::Retry), std::vector<std::string>{"retry program 1/1 timeout"});
    // 3 + 1 + 1 = 5 writes: the three blocks, the second one again, and the ID block. A job that
    // started over from the first block would send more.
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kWriteMemory), JobBoard::kBlocks + 1 + 1);
    EXPECT_TRUE(b.board.flash_holds(b.image));
}

TEST(UpdateJob, SkipBlankLeavesBlankBlocksUnwrittenAndCountsThem) {
    JobBoard b;
    // Blanks bytes 1024 to 2047 of the application, which is block 2 of 3. It has to happen before
    // start(), which loads the image into the session.
    std::fill_n(b.image.begin() + kApp + 1024, 1024, 0xFF);
    ASSERT_NO_FATAL_FAILURE(b.start());
    UpdateOptions options;
    options.skip_blank = true;
    const UpdateResult result = b.run(options);
    ASSERT_EQ(result.outcome, Outcome::Passed);
    EXPECT_EQ(result.blocks_skipped, 1u);
    // 3 - 1 + 1 = 3 writes: blocks 1 and 3, and the ID block.
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kWriteMemory), JobBoard::kBlocks - 1 + 1);
    EXPECT_EQ(b.count_of(cmd::kQuery, cmd::kReadMemory), JobBoard::kBlocks + 1) << "every block is read back";
    // The skipped block still matches, because the erase leaves 0xFF there and that is what the
    // image holds.
    EXPECT_TRUE(b.board.flash_holds(b.image));
}

// A board that holds another image, for the backup and skip-if-same.
TEST(UpdateJob, ABackupHoldsWhatTheBoardHeldBeforeTheErase) {
    JobBoard b;
    // The same size as the new image but with another ID and other contents, so a backup taken
    // after the erase or after programming could not match it.
    const Bytes old = make_image(b.image.size(), "KR442OLD", 3);
    ASSERT_NO_FATAL_FAILURE(b.start(holding(old)));
    TempDir dir;
    UpdateOptions options;
    options.backup = (dir.path() / "before.bin").string();
    const UpdateResult result = b.run(options);
    ASSERT_EQ(result.outcome, Outcome::Passed);
    EXPECT_EQ(result.backup_file, options.backup);
    IdBlock id{};
    // The expected ID is cut from the old image at offset 0xFFE0, where the ID block lies, and not
    // from the file under test.
    std::copy_n(old.begin() + 0xFFE0, id.size(), id.begin());
    // The backup is not a plain copy of the flash: it is laid out as an image file, from the ID
    // block and the application part that starts at kApp.
    EXPECT_EQ(file_bytes(*options.backup), image_layout(id, Bytes(old.begin() + kApp, old.end())));
    const auto& lines = b.events.lines;
    ASSERT_GE(lines.size(), 2u);
    // The very first event belongs to the backup, ahead of the progress lines that open an update,
    // so the reading comes before the erase. The total of 3072 covers the three application blocks
    // and leaves the ID block out.
    EXPECT_EQ(lines[0], "+read_before 3072");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "read_before 3072/3072 100%"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "-read_before ok"), lines.end());
    const auto notes = b.events.of(Kind::Note);
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
        return n.find("backup of the board (ID \"KR442OLD\"") != std::string::npos;
    }));
    // Taking the backup must not replace the update: the new image is on the board afterwards.
    EXPECT_TRUE(b.board.flash_holds(b.image));
}

// A board never written before: its backup's note says its ID block is
// erased rather than quoting eight 0xFF bytes as an ID.
TEST(UpdateJob, ABackupOfAnErasedBoardSaysItsIdBlockIsErased) {
    JobBoard b;
    // A flash full of 0xFF is what an erased board looks like, its ID block included.
    ASSERT_NO_FATAL_FAILURE(b.start(holding(Bytes(b.image.size(), 0xFF))));
    TempDir dir;
    UpdateOptions options;
    options.backup = (dir.path() / "before.bin").string();
    const UpdateResult result = b.run(options);
    ASSERT_EQ(result.outcome, Outcome::Passed);
    const auto notes = b.events.of(Kind::Note);
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
        return n.find("backup of the board (ID block erased, ") != std::string::npos;
    })) << (notes.empty() ? std::string("no note") : notes.front());
}

struct BeforeFailureCase {
    const char* name;
    std::vector<dev::Fault> faults;
    // Joined to a fresh temporary directory. "missing/before.bin" points into a subdirectory that
    // nobody creates, so opening the file fails.
    const char* backup;  // in the test's directory
    Step step;
    Cause cause;
};

void PrintTo(const BeforeFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateJobBeforeErase : public testing::TestWithParam<BeforeFailureCase> {};

// The backup is there to make the erase reversible, so trouble while taking it has to stop the job
// before the erase. The test checks that from three sides: no erase request, the old contents
// still in flash, and no backup file left behind that could be mistaken for a good one.
TEST_P(UpdateJobBeforeErase, AFailureErasesNothing) {
    const BeforeFailureCase& c = GetParam();
    JobBoard b;
    const Bytes old = make_image(b.image.size(), "KR442OLD", 3);
    ASSERT_NO_FATAL_FAILURE(b.start(holding(old, true, c.faults)));
    TempDir dir;
    UpdateOptions options;
    options.backup = (dir.path() / c.backup).string();
    const UpdateResult result = b.run(options);
    ASSERT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.error->step, c.step) << step_name(result.error->step);
    EXPECT_EQ(result.error->cause, c.cause) << result.error->message;
    EXPECT_NE(result.where_left.find("nothing was erased"), std::string::npos);
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kEraseFlash), 0u);
    EXPECT_TRUE(b.board.flash_holds(old));
    EXPECT_FALSE(std::filesystem::exists(*options.backup));
}

// The refused unlock is reported under EnterAndUnlock here, while the same refusal without a
// backup belongs to EnterAndErase: with a backup the board is unlocked for reading first, in a
// step of its own.
INSTANTIATE_TEST_SUITE_P(
    Backups, UpdateJobBeforeErase,
    testing::Values(BeforeFailureCase{"IdBlockUnanswered",
                                      {fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kReadMemory, 1, 0)},
                                      "before.bin",
                                      Step::ReadBefore,
                                      Cause::Timeout},
                    BeforeFailureCase{"UnlockRefused",
                                      {reply(cmd::kControl, cmd::kUnlock, {0x02})},
                                      "before.bin",
                                      Step::EnterAndUnlock,
                                      Cause::Refused},
                    BeforeFailureCase{"FileCannotBeWritten", {}, "missing/before.bin", Step::Output, Cause::File}),
    [](const testing::TestParamInfo<BeforeFailureCase>& info) { return std::string(info.param.name); });

struct SkipIfSameCase {
    const char* name;
    // Whether the flash holds the job's own image before the run, or another one of the same size.
    bool same;
    bool finished;
    Outcome outcome;
};

void PrintTo(const SkipIfSameCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateJobSkipIfSame : public testing::TestWithParam<SkipIfSameCase> {};

// Whatever the starting point, the board must end up finished, holding the image and restarted
// once. The cases differ in whether an erase was needed to get there.
TEST_P(UpdateJobSkipIfSame, LeavesAloneOnlyAFinishedBoardThatHoldsTheImage) {
    const SkipIfSameCase& c = GetParam();
    JobBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(holding(c.same ? b.image : make_image(b.image.size(), "KR442OLD"), c.finished)));
    UpdateOptions options;
    options.skip_if_same = true;
    const UpdateResult result = b.run(options);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kEraseFlash), c.outcome == Outcome::UpToDate ? 0u : 1u);
    // An up-to-date board is restarted too, since it was found in update mode and would otherwise
    // be left there.
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kReboot), 1u);
    EXPECT_TRUE(b.board.flash_holds(b.image));
    EXPECT_TRUE(b.board.device().finished());
}

// SameButNotFinished is the case that keeps the rule honest: the contents match, yet the board
// does not count its update as finished, so comparing the flash alone is not enough and the full
// update runs.
INSTANTIATE_TEST_SUITE_P(Boards, UpdateJobSkipIfSame,
                         testing::Values(SkipIfSameCase{"Same", true, true, Outcome::UpToDate},
                                         SkipIfSameCase{"SameButNotFinished", true, false, Outcome::Passed},
                                         SkipIfSameCase{"Another", false, true, Outcome::Passed}),
                         [](const testing::TestParamInfo<SkipIfSameCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(UpdateJob, AskedForTheBoardItTellsWhatItIsWithTheStatusTheFinishRead) {
    JobBoard b;
    // The board starts out finished, with status 1, and then acknowledges the new finish without
    // carrying it out. The status read afterwards is 0, so the two values can be told apart.
    ASSERT_NO_FATAL_FAILURE(b.start(holding(make_image(b.image.size(), "KR442OLD"), true,
                                            {not_carried_out(reply(cmd::kControl, cmd::kFinishUpdate, {0x01}))})));
    UpdateOptions options;
    options.ask_device_info = true;
    const UpdateResult result = b.run(options);
    ASSERT_EQ(result.outcome, Outcome::Failed);
    // What the board is gets reported even though the update failed.
    ASSERT_TRUE(result.device);
    EXPECT_EQ(result.device->serial(), "SN-0000-0001");
    EXPECT_EQ(result.device->finish_status, 0) << "not the 1 the board said before the update";
    EXPECT_EQ(result.finish_status, 0);
}

TEST(UpdateJob, ASessionThatIsNotConnectedIsRefused) {
    MemoryBoard board;
    // The board was never connected. The job has to report this through its result, as a usage
    // error in the connect step.
    const UpdateResult result = UpdateJob(board.session(), {}).run();
    ASSERT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.error->step, Step::Connect);
    EXPECT_EQ(result.error->cause, Cause::Usage);
}

// One job per session, sessions on threads of their own at once: nothing is
// shared between them.
TEST(UpdateJob, BoardsUpdateOnThreadsOfTheirOwnAtOnce) {
    constexpr int kBoards = 4;
    // Held by pointer, so a board stays at the same address while the vector grows.
    std::vector<std::unique_ptr<JobBoard>> boards;
    for (int i = 0; i < kBoards; ++i) {
        boards.push_back(std::make_unique<JobBoard>());
        // Replaced before start(), which loads it. The IDs run from KR442T00 to KR442T03 and the
        // contents differ too, so data that strayed from one session to another would show up in
        // the flash check.
        boards.back()->image = make_image(kApp + JobBoard::kBlocks * 1024, "KR442T0" + std::to_string(i), i + 1);
        ASSERT_NO_FATAL_FAILURE(boards.back()->start());
    }
    // Sized before the threads start: each one writes its own element, and nothing may reallocate
    // the vector meanwhile.
    std::vector<UpdateResult> results(kBoards);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it. The vectors are
    // captured by reference and outlive the threads, which are joined below.
    for (int i = 0; i < kBoards; ++i) threads.emplace_back([&, i] { results[i] = boards[i]->run(); });
    // The results may be read only after this: the join is what makes the writes of the other
    // threads visible here.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kBoards; ++i) {
        EXPECT_EQ(results[i].outcome, Outcome::Passed) << "board " << i;
        EXPECT_TRUE(boards[i]->board.flash_holds(boards[i]->image)) << "board " << i;
    }
}

}  // namespace
}  // namespace krm::test

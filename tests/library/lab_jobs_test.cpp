// The lab's jobs (a board's info, a read of its flash, a verify against an
// image) in this process, on a simulated board over an in-memory line with
// short time-outs: the verdicts, the step and cause of each way a board or
// a file fails them, a file that appears only whole, cancelling, and a
// restart that goes unacknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "krm4420/lab_jobs.h"
#include "update_job_support.h"

namespace krm::test {
namespace {

using Kind = UpdateEvent::Kind;

// InfoWithId is not a job class of its own: LabBoard::run() makes it an InfoJob with with_id set,
// which adds the unlock, the read of the ID block and the restart.
enum class Job { Info, InfoWithId, Read, Verify };

// Names the job in SCOPED_TRACE, so a failure inside a loop over jobs tells which one it was. The
// return after the switch serves a value outside the enumerators.
const char* job_name(Job job) {
    switch (job) {
        case Job::Info:
            return "info";
        case Job::InfoWithId:
            return "info with the ID block";
        case Job::Read:
            return "read";
        case Job::Verify:
            return "verify";
    }
    return "?";
}

// Counts the direct entries of the directory, whatever their names, so a leftover temporary file
// shows up without the test knowing what it is called.
std::size_t entries_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// The image must reach at least to the end of the block at 0xFFE0, since copy_n does not check the
// source's length.
IdBlock id_block_of(const Bytes& image) {
    IdBlock id{};
    std::copy_n(image.begin() + 0xFFE0, id.size(), id.begin());
    return id;
}

// A board with a session connected to it, and the lab's jobs run on it; a
// read goes into a file of the test's own directory.
class LabBoard {
public:
    // A fatal failure here returns from start() only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE again, or the test would go on with a board that is not connected.
    void start(dev::Options options = update_mode()) { ASSERT_NO_FATAL_FAILURE(board.connect(std::move(options))); }

    // Builds a fresh job on the board's session for each call and logs its events in this fixture.
    // Options are taken by value, so the changes made below stay inside the call. A null cancel
    // means the job cannot be cancelled.
    LabResult run(Job job, LabOptions options = {}, const CancelToken* cancel = nullptr) {
        switch (job) {
            case Job::Info:
                return InfoJob(board.session(), options, &events, cancel).run();
            case Job::InfoWithId:
                options.with_id = true;
                return InfoJob(board.session(), options, &events, cancel).run();
            case Job::Read:
                // A length of 0 stands for the whole application of the test image, 3 * 1024 =
                // 3072 bytes. A test that wants another length sets it in its options.
                if (options.length == 0) options.length = kBlocks * 1024;
                return ReadJob(board.session(), options, &events, cancel).run_into_file(out());
            case Job::Verify:
                // A verify compares with the fixture's image member, not with what start() put on
                // the board, so a test can make the two differ.
                return VerifyJob(board.session(), Image::from_raw(image), options, &events, cancel).run();
        }
        return {};
    }

    std::string out() const { return (dir.path() / "board.bin").string(); }
    // Counts what the simulated device recorded as received, so it shows what the job really sent
    // and not what it reported.
    std::size_t count_of(std::uint8_t group, std::uint8_t command) const {
        return requests_of(board.device(), group, command).size();
    }
    // Nothing that changes the flash was asked of the board.
    bool flash_untouched() const {
        return count_of(cmd::kControl, cmd::kEraseFlash) == 0 && count_of(cmd::kControl, cmd::kWriteMemory) == 0 &&
               count_of(cmd::kControl, cmd::kFinishUpdate) == 0;
    }

    static constexpr std::uint32_t kBlocks = 3;
    // Three full blocks, so that a test can change or fail a middle piece and still have one
    // before and one after it.
    Bytes image = make_image(kApp + kBlocks * 1024);
    MemoryBoard board;
    EventLog events;
    TempDir dir;
};

// ---------------------------------------------------------------------------
// What a verify comes to, by what the board holds and says of its update.

enum class Holds { TheImage, AnotherId, ByteChangedInSecondBlock, Nothing };

// Gives the bytes the board is started with, derived from the image the verify will compare
// against, so that each case differs from it in one known way.
Bytes content_of(Holds holds, const Bytes& image) {
    switch (holds) {
        case Holds::TheImage:
            return image;
        case Holds::AnotherId:
            return make_image(image.size(), "KR442OLD");  // the same application bytes
        case Holds::ByteChangedInSecondBlock: {
            Bytes changed = image;
            // Flipping one bit is certain to change the byte. The offset is 5 bytes into the
            // second 1024-byte block, hence the address 0x08010000 + 0x400 + 5 = 0x08010405 in the
            // table.
            changed[kApp + 1024 + 5] ^= 0x01;
            return changed;
        }
        case Holds::Nothing:
            return {};
    }
    return {};
}

// One board and what verifying it must give. An empty finish_status means the board did not answer
// the question, which is not the same as the answer 0. An empty first_difference means the
// application bytes are equal, even if the ID is not.
struct VerdictCase {
    const char* name;
    Holds holds;
    bool finished;
    std::vector<dev::Fault> faults;
    Verdict verdict;
    Cause cause;  // None: no error
    std::optional<std::uint8_t> finish_status;
    bool id_equal;
    std::uint32_t differing_blocks;
    std::optional<std::uint32_t> first_difference;
};

void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyVerdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(VerifyVerdict, ComesFromTheBytesAndTheFinishStatus) {
    const VerdictCase& c = GetParam();
    LabBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(holding(content_of(c.holds, b.image), c.finished, c.faults)));
    const LabResult result = b.run(Job::Verify);
    // A verify that ran to its end has not failed, even with a bad verdict: failed() stays false
    // while error may be set with Step::Compare. Code that looks at failed() alone would miss a
    // board that differs.
    EXPECT_FALSE(result.failed()) << (result.error ? result.error->message : "");
    EXPECT_EQ(result.verdict, c.verdict);
    ASSERT_TRUE(result.comparison);
    EXPECT_EQ(result.comparison->id_equal, c.id_equal);
    EXPECT_EQ(result.comparison->differing_blocks, c.differing_blocks);
    EXPECT_EQ(result.comparison->first_difference, c.first_difference);
    EXPECT_EQ(result.finish_status, c.finish_status);
    // Only application bytes count, 3072 here. A difference does not cut the read short, as the
    // count is the same for every verdict.
    EXPECT_EQ(result.bytes_read, b.image.size() - kApp);
    if (c.cause == Cause::None) {
        EXPECT_FALSE(result.error);
    } else {
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->step, Step::Compare);
        EXPECT_EQ(result.error->cause, c.cause) << cause_name(result.error->cause);
        if (c.cause == Cause::Differs) {
            // For another ID with equal application bytes the expected address is empty, so the
            // error must not name one.
            EXPECT_EQ(result.error->address, c.first_difference);
        }
        if (c.cause == Cause::Device) {
            // The status is 0 when the board says the update is not finished and empty when it
            // gave no answer; both come out as Cause::Device.
            EXPECT_EQ(result.error->status, c.finish_status) << "the finish status read, if any";
        }
    }
    // The board is restarted whatever the verdict, so a board that differs is not left in its
    // loader.
    EXPECT_TRUE(result.restart_acknowledged());
    EXPECT_TRUE(b.flash_untouched());
}

// Only the question about the finish status goes unanswered. The job must carry on and call the
// update unfinished, not fail with a time-out.
const dev::Fault kFinishStatusUnanswered = fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kGetFinishStatus, 1, 0);

// A difference outranks an unfinished update: the erased board also answers 0, yet its verdict is
// Differs. All three of its blocks differ, the first at 0x08010000. With AnotherId no block
// differs, so the ID alone is enough to make the verdict Differs.
INSTANTIATE_TEST_SUITE_P(
    Boards, VerifyVerdict,
    testing::Values(
        VerdictCase{"Equal", Holds::TheImage, true, {}, Verdict::Equal, Cause::None, 1, true, 0, {}},
        VerdictCase{
            "EqualButNotFinished", Holds::TheImage, false, {}, Verdict::Unfinished, Cause::Device, 0, true, 0, {}},
        VerdictCase{"EqualFinishStatusUnanswered",
                    Holds::TheImage,
                    true,
                    {kFinishStatusUnanswered},
                    Verdict::Unfinished,
                    Cause::Device,
                    {},
                    true,
                    0,
                    {}},
        VerdictCase{"AnotherId", Holds::AnotherId, true, {}, Verdict::Differs, Cause::Differs, 1, false, 0, {}},
        VerdictCase{"ByteChangedInSecondBlock",
                    Holds::ByteChangedInSecondBlock,
                    true,
                    {},
                    Verdict::Differs,
                    Cause::Differs,
                    1,
                    true,
                    1,
                    0x08010405},
        VerdictCase{"Erased", Holds::Nothing, false, {}, Verdict::Differs, Cause::Differs, 0, false, 3, 0x08010000}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

TEST(VerifyJob, TellsItsStepsAndTheBytesReadInOrder) {
    // The log marks a step's start with + and its end with -. The percentage is rounded down,
    // 2048/3072 giving 66. Reading the ID block adds nothing to the total and has no line of its
    // own, and the comparison is not reported as a step.
    LabBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(holding(b.image)));
    const LabResult result = b.run(Job::Verify);
    ASSERT_EQ(result.verdict, Verdict::Equal);
    const std::vector<std::string> expected{"+enter_and_unlock",  "-enter_and_unlock ok",
                                            "+read 3072",         "read 1024/3072 33%",
                                            "read 2048/3072 66%", "read 3072/3072 100%",
                                            "-read ok",           "+finish_status",
                                            "-finish_status ok",  "+reboot",
                                            "-reboot ok"};
    EXPECT_EQ(b.events.lines, expected);
    std::vector<Step> timed;
    for (const auto& [step, seconds] : result.steps) timed.push_back(step);
    // The timed steps must match the reported ones in number and order, so a step added to the job
    // has to be added to both lists.
    EXPECT_EQ(timed, (std::vector<Step>{Step::EnterAndUnlock, Step::Read, Step::FinishStatus, Step::Reboot}));
}

// ---------------------------------------------------------------------------
// Each way a board fails a job: the step, the cause the command layer saw,
// and nothing after it (no restart, no file, nothing written).

struct LabFailureCase {
    // One way for a job to fail. The last two members have defaults, so a case can leave them out,
    // but the two are then treated differently: a missing status must be missing in the error too,
    // while a missing address is not checked.
    const char* name;
    Job job;
    std::vector<dev::Fault> faults;
    Step step;
    Cause cause;
    std::optional<std::uint8_t> status = {};
    std::optional<std::uint32_t> address = {};
};

void PrintTo(const LabFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class LabJobFailure : public testing::TestWithParam<LabFailureCase> {};

TEST_P(LabJobFailure, NamesTheStepAndTheCauseAndGoesNoFurther) {
    const LabFailureCase& c = GetParam();
    LabBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(holding(b.image, true, c.faults)));
    const LabResult result = b.run(c.job);
    // Fatal, because the next line dereferences the error.
    ASSERT_TRUE(result.failed());
    const Error& e = *result.error;
    EXPECT_EQ(e.step, c.step) << step_name(e.step);
    EXPECT_EQ(e.cause, c.cause) << cause_name(e.cause) << ": " << e.message;
    EXPECT_EQ(e.status, c.status);
    if (c.address) {
        EXPECT_EQ(e.address, c.address) << (e.address ? hex32(*e.address) : "none");
    }
    EXPECT_FALSE(e.message.empty());
    // A lost port must carry the system's own error text; for the other causes nothing is asked of
    // that field.
    if (c.cause == Cause::Line) {
        EXPECT_FALSE(e.os_error.empty());
    }
    // A verify that could not read the board gives no verdict at all, so a failure cannot be taken
    // for a board that differs.
    EXPECT_EQ(result.verdict, Verdict::None);
    EXPECT_FALSE(result.restart_made);
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kReboot), 0u) << "nothing follows a failed step";
    EXPECT_TRUE(b.flash_untouched());
    EXPECT_EQ(entries_in(b.dir.path()), 0u) << "no file of a failed read, not even a temporary one";
}

// Both an info and a read ask for the mode first, so the same fault shows up as Step::Info in one
// and as Step::EnterAndUnlock in the other.
const dev::Fault kSilentBoard = fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kGetMode, 1, 0);
// The board does answer here, with status 0x02, so the cause is Refused and not Timeout, and the
// status must reach the error.
const dev::Fault kUnlockRefused = reply(cmd::kControl, cmd::kUnlock, {0x02});

// The number after kReadMemory picks which such request is hit: 1 is the ID block at 0x0800FFE0, 2
// the first piece at 0x08010000, 3 the second at 0x08010400. In the last case the four bytes of
// the reply are the address 0x08010000, low byte first, with no data after it; that must be an
// error of the device and not a piece of zero length.
INSTANTIATE_TEST_SUITE_P(
    Boards, LabJobFailure,
    testing::Values(
        LabFailureCase{"InfoOfASilentBoard", Job::Info, {kSilentBoard}, Step::Info, Cause::Timeout},
        LabFailureCase{
            "InfoWithIdUnlockRefused", Job::InfoWithId, {kUnlockRefused}, Step::EnterAndUnlock, Cause::Refused, 0x02},
        LabFailureCase{"ReadOfASilentBoard", Job::Read, {kSilentBoard}, Step::EnterAndUnlock, Cause::Timeout},
        LabFailureCase{"ReadIdBlockUnanswered",
                       Job::Read,
                       {fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kReadMemory, 1)},
                       Step::Read,
                       Cause::Timeout,
                       {},
                       0x0800FFE0},
        LabFailureCase{"ReadSecondPieceUnanswered",
                       Job::Read,
                       {fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kReadMemory, 3)},
                       Step::Read,
                       Cause::Timeout,
                       {},
                       0x08010400},
        LabFailureCase{"ReadPortGone",
                       Job::Read,
                       {fault(dev::FaultKind::DropLine, cmd::kQuery, cmd::kReadMemory, 2)},
                       Step::Read,
                       Cause::Line,
                       {},
                       0x08010000},
        LabFailureCase{
            "VerifyUnlockRefused", Job::Verify, {kUnlockRefused}, Step::EnterAndUnlock, Cause::Refused, 0x02},
        LabFailureCase{"VerifyReadAnswerCarriesNothing",
                       Job::Verify,
                       {reply(cmd::kQuery, cmd::kReadMemory, {0x00, 0x00, 0x01, 0x08}, 2)},
                       Step::Read,
                       Cause::Device,
                       {},
                       0x08010000}),
    [](const testing::TestParamInfo<LabFailureCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A read into a file: the file appears whole or not at all.

TEST(ReadJob, TheFileHoldsTheBoardInTheLayoutOfAnImageAndNothingBeside) {
    LabBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(holding(b.image)));
    LabOptions options;
    // Less than the 3072 bytes on the board, so the test also shows that the read stops at the
    // length asked for.
    options.length = 2048;
    const LabResult result = b.run(Job::Read, options);
    ASSERT_FALSE(result.error) << result.error->message;
    EXPECT_EQ(result.bytes_read, 2048u);
    ASSERT_TRUE(result.id_block);
    EXPECT_EQ(*result.id_block, id_block_of(b.image));
    // The file is laid out like an image, with the ID block at its own offset and the application
    // after the loader area, not as a bare dump of 2048 bytes.
    EXPECT_EQ(file_bytes(b.out()),
              image_layout(id_block_of(b.image), Bytes(b.image.begin() + kApp, b.image.begin() + kApp + 2048)));
    EXPECT_EQ(entries_in(b.dir.path()), 1u);
    EXPECT_TRUE(result.restart_acknowledged());
    EXPECT_EQ(b.events.lines.front(), "+enter_and_unlock");
    EXPECT_NE(std::find(b.events.lines.begin(), b.events.lines.end(), "+read 2048"), b.events.lines.end());
    EXPECT_EQ(b.events.lines.back(), "-reboot ok");
}

TEST(ReadJob, WithoutRebootTheBoardIsLeftInUpdateMode) {
    LabBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(holding(b.image)));
    LabOptions options;
    // The restart is skipped by request here, so restart_made is false without any error. Look at
    // error as well to tell this from a job that stopped early.
    options.reboot = false;
    const LabResult result = b.run(Job::Read, options);
    ASSERT_FALSE(result.error) << result.error->message;
    EXPECT_FALSE(result.restart_made);
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kReboot), 0u);
}

TEST(ReadJob, AFailedReadLeavesTheFileAtThePathAsItWas) {
    LabBoard b;
    // The third read request is the second application piece, so the job fails when it already has
    // data in hand, not before it has begun.
    ASSERT_NO_FATAL_FAILURE(
        b.start(holding(b.image, true, {fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kReadMemory, 3)})));
    const Bytes before{'o', 'l', 'd'};
    // The old file has the very name that run() reads into, so a job that opened the target
    // directly would have emptied it by now.
    b.dir.write("board.bin", before);
    const LabResult result = b.run(Job::Read);
    ASSERT_TRUE(result.failed());
    EXPECT_EQ(file_bytes(b.out()), before);
    // The old file is the only entry: the unfinished one must be gone as well.
    EXPECT_EQ(entries_in(b.dir.path()), 1u);
}

TEST(ReadJob, AFileThatCannotBeWrittenFailsInOutputAndLeavesNothing) {
    LabBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(holding(b.image)));
    const std::string path = (b.dir.path() / "missing" / "board.bin").string();
    // Calls the job directly because LabBoard::run() writes to out(), whose directory exists. The
    // third option is the length, 1024 bytes.
    const LabResult result =
        ReadJob(b.board.session(), LabOptions{0, false, 1024, true}, &b.events).run_into_file(path);
    ASSERT_TRUE(result.failed());
    EXPECT_EQ(result.error->step, Step::Output);
    EXPECT_EQ(result.error->cause, Cause::File) << cause_name(result.error->cause);
    EXPECT_FALSE(result.error->os_error.empty());
    EXPECT_NE(result.error->message.find("missing"), std::string::npos) << result.error->message;
    EXPECT_FALSE(result.restart_made);
    EXPECT_EQ(entries_in(b.dir.path()), 0u);
    // The output has to be opened before the first request goes out. If the board were unlocked
    // first, a bad path would leave it waiting in its loader.
    EXPECT_EQ(b.board.device().request_count(), 0u) << "the board was touched, and is left in its loader";
}

TEST(ReadJob, IntoASinkThePiecesComeInTheLayoutOfAnImageAndASinkErrorStopsIt) {
    LabBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(holding(b.image)));
    Bytes taken;
    int pieces = 0;
    const ByteSink sink = [&](std::span<const std::uint8_t> piece) -> std::optional<Error> {
        // The first two calls are accepted and the third is refused before its bytes are kept, so
        // taken holds exactly what the sink agreed to.
        if (++pieces == 3) return make_error(Step::Output, Cause::File, "the sink is full");
        taken.insert(taken.end(), piece.begin(), piece.end());
        return std::nullopt;
    };
    const LabResult result = ReadJob(b.board.session(), LabOptions{0, false, 3072, true}, &b.events).run_into(sink);
    ASSERT_TRUE(result.failed());
    // The sink's own error comes back as the job's error, with its message unchanged.
    EXPECT_EQ(result.error->message, "the sink is full");
    // The two accepted calls together make up the area before the application, with the ID block
    // in it, and the first 1024 application bytes.
    EXPECT_EQ(taken, image_layout(id_block_of(b.image), Bytes(b.image.begin() + kApp, b.image.begin() + kApp + 1024)));
    // The second piece was read from the board but refused by the sink, so it does not count:
    // three read requests, yet 1024 bytes and not 2048.
    EXPECT_EQ(result.bytes_read, 1024u) << "what the sink took";
    EXPECT_EQ(b.count_of(cmd::kQuery, cmd::kReadMemory), 3u) << "the ID block and two pieces, no more";
    EXPECT_FALSE(result.restart_made);
}

// ---------------------------------------------------------------------------
// Cancelling, and what every job shares.

TEST(LabJobs, ACancelBeforeTheStartTouchesNothing) {
    for (const Job job : {Job::Info, Job::InfoWithId, Job::Read, Job::Verify}) {
        SCOPED_TRACE(job_name(job));
        LabBoard b;
        ASSERT_NO_FATAL_FAILURE(b.start(holding(b.image)));
        CancelToken cancel;
        // The token is set before the job exists, so the check has to come ahead of the first
        // request and the first event. An event for a step that did not start would fail the test.
        cancel.cancel();
        const LabResult result = b.run(job, {}, &cancel);
        ASSERT_TRUE(result.failed());
        EXPECT_EQ(result.error->cause, Cause::Cancelled);
        EXPECT_EQ(b.board.device().request_count(), 0u);
        EXPECT_TRUE(b.events.lines.empty());
    }
}

TEST(ReadJob, ACancelBetweenPiecesStopsBeforeTheNextAndKeepsNoFile) {
    LabBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(holding(b.image)));
    CancelToken cancel;
    // The hook runs inside the job, on the progress event of the first piece. The cancel therefore
    // falls at the same point on each run, with no thread or timing involved.
    b.events.after = [&](const UpdateEvent& e) {
        if (e.kind == Kind::Progress && e.step == Step::Read && e.done == 1024) cancel.cancel();
    };
    const LabResult result = b.run(Job::Read, {}, &cancel);
    ASSERT_TRUE(result.failed());
    EXPECT_EQ(result.error->cause, Cause::Cancelled);
    EXPECT_EQ(result.error->step, Step::Read);
    // The address is that of the piece that would have come next, 0x08010000 + 1024, and not of
    // the last one read.
    EXPECT_EQ(result.error->address, 0x08010400u);
    EXPECT_EQ(b.count_of(cmd::kQuery, cmd::kReadMemory), 2u) << "the ID block and one piece";
    // A cancelled step is closed like a failed one, so each + line still has its - line.
    EXPECT_EQ(b.events.lines.back(), "-read failed");
    EXPECT_FALSE(result.restart_made);
    EXPECT_EQ(entries_in(b.dir.path()), 0u);
}

// What was read stands; the operator is to power-cycle the board.
TEST(LabJobs, ARestartThatGoesUnacknowledgedDoesNotFailTheJob) {
    // Plain Info is left out because it makes no restart.
    for (const Job job : {Job::InfoWithId, Job::Read, Job::Verify}) {
        SCOPED_TRACE(job_name(job));
        LabBoard b;
        ASSERT_NO_FATAL_FAILURE(
            b.start(holding(b.image, true, {fault(dev::FaultKind::Silent, cmd::kControl, cmd::kReboot, 1, 0)})));
        const LabResult result = b.run(job);
        EXPECT_FALSE(result.error) << result.error->message;
        // restart_made tells that the restart was attempted, restart_acknowledged() that the board
        // confirmed it. Both are needed to tell this result from a job run with reboot off, where
        // neither is true.
        EXPECT_TRUE(result.restart_made);
        EXPECT_FALSE(result.restart_acknowledged());
        // The time-out goes into restart_error and leaves error empty, so code that looks only at
        // error takes the job as done. The event log does show the failed step.
        ASSERT_TRUE(result.restart_error);
        EXPECT_EQ(result.restart_error->step, Step::Reboot);
        EXPECT_EQ(result.restart_error->cause, Cause::Timeout);
        EXPECT_EQ(b.events.lines.back(), "-reboot failed");
    }
}

TEST(LabJobs, ASessionThatIsNotConnectedIsRefused) {
    for (const Job job : {Job::Info, Job::Read, Job::Verify}) {
        SCOPED_TRACE(job_name(job));
        LabBoard b;
        // start() is left out on purpose, so the session has no board. The job must report this as
        // wrong use, at Step::Connect, and not run into a time-out.
        const LabResult result = b.run(job);
        ASSERT_TRUE(result.failed());
        EXPECT_EQ(result.error->step, Step::Connect);
        EXPECT_EQ(result.error->cause, Cause::Usage);
    }
}

// ---------------------------------------------------------------------------
// Info.

TEST(InfoJob, TellsWhatTheBoardIsWithoutChangingItsMode) {
    LabBoard b;
    dev::Options options = holding(b.image);
    // Starts the board outside update mode, so a job that switched the mode in order to ask its
    // questions would be noticed.
    options.initial_mode = 0;
    ASSERT_NO_FATAL_FAILURE(b.start(options));
    const LabResult result = b.run(Job::Info);
    ASSERT_FALSE(result.error) << result.error->message;
    ASSERT_TRUE(result.device);
    EXPECT_EQ(result.device->mode, 0);
    EXPECT_EQ(result.device->serial(), "SN-0000-0001");
    EXPECT_EQ(result.device->text, "KRM4420 simulate") << "the loader's 16 bytes of its text";
    EXPECT_EQ(result.device->finish_status, 1);
    EXPECT_FALSE(result.id_block);
    EXPECT_FALSE(result.restart_made);
    EXPECT_EQ(b.events.lines, (std::vector<std::string>{"+info", "-info ok"}));
    // Checks each recorded request: one from another group, such as an unlock or a restart, would
    // mean that a plain info does more than ask.
    for (const auto& r : b.board.device().requests()) EXPECT_EQ(r.group, cmd::kQuery) << "questions only";
}

TEST(InfoJob, WithTheIdBlockItReadsItAndRestartsTheBoard) {
    LabBoard b;
    ASSERT_NO_FATAL_FAILURE(b.start(holding(b.image)));
    const LabResult result = b.run(Job::InfoWithId);
    ASSERT_FALSE(result.error) << result.error->message;
    ASSERT_TRUE(result.id_block);
    EXPECT_EQ(*result.id_block, id_block_of(b.image));
    // The ID block was read, but bytes_read counts application bytes only.
    EXPECT_EQ(result.bytes_read, 0u) << "no application bytes";
    EXPECT_TRUE(result.restart_acknowledged());
    // The questions come before the unlock, so the facts told are those of the board as it was
    // found. The read of the ID block falls within enter_and_unlock and has no event of its own.
    EXPECT_EQ(b.events.lines, (std::vector<std::string>{"+info", "-info ok", "+enter_and_unlock",
                                                        "-enter_and_unlock ok", "+reboot", "-reboot ok"}));
}

}  // namespace
}  // namespace krm::test

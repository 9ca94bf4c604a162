// No false success and no lost firmware: the updater's run of one board
// that answers late, twice, short or not at all, in this process on an
// in-memory line. What only the program shows (signals, closed streams, its
// own terminal as the port) stays in safety_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "update_bench.h"

namespace krm::test {
namespace {

namespace cmd = dev::cmd;
using cli::ExitCode;
using dev::FaultKind;
using namespace std::chrono_literals;

constexpr std::size_t kSafetyBlocks = 8;
constexpr std::size_t kSafetyImageSize = kApp + kSafetyBlocks * 1024;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Answers that come late or twice. The protocol matches answers to requests
// by command alone, so an answer to an earlier request can complete a later
// one; a run may then fail, but it must never end in success while the
// device does not hold the image.
//
// The loader's time-out shortened: a late answer comes after the answer
// time-out and inside the quiet period a retry waits for. Both margins are
// wider than the loader's (100 ms after 2 s, a quiet period of 500 ms) so
// that a loaded machine, or a sanitizer, cannot move the late answer to the
// wrong side of either: 200 ms after the time-out, 300 ms before the quiet
// period would end.
SessionTimings stale_timings() {
    SessionTimings t = short_session_timings();
    t.commands.answer = 600ms;
    t.retry_quiet = 500ms;
    return t;
}
constexpr std::uint32_t kLateMs = 600 + 200;

struct StaleCase {
    const char* name;
    std::vector<dev::Fault> faults;
    bool verify;
    std::uint32_t baud;
    // Some outcomes depend on a race the protocol cannot settle (how soon a
    // duplicate follows its original): then only "no false success" holds.
    bool must_succeed;
};

void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << c.name;
}

class StaleAnswers : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleAnswers, NeverEndInSuccessOnAWrongImage) {
    const StaleCase& c = GetParam();
    UpdateBench b(stale_timings(), make_image(kSafetyImageSize, "KR442T01", 21));
    dev::Options o = update_mode(c.faults);
    o.baud = c.baud;
    ASSERT_NO_FATAL_FAILURE(b.put_on(o));
    cli::RunOptions options;
    options.retries = 1;
    options.verify = c.verify;
    const RunOutcome r = b.run(options);

    if (c.must_succeed) {
        ASSERT_EQ(r.exit, ExitCode::Success) << describe(r);
    }
    if (r.exit == ExitCode::Success) {
        EXPECT_TRUE(b.board.flash_holds(b.image));
        EXPECT_TRUE(b.board.device().finished());
    } else {
        EXPECT_EQ(r.exit, ExitCode::Verify) << "only the read-back can catch a block the device never wrote\n"
                                            << describe(r);
    }
}

// The third WriteMemory is answered after its time-out, the fifth not at
// all: without letting the line fall quiet before the retry, the late
// answer completes the retry and every later status belongs to the request
// before it, so the silent one passes as written.
const dev::Fault kThirdWriteLate = with_param(fault(FaultKind::Late, cmd::kControl, cmd::kWriteMemory, 3), kLateMs);
const dev::Fault kFifthWriteSilent = fault(FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 5);
const dev::Fault kThirdWriteTwice = fault(FaultKind::Duplicate, cmd::kControl, cmd::kWriteMemory, 3);
const dev::Fault kFourthWriteSilent = fault(FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 4);

INSTANTIATE_TEST_SUITE_P(
    Updates, StaleAnswers,
    ::testing::Values(
        StaleCase{"LateWriteAnswerWithoutVerify", {kThirdWriteLate, kFifthWriteSilent}, false, 0, true},
        StaleCase{"LateWriteAnswer", {kThirdWriteLate, kFifthWriteSilent}, true, 0, true},
        // Paced like a real line, the retry's own answer trails the late one
        // by a frame's time: the very window in which the next block goes out.
        StaleCase{"LateWriteAnswerPacedWithoutVerify", {kThirdWriteLate, kFifthWriteSilent}, false, 115200, true},
        StaleCase{"DuplicatedWriteAnswer", {kThirdWriteTwice, kFourthWriteSilent}, true, 0, false},
        StaleCase{"DuplicatedWriteAnswerPaced", {kThirdWriteTwice, kFourthWriteSilent}, true, 115200, false}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// A late ReadMemory answer in the verify pass: the retry reads the block
// again once the line is quiet, and the blocks after it are read in step,
// each once.
TEST(UpdaterRunStale, ALateReadAnswerCostsOneRetryAndNoMore) {
    UpdateBench b(stale_timings(), make_image(kSafetyImageSize));
    dev::Options o = update_mode({with_param(fault(FaultKind::Late, cmd::kQuery, cmd::kReadMemory, 3), kLateMs)});
    o.baud = 115200;  // the retry's answer then trails the late one by a frame's time
    ASSERT_NO_FATAL_FAILURE(b.put_on(o));
    cli::RunOptions options;
    options.retries = 1;
    const RunOutcome r = b.run(options);
    ASSERT_EQ(r.exit, ExitCode::Success) << describe(r);
    EXPECT_EQ(occurrences(r.err, "retry 1 of 1"), 1u) << describe(r);
    // Every block once, the third twice, then the ID block.
    EXPECT_EQ(b.count_of(cmd::kQuery, cmd::kReadMemory), kSafetyBlocks + 1 + 1);
    EXPECT_TRUE(b.board.flash_holds(b.image));
}

// ---------------------------------------------------------------------------
// What only reading back shows.

// Writes acknowledged but not carried out, and reads that carry nothing but
// the address echo: compared as the zeros the buffer was cleared to, an
// image of zeros used to verify.
TEST(UpdaterRunReadBack, ReadsThatCarryLessThanTheBlockFailTheVerify) {
    Bytes zeros = make_image(kSafetyImageSize);
    std::fill(zeros.begin() + kApp, zeros.end(), 0x00);
    UpdateBench b(short_session_timings(), zeros);
    dev::Fault unwritten = reply(cmd::kControl, cmd::kWriteMemory, {0x01}, 1, 0);
    unwritten.execute = false;
    ASSERT_NO_FATAL_FAILURE(
        b.put_on(update_mode({unwritten, reply(cmd::kQuery, cmd::kReadMemory, {0x00, 0x00, 0x01, 0x08}, 1, 0)})));
    const RunOutcome r = b.run();
    EXPECT_EQ(r.exit, ExitCode::Verify) << describe(r);
    EXPECT_TRUE(contains(r.err, "MCU_Update_DoCheck returned -25")) << describe(r);
    EXPECT_TRUE(contains(r.err, "less than the whole block")) << describe(r);
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kReboot), 0u);
}

// Finish writes the ID block after the verify pass. A device that
// acknowledges that write without carrying it out is caught by reading the
// block back before the restart.
TEST(UpdaterRunReadBack, AnIdBlockThatWasNotWrittenIsCaughtBeforeTheRestart) {
    UpdateBench b(short_session_timings(), make_image(kSafetyImageSize));
    dev::Fault unwritten = reply(cmd::kControl, cmd::kWriteMemory, {0x01}, kSafetyBlocks + 1);
    unwritten.execute = false;
    ASSERT_NO_FATAL_FAILURE(b.put_on(update_mode({unwritten})));
    const RunOutcome r = b.run();
    EXPECT_EQ(r.exit, ExitCode::VerifyId) << describe(r);
    EXPECT_TRUE(contains(r.err, "verify ID block failed: Check error!!!")) << describe(r);
    EXPECT_TRUE(contains(r.err, "0x0800FFE0")) << describe(r);
    EXPECT_TRUE(contains(r.err, "does not hold it")) << describe(r);
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kReboot), 0u);
    EXPECT_FALSE(contains(r.out, "Update finished")) << describe(r);
}

// A board whose flash ends before the image does refuses the write there.
TEST(UpdaterRunReadBack, AWriteRefusedAtTheFlashsEndSaysTheImageMayBeTooLarge) {
    UpdateBench b(short_session_timings(), make_image(kApp + 20 * 1024));
    dev::Options o = update_mode();
    o.flash_size = kApp + 8 * 1024;
    ASSERT_NO_FATAL_FAILURE(b.put_on(o));
    const RunOutcome r = b.run();
    EXPECT_EQ(r.exit, ExitCode::Program) << describe(r);
    EXPECT_TRUE(contains(r.err, "block 9 of 20")) << describe(r);
    EXPECT_TRUE(contains(r.err, "refused the write with status byte 0x05")) << describe(r);
    EXPECT_TRUE(contains(r.err, "took 8 blocks and refused the next")) << describe(r);
    EXPECT_TRUE(contains(r.err, "too large for the board")) << describe(r);
}

}  // namespace
}  // namespace krm::test

// A clean update with verify of a three-block image takes fifteen
// transactions. For every one of them, the update is run again with the link
// cut right there: the device drops the line at that request, goes silent
// from that request on, or corrupts its answer to it. The run must fail in
// the call that sent the request, with that call's code for the failed step
// (or, where the library ignores the step's failure, go on as it does), and
// a clean run on a new device afterwards must complete and leave the image in
// flash.
//
// Every cut runs on a session over a memory line with short time-outs; a few
// run again through the exports over a pty, where the port is real and the
// time-outs are the loader's own.
#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>

#include "reliability_fixture.h"

namespace krm::test {
namespace {

namespace c = dev::cmd;
using dev::FaultKind;

enum class Wait { Answer, Erase };

struct Transaction {
    Export call;
    std::uint8_t group;
    std::uint8_t command;
    std::int32_t code_on_failure;  // what the call returns when this transaction fails
    bool failure_ignored;          // the call goes on without it (the device information queries)
    Wait timeout;
};

constexpr Export kEnter = Export::EnterUpdateModeAndEraseFlash;
constexpr std::size_t kBlocks = 3;
constexpr Transaction kCleanUpdate[] = {
    {kEnter, c::kQuery, c::kGetMode, -1, false, Wait::Answer},
    {kEnter, c::kQuery, c::kGetInfoRecord, -23, true, Wait::Answer},
    {kEnter, c::kQuery, c::kGetInfoText, -23, true, Wait::Answer},
    {kEnter, c::kControl, c::kUnlock, -23, false, Wait::Answer},
    {kEnter, c::kControl, c::kEraseFlash, -22, false, Wait::Erase},
    {Export::DoUpdate, c::kControl, c::kWriteMemory, -23, false, Wait::Answer},
    {Export::DoUpdate, c::kControl, c::kWriteMemory, -23, false, Wait::Answer},
    {Export::DoUpdate, c::kControl, c::kWriteMemory, -23, false, Wait::Answer},
    {Export::DoCheck, c::kQuery, c::kReadMemory, -25, false, Wait::Answer},
    {Export::DoCheck, c::kQuery, c::kReadMemory, -25, false, Wait::Answer},
    {Export::DoCheck, c::kQuery, c::kReadMemory, -25, false, Wait::Answer},
    {Export::Finish, c::kControl, c::kWriteMemory, -3, false, Wait::Answer},
    {Export::Finish, c::kControl, c::kFinishUpdate, -1, false, Wait::Answer},
    {Export::Finish, c::kQuery, c::kGetFinishStatus, -2, false, Wait::Answer},
    {Export::Reboot, c::kControl, c::kReboot, 0, false, Wait::Answer},
};
constexpr std::size_t kTransactions = std::size(kCleanUpdate);
constexpr std::size_t kUnlockIndex = 3;  // 0-based: where ignored failures come to light

Bytes sweep_image() {
    return make_image(kApp + kBlocks * 1024, "KR442CUT");
}

::testing::AssertionResult sequence_matches(const dev::Device& device, std::size_t n) {
    const auto requests = device.requests();
    if (requests.size() < n) return ::testing::AssertionFailure() << "only " << requests.size() << " requests";
    for (std::size_t k = 0; k < n; ++k) {
        const auto& r = requests[k];
        const auto& t = kCleanUpdate[k];
        if (!r.valid || r.group != t.group || r.command != t.command)
            return ::testing::AssertionFailure()
                   << "request " << k + 1 << " is " << dev::command_name(r.group, r.command) << ", expected "
                   << dev::command_name(t.group, t.command);
    }
    return ::testing::AssertionSuccess();
}

template <typename Link>
void clean_update_sends_the_listed_transactions() {
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.connect(in_update_mode()));
    const Bytes image = sweep_image();
    ASSERT_NO_FATAL_FAILURE(link.load(image));
    const UpdateRun run = run_update(link);
    ASSERT_TRUE(run.completed) << describe(run);
    EXPECT_EQ(link.device().request_count(), kTransactions) << describe(run);
    EXPECT_TRUE(sequence_matches(link.device(), kTransactions));
    for (std::size_t n = 1; n <= kTransactions; ++n) {
        const auto sender = std::find_if(run.calls.begin(), run.calls.end(), [&](auto& c) { return c.sent(n); });
        ASSERT_NE(sender, run.calls.end()) << n;
        EXPECT_EQ(sender->call, kCleanUpdate[n - 1].call) << "request " << n;
    }
    EXPECT_TRUE(link.flash_holds(image));
}

TEST(CleanUpdate, SendsTheListedTransactionsAndVerifiesOnAMemoryLine) {
    clean_update_sends_the_listed_transactions<MemoryBoard>();
}

TEST(CleanUpdate, SendsTheListedTransactionsAndVerifiesOnAPty) {
    clean_update_sends_the_listed_transactions<LinkedDevice>();
}

enum class Cut { DropLine, SilentFromHere, CorruptAnswer };

const char* cut_name(Cut cut) {
    switch (cut) {
        case Cut::DropLine:
            return "DropLine";
        case Cut::SilentFromHere:
            return "SilentFromHere";
        case Cut::CorruptAnswer:
            return "CorruptAnswer";
    }
    return "?";
}

void PrintTo(Cut cut, std::ostream* os) {
    *os << cut_name(cut);
}

FaultSpec cut_at(Cut cut, std::uint32_t n) {
    switch (cut) {
        case Cut::DropLine:
            return fault_on(FaultKind::DropLine, {}, {}, n);
        case Cut::SilentFromHere:
            return fault_on(FaultKind::Silent, {}, {}, n, 0);
        // Lowest bit of the answer's CRC byte: a frame that is well formed
        // and fails only its check.
        case Cut::CorruptAnswer:
            return fault_on(FaultKind::FlipBit, {}, {}, n);
    }
    return {};
}

// How long the failing call waits for answers: a silent device lets the
// ignored information queries and the unlock behind them wait each; a
// dropped line makes every later write fail at once.
long long timeouts_ms(const Timings& timings, Cut cut, std::size_t index) {
    const Transaction& t = kCleanUpdate[index];
    if (cut == Cut::SilentFromHere && t.failure_ignored) return (kUnlockIndex - index + 1) * timings.answer_ms;
    return t.timeout == Wait::Erase ? timings.erase_ms : timings.answer_ms;
}

using CutCase = std::tuple<Cut, std::size_t>;  // the cut and the 1-based transaction it hits

template <typename Link>
void cut_fails_in_the_sending_call_then_a_clean_run_completes(Cut cut, std::size_t n) {
    constexpr Timings timings = Link::kTimings;
    const std::size_t index = n - 1;
    const Transaction& t = kCleanUpdate[index];
    const Bytes image = sweep_image();

    Link link;
    ASSERT_NO_FATAL_FAILURE(link.connect(in_update_mode({make_fault(cut_at(cut, static_cast<std::uint32_t>(n)))})));
    ASSERT_NO_FATAL_FAILURE(link.load(image));
    const UpdateRun run = run_update(link);
    SCOPED_TRACE(describe(run));
    ASSERT_TRUE(sequence_matches(link.device(), n)) << "the run reached request " << n << " the clean way";

    if (cut == Cut::CorruptAnswer && t.failure_ignored) {
        // A lost information answer costs its time-out and nothing more.
        EXPECT_TRUE(run.completed);
        EXPECT_TRUE(link.flash_holds(image));
        EXPECT_GE(run.calls.front().ms, timings.answer_ms);
    } else {
        ASSERT_FALSE(run.completed);
        const CallRecord& failed = *run.last();
        EXPECT_EQ(failed.call, t.call) << export_name(failed.call);
        EXPECT_TRUE(failed.sent(n)) << "request " << n << " went out in the failing call";
        EXPECT_EQ(failed.result, t.code_on_failure);
        EXPECT_GE(failed.ms, timeouts_ms(timings, cut, index));
        EXPECT_LE(failed.ms, timeouts_ms(timings, cut, index) + timings.slack_ms);
    }

    // A new device on a new line, the image as loaded before: the whole
    // update goes through.
    ASSERT_NO_FATAL_FAILURE(link.connect(in_update_mode()));
    const UpdateRun again = run_update(link);
    EXPECT_TRUE(again.completed) << describe(again);
    EXPECT_TRUE(sequence_matches(link.device(), kTransactions));
    EXPECT_TRUE(link.flash_holds(image));
}

std::string case_name(const ::testing::TestParamInfo<CutCase>& info) {
    const std::size_t n = std::get<1>(info.param);
    const Transaction& t = kCleanUpdate[n - 1];
    return std::string(cut_name(std::get<0>(info.param))) + "_" + (n < 10 ? "0" : "") + std::to_string(n) + "_" +
           std::string(dev::command_name(t.group, t.command));
}

class CutSweep : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutSweep, FailsInTheCallThatSentTheRequestThenACleanRunCompletes) {
    const auto [cut, n] = GetParam();
    cut_fails_in_the_sending_call_then_a_clean_run_completes<MemoryBoard>(cut, n);
}

INSTANTIATE_TEST_SUITE_P(EveryTransaction, CutSweep,
                         ::testing::Combine(::testing::Values(Cut::DropLine, Cut::SilentFromHere, Cut::CorruptAnswer),
                                            ::testing::Range<std::size_t>(1, kTransactions + 1)),
                         case_name);

// On the real port: a pty that vanishes in the programming pass, a device
// that falls silent at its first information query (three real time-outs in
// a row), and a corrupted answer in the finish.
class CutSweepOnAPty : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutSweepOnAPty, FailsInTheCallThatSentTheRequestThenACleanRunCompletes) {
    const auto [cut, n] = GetParam();
    cut_fails_in_the_sending_call_then_a_clean_run_completes<LinkedDevice>(cut, n);
}

INSTANTIATE_TEST_SUITE_P(RealPort, CutSweepOnAPty,
                         ::testing::Values(CutCase{Cut::DropLine, 7}, CutCase{Cut::SilentFromHere, 2},
                                           CutCase{Cut::CorruptAnswer, 13}),
                         case_name);

}  // namespace
}  // namespace krm::test

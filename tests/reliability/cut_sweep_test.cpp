// A clean update with verify of a three-block image takes fifteen
// transactions. For every one of them, the update is run again with the link
// cut right there: the device drops the line at that request, goes silent
// from that request on, or corrupts its answer to it. The run must fail in
// the call that sent the request, with that call's code for the failed step
// (or, where the library ignores the step's failure, go on as it does), and
// a clean run on a new device afterwards must complete and leave the image in
// flash.
#include <algorithm>
#include <string>
#include <tuple>

#include "reliability_fixture.h"

namespace krm::test {
namespace {

namespace c = dev::cmd;
using dev::FaultKind;

struct Transaction {
    Call call;
    std::uint8_t group;
    std::uint8_t command;
    std::int32_t code_on_failure;  // what the call returns when this transaction fails
    bool failure_ignored;          // the call goes on without it (the device information queries)
    long long timeout_ms;
};

constexpr std::size_t kBlocks = 3;
constexpr Transaction kCleanUpdate[] = {
    {Call::EnterAndErase, c::kQuery, c::kGetMode, -1, false, kAnswerTimeoutMs},
    {Call::EnterAndErase, c::kQuery, c::kGetInfoRecord, -23, true, kAnswerTimeoutMs},
    {Call::EnterAndErase, c::kQuery, c::kGetInfoText, -23, true, kAnswerTimeoutMs},
    {Call::EnterAndErase, c::kControl, c::kUnlock, -23, false, kAnswerTimeoutMs},
    {Call::EnterAndErase, c::kControl, c::kEraseFlash, -22, false, kEraseTimeoutMs},
    {Call::DoUpdate, c::kControl, c::kWriteMemory, -23, false, kAnswerTimeoutMs},
    {Call::DoUpdate, c::kControl, c::kWriteMemory, -23, false, kAnswerTimeoutMs},
    {Call::DoUpdate, c::kControl, c::kWriteMemory, -23, false, kAnswerTimeoutMs},
    {Call::DoCheck, c::kQuery, c::kReadMemory, -25, false, kAnswerTimeoutMs},
    {Call::DoCheck, c::kQuery, c::kReadMemory, -25, false, kAnswerTimeoutMs},
    {Call::DoCheck, c::kQuery, c::kReadMemory, -25, false, kAnswerTimeoutMs},
    {Call::Finish, c::kControl, c::kWriteMemory, -3, false, kAnswerTimeoutMs},
    {Call::Finish, c::kControl, c::kFinishUpdate, -1, false, kAnswerTimeoutMs},
    {Call::Finish, c::kQuery, c::kGetFinishStatus, -2, false, kAnswerTimeoutMs},
    {Call::Reboot, c::kControl, c::kReboot, 0, false, kAnswerTimeoutMs},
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

TEST(CleanUpdate, SendsTheListedTransactionsAndVerifies) {
    LinkedDevice link;
    ASSERT_NO_FATAL_FAILURE(link.connect(in_update_mode()));
    const Bytes image = sweep_image();
    ASSERT_NO_FATAL_FAILURE(link.load(image));
    const UpdateRun run = run_update(link.device());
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

// How many transactions of the failing call run into their time-out: a
// silent device lets the ignored information queries and the unlock behind
// them wait each; a dropped line makes every later write fail at once.
long long timeouts_ms(Cut cut, std::size_t index) {
    const Transaction& t = kCleanUpdate[index];
    if (cut == Cut::SilentFromHere && t.failure_ignored) return (kUnlockIndex - index + 1) * kAnswerTimeoutMs;
    return t.timeout_ms;
}

class CutSweep : public ::testing::TestWithParam<std::tuple<Cut, std::size_t>> {};

TEST_P(CutSweep, FailsInTheCallThatSentTheRequestThenACleanRunCompletes) {
    const auto [cut, n] = GetParam();
    const std::size_t index = n - 1;
    const Transaction& t = kCleanUpdate[index];
    const Bytes image = sweep_image();

    LinkedDevice link;
    ASSERT_NO_FATAL_FAILURE(link.connect(in_update_mode({make_fault(cut_at(cut, static_cast<std::uint32_t>(n)))})));
    ASSERT_NO_FATAL_FAILURE(link.load(image));
    const UpdateRun run = run_update(link.device());
    SCOPED_TRACE(describe(run));
    ASSERT_TRUE(sequence_matches(link.device(), n)) << "the run reached request " << n << " the clean way";

    if (cut == Cut::CorruptAnswer && t.failure_ignored) {
        // A lost information answer costs its time-out and nothing more.
        EXPECT_TRUE(run.completed);
        EXPECT_TRUE(link.flash_holds(image));
        EXPECT_GE(run.calls.front().ms, kAnswerTimeoutMs);
    } else {
        ASSERT_FALSE(run.completed);
        const CallRecord& failed = *run.last();
        EXPECT_EQ(failed.call, t.call) << call_name(failed.call);
        EXPECT_TRUE(failed.sent(n)) << "request " << n << " went out in the failing call";
        EXPECT_EQ(failed.result, t.code_on_failure);
        EXPECT_GE(failed.ms, timeouts_ms(cut, index));
        EXPECT_LE(failed.ms, timeouts_ms(cut, index) + kSlackMs);
    }

    // A new device on a new line, the image as loaded before: the whole
    // update goes through.
    ASSERT_NO_FATAL_FAILURE(link.connect(in_update_mode()));
    const UpdateRun again = run_update(link.device());
    EXPECT_TRUE(again.completed) << describe(again);
    EXPECT_TRUE(sequence_matches(link.device(), kTransactions));
    EXPECT_TRUE(link.flash_holds(image));
}

INSTANTIATE_TEST_SUITE_P(EveryTransaction, CutSweep,
                         ::testing::Combine(::testing::Values(Cut::DropLine, Cut::SilentFromHere, Cut::CorruptAnswer),
                                            ::testing::Range<std::size_t>(1, kTransactions + 1)),
                         [](const auto& info) {
                             const std::size_t n = std::get<1>(info.param);
                             const Transaction& t = kCleanUpdate[n - 1];
                             return std::string(cut_name(std::get<0>(info.param))) + "_" + (n < 10 ? "0" : "") +
                                    std::to_string(n) + "_" + std::string(dev::command_name(t.group, t.command));
                         });

}  // namespace
}  // namespace krm::test

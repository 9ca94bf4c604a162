// The update sequencer on its own: its transitions, how a run ends, block
// retries and the order of library calls, against the fake library.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "fakes.h"
#include "krm4420/sequencer.h"
#include "main_dialog_core.h"
#include "utility_texts.h"

namespace krm::utility::testing {
namespace {

// Failures name the table row rather than dump its bytes.
template <typename Case>
requires requires(const Case& c) {
    // Rows without a name member do not match this template and keep googletest's own printing.
    c.name;
}
// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the case structs it prints.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

using S = SequencerState;
using Calls = std::vector<std::string>;

// Stands in for a display: it writes down what the sequencer tells it and checks nothing itself,
// so each test compares the lists it cares about. The one thing it feeds back into a run is
// ticked.
class RecordingView final : public SequencerView {
public:
    // The answer to the next is_check_option_ticked. A test may change it in the middle of a run,
    // as the SequencerCheckOption tests do.
    bool ticked = false;
    // Counts the questions, so a test can tell one read of the option from several that happened
    // to agree.
    int option_reads = 0;
    // Indexed by bar_index. Values are appended in the order shown and repeats are kept, so an
    // expected list has to contain the reset value as well, for example {0, 33, 66, 100}.
    std::array<std::vector<int>, 3> progress;
    std::vector<RunEnd> ends;
    struct Retry {
        Call call;
        // The result of the attempt that failed, not of the retry that follows it.
        std::int32_t code;
        // Counts from 1 up to limit; the first, ordinary call is not an attempt in this sense.
        int attempt;
        int limit;
    };
    std::vector<Retry> retries;
    // The parts of the run as step_begins and step_ends told them:
    // "+program", "-program ok", "-verify failed".
    std::vector<std::string> parts;

    void show_progress(ProgressBar bar, std::int32_t percent) override { progress[bar_index(bar)].push_back(percent); }
    bool is_check_option_ticked() override {
        ++option_reads;
        return ticked;
    }
    void show_run_end(const RunEnd& end) override { ends.push_back(end); }
    // The call is looked up from the step through step_info, so comparing it with the scripted
    // call also checks that the sequencer reported the right step. The error details are left out
    // of the record.
    void show_retry(Step step, std::int32_t code, int attempt, int limit, const Error*) override {
        retries.push_back({step_info(step).call, code, attempt, limit});
    }
    void step_begins(Step step) override { parts.push_back("+" + std::string(step_name(step))); }
    // A part that fails still gets its end entry, so begins and ends can be paired even in a run
    // that stops early.
    void step_ends(Step step, bool succeeded) override {
        parts.push_back("-" + std::string(step_name(step)) + (succeeded ? " ok" : " failed"));
    }
};

// googletest builds a new fixture for each test, so scripts, recorded calls and sequencer settings
// do not carry over from one test or table row to the next.
class SequencerTest : public ::testing::Test {
protected:
    // Starts a run and steps it until it stands at `state`.
    void reach(S state) {
        // The steps on the way run against the fake's answers as they stand, so whatever decides
        // the path must be set first. To reach S::Checking, view.ticked must be true; otherwise
        // the run goes straight to Finishing and ends, which trips the Continue check below.
        sequencer.start();
        for (int guard = 0; sequencer.state() != state; ++guard) {
            // ASSERT macros return from the function they stand in, and so need a void function.
            // That is why reach returns nothing.
            ASSERT_LT(guard, 100) << "never reached state " << static_cast<int>(state);
            ASSERT_EQ(sequencer.step(), StepResult::Continue);
        }
    }
    // Steps until the run ends; the number of steps taken.
    int run_to_end() {
        // The step that ends the run is counted too. The bound turns an endless run into a test
        // failure instead of a hang, and must stay above the longest run tested, which takes 4004
        // steps.
        for (int steps = 1; steps < 100000; ++steps) {
            if (sequencer.step() != StepResult::Continue) return steps;
        }
        // This function returns a value, so it cannot use a fatal FAIL or ASSERT; it records the
        // failure and returns -1, which matches no expected step count.
        ADD_FAILURE() << "the run does not end";
        return -1;
    }

    // Members are initialised in the order they are declared, so library and view have to come
    // before the sequencer that is built from them. Tests go on changing both afterwards, and the
    // running sequencer sees those changes.
    FakeLibrary library;
    RecordingView view;
    UpdateSequencer sequencer{library, view};
};

TEST_F(SequencerTest, StartsIdleAndAStepInIdleDoesNothing) {
    EXPECT_EQ(sequencer.state(), S::Idle);
    EXPECT_EQ(sequencer.step(), StepResult::NothingToDo);
    EXPECT_TRUE(library.calls.empty());
    EXPECT_EQ(view.progress, (std::array<std::vector<int>, 3>{}));
}

// start only sets the state and the three bars. The first library call belongs to the first step,
// so a caller can draw the reset display before the slow work begins.
TEST_F(SequencerTest, StartResetsTheDisplayAndCallsNothing) {
    sequencer.start();
    EXPECT_EQ(sequencer.state(), S::EnterAndErase);
    EXPECT_EQ(view.progress[0], std::vector<int>{10});
    EXPECT_EQ(view.progress[1], std::vector<int>{0});
    EXPECT_EQ(view.progress[2], std::vector<int>{0});
    EXPECT_TRUE(library.calls.empty());
}

// One row per line of the transition table: the state a step starts in, what
// the library answers, and where the step leaves the sequencer.
struct TransitionCase {
    // Becomes the last part of the test's name, so it must be unique within the table and made of
    // letters, digits and underscores.
    const char* name;
    S from;
    // Set before the walk to the starting state, because it decides whether the verify states are
    // visited, and it is still in force for the step under test.
    bool check_ticked;
    // Run after the starting state is reached, so it affects the tested step alone. A plain
    // function pointer is enough because the lambdas in the table capture nothing.
    void (*script)(FakeLibrary&);
    Calls calls;
    S to;
    StepResult result;
};

// Leaves the fake at its defaults, under which calls succeed. Success is the result 1; the failing
// rows use negative codes, or 0 for the reboot.
void nothing(FakeLibrary&) {}

const TransitionCase kTransitions[] = {
    {"EnterAndEraseSucceeds",
     S::EnterAndErase,
     false,
     nothing,
     {"MCU_Update_EnterUpdateModeAndEraseFlash"},
     S::StartUpdate,
     StepResult::Continue},
    {"EnterAndEraseFails",
     S::EnterAndErase,
     false,
     [](FakeLibrary& l) { l.scripted[Export::EnterUpdateModeAndEraseFlash] = {-24}; },
     {"MCU_Update_EnterUpdateModeAndEraseFlash"},
     S::Idle,
     StepResult::RunEnded},
    {"StartSucceeds", S::StartUpdate, false, nothing, {"MCU_Update_Start"}, S::Updating, StepResult::Continue},
    {"StartFails",
     S::StartUpdate,
     false,
     [](FakeLibrary& l) { l.scripted[Export::Start] = {-1}; },
     {"MCU_Update_Start"},
     S::Idle,
     StepResult::RunEnded},
    {"BlockWrittenPassUnfinished",
     S::Updating,
     true,
     [](FakeLibrary& l) {
         // A progress answer is the query's result followed by the percent it writes. Result 0
         // means the pass is not finished, so the state stays Updating whatever the percent says.
         l.update_progress = {{0, 40}};
     },
     {"MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish"},
     S::Updating,
     StepResult::Continue},
    {"BlockWrittenQueryAnswersOddResult",
     S::Updating,
     true,
     [](FakeLibrary& l) {
         // Only the result 1 finishes a pass. A 2 is treated like 0, so a test for "not zero" in
         // the sequencer would break this row.
         l.update_progress = {{2, 40}};
     },
     {"MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish"},
     S::Updating,
     StepResult::Continue},
    {"PassFinishedCheckTicked",
     S::Updating,
     true,
     [](FakeLibrary& l) {
         // With result 1 the pass is over, and the option chooses the next state: StartCheck when
         // ticked here, Finishing in the row after this one.
         l.update_progress = {{1, 100}};
     },
     {"MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish"},
     S::StartCheck,
     StepResult::Continue},
    {"PassFinishedCheckNotTicked",
     S::Updating,
     false,
     [](FakeLibrary& l) {
         l.update_progress = {{1, 100}};
     },
     {"MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish"},
     S::Finishing,
     StepResult::Continue},
    {"DoUpdateFails",
     S::Updating,
     true,
     [](FakeLibrary& l) { l.scripted[Export::DoUpdate] = {-23}; },
     {"MCU_Update_DoUpdate"},
     S::Idle,
     StepResult::RunEnded},
    {"CheckStartSucceeds", S::StartCheck, true, nothing, {"MCU_Update_Check_Start"}, S::Checking, StepResult::Continue},
    {"CheckStartFails",
     S::StartCheck,
     true,
     [](FakeLibrary& l) { l.scripted[Export::Check_Start] = {-1}; },
     {"MCU_Update_Check_Start"},
     S::Idle,
     StepResult::RunEnded},
    {"BlockVerifiedPassUnfinished",
     S::Checking,
     true,
     [](FakeLibrary& l) {
         l.check_progress = {{0, 50}};
     },
     {"MCU_Update_DoCheck", "MCU_Update_IsCheckFinish"},
     S::Checking,
     StepResult::Continue},
    {"VerifyPassFinished",
     S::Checking,
     true,
     [](FakeLibrary& l) {
         // After the verify pass there is nothing left to choose: a finished check leads to
         // Finishing, where the runs without a check also arrive.
         l.check_progress = {{1, 100}};
     },
     {"MCU_Update_DoCheck", "MCU_Update_IsCheckFinish"},
     S::Finishing,
     StepResult::Continue},
    {"DoCheckFails",
     S::Checking,
     true,
     [](FakeLibrary& l) { l.scripted[Export::DoCheck] = {-25}; },
     {"MCU_Update_DoCheck"},
     S::Idle,
     StepResult::RunEnded},
    {"FinishAndRebootSucceed",
     S::Finishing,
     false,
     nothing,
     {"MCU_Update_Finish", "MCU_Update_Reboot"},
     S::Idle,
     StepResult::RunEnded},
    {"FinishFails",
     S::Finishing,
     false,
     [](FakeLibrary& l) { l.scripted[Export::Finish] = {-2}; },
     {"MCU_Update_Finish"},
     S::Idle,
     StepResult::RunEnded},
    {"RebootFails",
     S::Finishing,
     false,
     [](FakeLibrary& l) { l.scripted[Export::Reboot] = {0}; },
     {"MCU_Update_Finish", "MCU_Update_Reboot"},
     S::Idle,
     StepResult::RunEnded},
};

class SequencerTransition : public SequencerTest, public ::testing::WithParamInterface<TransitionCase> {};

// Walks to the starting state with a well-behaved library, then applies the script and takes
// exactly one step.
TEST_P(SequencerTransition, OneStep) {
    const TransitionCase& c = GetParam();
    view.ticked = c.check_ticked;
    reach(c.from);
    // Drops the calls made on the way, so that the comparison covers the tested step only.
    library.calls.clear();
    c.script(library);

    EXPECT_EQ(sequencer.step(), c.result);
    EXPECT_EQ(library.calls, c.calls);
    EXPECT_EQ(sequencer.state(), c.to);
    EXPECT_EQ(view.ends.size(), c.result == StepResult::RunEnded ? 1u : 0u);
}

// The generator hands the row's name to googletest, so a failure reads as
// Table/SequencerTransition.OneStep/DoCheckFails rather than as a row number.
INSTANTIATE_TEST_SUITE_P(Table, SequencerTransition, ::testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

// How each failing call ends the run, as the command-line updater sees it.
struct FailureCase {
    const char* name;
    S state;
    Call call;
    std::int32_t code;
    // Needed beside the state because Finishing makes more than one call: Finish and Reboot fail
    // in the same state and are told apart by their step.
    Step step;
    const char* message;
};

// Both verify rows expect the same message, so the text alone does not say whether starting the
// check or a block of it failed; the step and call do.
const FailureCase kFailures[] = {
    {"EnterAndErase", S::EnterAndErase, Export::EnterUpdateModeAndEraseFlash, -22, Step::EnterAndErase,
     text::kEnterAndEraseFailed},
    {"StartUpdate", S::StartUpdate, Export::Start, -1, Step::Start, text::kStartUpdateFailed},
    {"Updating", S::Updating, Export::DoUpdate, -23, Step::Program, text::kUpdateFailed},
    {"StartCheck", S::StartCheck, Export::Check_Start, -1, Step::CheckStart, text::kCheckFailed},
    {"Checking", S::Checking, Export::DoCheck, -24, Step::Verify, text::kCheckFailed},
    {"Finish", S::Finishing, Export::Finish, -3, Step::Finish, text::kFinishFailed},
    {"Reboot", S::Finishing, Export::Reboot, 0, Step::Reboot, text::kRebootFailed},
};

class SequencerFailure : public SequencerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SequencerFailure, EndsTheRunNamingTheStepCallAndCode) {
    const FailureCase& c = GetParam();
    view.ticked = true;
    // This can be scripted before the walk because the failing call is first made in c.state; the
    // earlier states do not use up the scripted result.
    library.scripted[c.call] = {c.code};
    reach(c.state);
    library.calls.clear();

    EXPECT_EQ(sequencer.step(), StepResult::RunEnded);
    ASSERT_EQ(view.ends.size(), 1u);
    const RunEnd& end = view.ends[0];
    EXPECT_FALSE(end.succeeded);
    EXPECT_EQ(end.state, c.state);
    EXPECT_EQ(end.step, c.step);
    EXPECT_EQ(end.failed_call, c.call);
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(run_end_message(end), c.message);
    EXPECT_FALSE(end.error) << "the fake's steps know no more than the code";
    // For the Reboot row the step makes two calls, Finish and then Reboot, so the last one is
    // compared rather than the whole list.
    EXPECT_EQ(library.calls.back(), call_name(c.call)) << "nothing may follow the failing call";
    EXPECT_EQ(sequencer.state(), S::Idle);
    EXPECT_EQ(sequencer.step(), StepResult::NothingToDo);
}

INSTANTIATE_TEST_SUITE_P(Table, SequencerFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The code is that of a successful call, 1, and the state is the one the run ended in, Finishing,
// although the sequencer itself is back in Idle by then.
TEST_F(SequencerTest, ASuccessfulRunEndsWithTheFinishedMessage) {
    sequencer.start();
    run_to_end();
    ASSERT_EQ(view.ends.size(), 1u);
    EXPECT_TRUE(view.ends[0].succeeded);
    EXPECT_EQ(view.ends[0].failed_call, std::nullopt);
    EXPECT_EQ(view.ends[0].step, Step::None);
    EXPECT_EQ(view.ends[0].code, 1);
    EXPECT_EQ(view.ends[0].state, S::Finishing);
    EXPECT_EQ(run_end_message(view.ends[0]), text::kUpdateFinished);
}

// Whole runs: the library calls in order and every value each bar shows.
struct RunCase {
    const char* name;
    bool check_ticked;
    int blocks;
    Calls calls;
    std::array<std::vector<int>, 3> progress;
};

// The percents come from whole-number division: with 3 blocks they are 33, 66 and 100. The leading
// 0 is the reset by start, which is why the third bar shows just {0} when there is no verify pass.
// The first bar moves through the same five values with or without one.
const RunCase kRuns[] = {
    {"WithVerify",
     true,
     3,
     {"MCU_Update_EnterUpdateModeAndEraseFlash", "MCU_Update_Start", "MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish",
      "MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish", "MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish",
      "MCU_Update_Check_Start", "MCU_Update_DoCheck", "MCU_Update_IsCheckFinish", "MCU_Update_DoCheck",
      "MCU_Update_IsCheckFinish", "MCU_Update_DoCheck", "MCU_Update_IsCheckFinish", "MCU_Update_Finish",
      "MCU_Update_Reboot"},
     {{{10, 30, 60, 80, 100}, {0, 33, 66, 100}, {0, 33, 66, 100}}}},
    {"WithoutVerify",
     false,
     3,
     {"MCU_Update_EnterUpdateModeAndEraseFlash", "MCU_Update_Start", "MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish",
      "MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish", "MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish",
      "MCU_Update_Finish", "MCU_Update_Reboot"},
     {{{10, 30, 60, 80, 100}, {0, 33, 66, 100}, {0}}}},
    {"OneBlock",
     true,
     1,
     {"MCU_Update_EnterUpdateModeAndEraseFlash", "MCU_Update_Start", "MCU_Update_DoUpdate", "MCU_Update_IsUpdateFinish",
      "MCU_Update_Check_Start", "MCU_Update_DoCheck", "MCU_Update_IsCheckFinish", "MCU_Update_Finish",
      "MCU_Update_Reboot"},
     {{{10, 30, 60, 80, 100}, {0, 100}, {0, 100}}}},
};

class SequencerRun : public SequencerTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(SequencerRun, CallsInOrderAndShowsEveryStep) {
    const RunCase& c = GetParam();
    library.blocks = c.blocks;
    view.ticked = c.check_ticked;
    sequencer.start();
    const int steps = run_to_end();

    EXPECT_EQ(library.calls, c.calls);
    EXPECT_EQ(view.progress, c.progress);
    // One step per state visit: enter, start, a step per block of each pass,
    // the check start, and finishing.
    EXPECT_EQ(steps, 3 + c.blocks + (c.check_ticked ? 1 + c.blocks : 0));
    EXPECT_EQ(view.option_reads, 1) << "the option is read once, when the programming pass finishes";
    ASSERT_EQ(view.ends.size(), 1u);
    EXPECT_TRUE(view.ends[0].succeeded);
}

INSTANTIATE_TEST_SUITE_P(Table, SequencerRun, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// The option counts as it stands when the programming pass finishes, not as
// it stood when the run began.
struct OptionCase {
    const char* name;
    bool ticked_at_start;
    bool ticked_after_first_block;
    bool verifies;
};

// Each row flips the option during the pass, so a sequencer that read it at the start would get
// both rows wrong.
const OptionCase kOptionCases[] = {
    {"TickedDuringPass", false, true, true},
    {"UntickedDuringPass", true, false, false},
};

class SequencerCheckOption : public SequencerTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(SequencerCheckOption, IsReadWhenTheProgrammingPassFinishes) {
    const OptionCase& c = GetParam();
    view.ticked = c.ticked_at_start;
    // The fake runs this after each call. The option therefore changes after the block is written
    // but before the same step asks whether the pass is finished, which is the latest moment that
    // still counts.
    library.after_call = [&](std::string_view call) {
        if (call == "MCU_Update_DoUpdate") view.ticked = c.ticked_after_first_block;
    };
    sequencer.start();
    run_to_end();
    EXPECT_EQ(library.count("MCU_Update_Check_Start"), c.verifies ? 1 : 0);
    EXPECT_EQ(library.count("MCU_Update_DoCheck"), c.verifies ? library.blocks : 0);
    EXPECT_EQ(library.count("MCU_Update_IsCheckFinish"), c.verifies ? library.blocks : 0);
    ASSERT_EQ(view.ends.size(), 1u);
    EXPECT_TRUE(view.ends[0].succeeded);
}

INSTANTIATE_TEST_SUITE_P(Table, SequencerCheckOption, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The display shows the percent exactly as the library left it, whatever
// the query returned; a query that writes nothing shows 0.
struct PercentCase {
    const char* name;
    // The result and the percent are independent: {1, 42} finishes the pass with the bar at 42,
    // and {-1, 12} goes on at 12. An empty percent means the query leaves the caller's variable
    // untouched, so the 0 shown must come from the sequencer.
    ProgressAnswer answer;
    int shown;
    // The state after the programming query with the option not ticked. The verify test translates
    // it instead of having a table of its own.
    S next;
};

const PercentCase kPercents[] = {
    {"Unfinished37", {0, 37}, 37, S::Updating},
    {"UnfinishedLeavesValueAlone", {0, std::nullopt}, 0, S::Updating},
    {"FinishedLeavesValueAlone", {1, std::nullopt}, 0, S::Finishing},
    {"FinishedWithOddPercent", {1, 42}, 42, S::Finishing},
    {"NegativeResultIsUnfinished", {-1, 12}, 12, S::Updating},
};

class SequencerPercent : public SequencerTest, public ::testing::WithParamInterface<PercentCase> {};

TEST_P(SequencerPercent, ShowsTheLibrarysValue) {
    const PercentCase& c = GetParam();
    reach(S::Updating);
    // reach stops on entering Updating, before any block is sent, so this answer goes to the first
    // query of the pass.
    library.update_progress = {c.answer};
    ASSERT_EQ(sequencer.step(), StepResult::Continue);
    EXPECT_EQ(view.progress[bar_index(ProgressBar::Update)].back(), c.shown);
    EXPECT_EQ(sequencer.state(), c.next);
}

TEST_P(SequencerPercent, ShowsTheLibrarysValueInTheVerifyPass) {
    const PercentCase& c = GetParam();
    view.ticked = true;
    reach(S::Checking);
    library.check_progress = {c.answer};
    ASSERT_EQ(sequencer.step(), StepResult::Continue);
    EXPECT_EQ(view.progress[bar_index(ProgressBar::Check)].back(), c.shown);
    // The same row read for the other pass: "still Updating" becomes "still Checking", while
    // Finishing stays as it is.
    EXPECT_EQ(sequencer.state(), c.next == S::Updating ? S::Checking : S::Finishing);
}

INSTANTIATE_TEST_SUITE_P(Table, SequencerPercent, ::testing::ValuesIn(kPercents),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequencerTest, NoStepLimitOfItsOwn) {
    // A pass ends only when its query says so, however many blocks it takes.
    library.blocks = 2000;
    view.ticked = true;
    sequencer.start();
    // Enter, start and finishing make 3 steps, the check start 1 more, and each pass takes 2000:
    // 4004 in all.
    EXPECT_EQ(run_to_end(), 3 + 2000 + 1 + 2000);
    EXPECT_TRUE(view.ends.at(0).succeeded);
}

// Retries for the command-line updater. Each retry is a step of its own, so
// a caller's display stays alive between attempts.
struct RetryCase {
    const char* name;
    // The extra attempts allowed after a first failure, so a call that keeps failing is made
    // retries + 1 times.
    int retries;
    Call call;
    // Once these results are used up the fake answers with success again, so {-23, -23} with two
    // retries ends well and a third -23 does not.
    std::deque<std::int32_t> script;  // results of that call, first in first out
    bool succeeds;
    // Counts all calls of the function in the run, retries included. For a block call that is the
    // fake's 3 blocks plus the retries, as in 3 + 2.
    int calls_of_that_function;
    int retries_reported;
};

// AllowanceIsPerBlock shows that the count starts afresh: with one retry allowed, block 1 fails
// and is repeated, block 2 fails and is repeated, and the run still succeeds after 5 calls. A
// count kept for the whole pass would end the run at the second failure.
const RetryCase kRetries[] = {
    {"NoRetryByDefault", 0, Export::DoUpdate, {-23}, false, 1, 0},
    {"RetriedBlockSucceeds", 2, Export::DoUpdate, {-23, -23}, true, 3 + 2, 2},
    {"RetriesExhausted", 2, Export::DoUpdate, {-23, -23, -23}, false, 3, 2},
    {"AllowanceIsPerBlock", 1, Export::DoUpdate, {-23, 1, -23}, true, 3 + 2, 2},
    {"VerifyBlockRetried", 1, Export::DoCheck, {1, -25}, true, 3 + 1, 1},
    {"VerifyRetriesExhausted", 1, Export::DoCheck, {-23, -23}, false, 2, 1},
    {"EnterAndEraseRetried", 1, Export::EnterUpdateModeAndEraseFlash, {-22}, true, 2, 1},
    {"EnterAndEraseRetriesExhausted", 1, Export::EnterUpdateModeAndEraseFlash, {-1, -1}, false, 2, 1},
    {"FinishRetried", 1, Export::Finish, {-1}, true, 2, 1},
    {"RebootRetried", 2, Export::Reboot, {0, 0}, true, 3, 2},
    {"RebootRetriesExhausted", 1, Export::Reboot, {0, 0}, false, 2, 1},
    // Starting a pass talks to no device: a failure there is not a glitch.
    {"StartIsNotRetried", 2, Export::Start, {-1}, false, 1, 0},
    {"CheckStartIsNotRetried", 2, Export::Check_Start, {-1}, false, 1, 0},
    // The ID block read back between finish and reboot; finish is not repeated.
    {"IdBlockCheckRetried", 1, kIdBlockCheck, {-25}, true, 2, 1},
    {"IdBlockCheckRetriesExhausted", 1, kIdBlockCheck, {-23, -23}, false, 2, 1},
};

class SequencerRetry : public SequencerTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(SequencerRetry, RetriesFailedCallsThatTalkToTheDevice) {
    const RetryCase& c = GetParam();
    sequencer.set_retries(c.retries);
    // The read-back and the verify pass are switched on for every row, so that whichever call a
    // row scripts does take place.
    sequencer.set_check_id_block(true);
    view.ticked = true;
    library.scripted[c.call] = c.script;
    sequencer.start();
    run_to_end();

    const std::string name = call_name(c.call);
    EXPECT_EQ(library.count(name), c.calls_of_that_function);
    if (c.call == kIdBlockCheck) {
        EXPECT_EQ(library.count("MCU_Update_Finish"), 1) << "finish is not repeated";
    }
    // Every retry lets late answers go first, right after the failed call.
    EXPECT_EQ(library.count("discard_late_answers"), c.retries_reported);
    // The fake logs the discarding among the calls, so its neighbours show the order: the failed
    // call, the discard, then the same call again. Another call in between would mean that a late
    // answer could be taken for the reply to something else.
    for (std::size_t i = 0; i < library.calls.size(); ++i) {
        if (library.calls[i] != "discard_late_answers") continue;
        // Guards the unsigned i - 1 below, which would wrap around at 0.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(library.calls[i - 1], name) << "discarded after " << library.calls[i - 1];
        ASSERT_LT(i + 1, library.calls.size());
        EXPECT_EQ(library.calls[i + 1], name) << "the retry follows at once";
    }
    ASSERT_EQ(view.ends.size(), 1u);
    EXPECT_EQ(view.ends[0].succeeded, c.succeeds);
    if (!c.succeeds) {
        EXPECT_EQ(view.ends[0].failed_call, c.call);
        // In the failing rows the script is used up by the last attempt, so the run must report
        // that attempt's code and not the first one.
        EXPECT_EQ(view.ends[0].code, c.script.back());
    }
    ASSERT_EQ(static_cast<int>(view.retries.size()), c.retries_reported);
    for (const auto& retry : view.retries) {
        EXPECT_EQ(retry.call, c.call);
        EXPECT_NE(retry.code, 1) << "only failures are retried";
        EXPECT_GE(retry.attempt, 1);
        EXPECT_LE(retry.attempt, c.retries);
        EXPECT_EQ(retry.limit, c.retries);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SequencerRetry, ::testing::ValuesIn(kRetries),
                         [](const auto& info) { return std::string(info.param.name); });

// Both calls belong to the Finishing state, so the retry step must resume at the reboot instead of
// running the state from its beginning. The calls are Finish, Reboot with result 0, the discard,
// then Reboot with result 1.
TEST_F(SequencerTest, ARetriedRebootDoesNotFinishAgain) {
    sequencer.set_retries(1);
    library.scripted[Export::Reboot] = {0};
    view.ticked = false;
    sequencer.start();
    run_to_end();
    EXPECT_EQ(library.count("MCU_Update_Finish"), 1);
    EXPECT_EQ(library.count("MCU_Update_Reboot"), 2);
    ASSERT_EQ(view.ends.size(), 1u);
    EXPECT_TRUE(view.ends[0].succeeded);
}

// All three calls happen in a single step when none of them fails, so a caller gets no turn
// between finish and restart.
TEST_F(SequencerTest, TheIdBlockIsReadBackBetweenFinishAndRebootWhenAsked) {
    sequencer.set_check_id_block(true);
    reach(S::Finishing);
    library.calls.clear();
    EXPECT_EQ(sequencer.step(), StepResult::RunEnded);
    EXPECT_EQ(library.calls, (Calls{"MCU_Update_Finish", "check_id_block", "MCU_Update_Reboot"}));
    ASSERT_EQ(view.ends.size(), 1u);
    EXPECT_TRUE(view.ends[0].succeeded);
}

TEST_F(SequencerTest, AnIdBlockThatDiffersFailsTheRunBeforeTheRestart) {
    sequencer.set_check_id_block(true);
    library.scripted[kIdBlockCheck] = {-23};
    reach(S::Finishing);
    library.calls.clear();
    EXPECT_EQ(sequencer.step(), StepResult::RunEnded);
    EXPECT_EQ(library.calls, (Calls{"MCU_Update_Finish", "check_id_block"}));
    ASSERT_EQ(view.ends.size(), 1u);
    EXPECT_FALSE(view.ends[0].succeeded);
    // The read-back is not one of the library's exports, so there is no call to name. An empty
    // failed_call therefore does not mean success; look at succeeded and step.
    EXPECT_EQ(view.ends[0].failed_call, std::nullopt);
    EXPECT_EQ(view.ends[0].step, Step::VerifyId);
    EXPECT_EQ(view.ends[0].code, -23);
    EXPECT_EQ(run_end_message(view.ends[0]), text::kCheckFailed);
}

// The dialog never asks for it: its calls stay exactly the exports'.
TEST_F(SequencerTest, TheIdBlockIsNotReadBackByDefault) {
    view.ticked = true;
    sequencer.start();
    run_to_end();
    EXPECT_EQ(library.count("check_id_block"), 0);
    EXPECT_EQ(library.count("discard_late_answers"), 0);
}

// A failed block with a retry left costs a step: the first step sends, fails and discards, and
// returns Continue in the same state. The second sends the block again and only then asks for
// progress.
TEST_F(SequencerTest, ARetryStepResendsWithoutAskingForProgress) {
    sequencer.set_retries(1);
    library.scripted[Export::DoUpdate] = {-23};
    reach(S::Updating);
    library.calls.clear();
    EXPECT_EQ(sequencer.step(), StepResult::Continue);
    EXPECT_EQ(sequencer.state(), S::Updating);
    EXPECT_EQ(library.calls, (Calls{"MCU_Update_DoUpdate", "discard_late_answers"}));
    EXPECT_EQ(view.progress[bar_index(ProgressBar::Update)], std::vector<int>{0}) << "display left as it was";
    EXPECT_EQ(sequencer.step(), StepResult::Continue);
    // The list was not cleared between the two steps, so it holds the calls of both.
    EXPECT_EQ(library.calls, (Calls{"MCU_Update_DoUpdate", "discard_late_answers", "MCU_Update_DoUpdate",
                                    "MCU_Update_IsUpdateFinish"}));
}

// The constructor and the setter both bring a count below zero up to 0, so a bad argument cannot
// lead to a negative limit.
TEST_F(SequencerTest, NegativeRetryCountMeansNone) {
    UpdateSequencer negative(library, view, -3);
    EXPECT_EQ(negative.retries(), 0);
    negative.set_retries(-1);
    EXPECT_EQ(negative.retries(), 0);
}

// No run end is reported, so a caller that abandons a run must tidy up its own display. The
// program part is already open here although no block has been sent, because starting the pass
// belongs to it.
TEST_F(SequencerTest, AbandonDropsTheRunSilently) {
    reach(S::Updating);
    library.calls.clear();
    sequencer.abandon();
    EXPECT_EQ(sequencer.state(), S::Idle);
    EXPECT_EQ(sequencer.step(), StepResult::NothingToDo);
    EXPECT_TRUE(library.calls.empty());
    EXPECT_TRUE(view.ends.empty());
    EXPECT_EQ(view.parts.back(), "-program failed") << "the part under way ends, unfinished";
}

// The parts of a run, for displays that show more than the bars: each
// begins before its first call and ends before the bar that follows it
// moves on; a retried call stays within its part.
struct PartsCase {
    const char* name;
    bool check_ticked;
    bool check_id_block;
    Call failing;  // fails once, then succeeds (retries 1); nothing fails without one
    std::vector<std::string> parts;
};

// Starting a pass has no part of its own; it falls under program or verify. The retried row
// expects the same list as the row before it, since a retry neither closes a part nor opens a new
// one.
const PartsCase kParts[] = {
    {"WithVerify",
     true,
     true,
     std::nullopt,
     {"+enter_and_erase", "-enter_and_erase ok", "+program", "-program ok", "+verify", "-verify ok", "+finish",
      "-finish ok", "+verify_id", "-verify_id ok", "+reboot", "-reboot ok"}},
    {"WithoutVerify",
     false,
     false,
     std::nullopt,
     {"+enter_and_erase", "-enter_and_erase ok", "+program", "-program ok", "+finish", "-finish ok", "+reboot",
      "-reboot ok"}},
    {"ARetriedBlockStaysInItsPart",
     false,
     false,
     Export::DoUpdate,
     {"+enter_and_erase", "-enter_and_erase ok", "+program", "-program ok", "+finish", "-finish ok", "+reboot",
      "-reboot ok"}},
};

class SequencerParts : public SequencerTest, public ::testing::WithParamInterface<PartsCase> {};

TEST_P(SequencerParts, BeginAndEndInOrder) {
    const PartsCase& c = GetParam();
    view.ticked = c.check_ticked;
    sequencer.set_check_id_block(c.check_id_block);
    if (c.failing) {
        sequencer.set_retries(1);
        // One failure against one allowed retry, so the run recovers and the full list of parts is
        // still expected.
        library.scripted[*c.failing] = {-23};
    }
    sequencer.start();
    run_to_end();
    EXPECT_EQ(view.parts, c.parts);
    ASSERT_EQ(view.ends.size(), 1u);
    EXPECT_TRUE(view.ends[0].succeeded);
}

INSTANTIATE_TEST_SUITE_P(Table, SequencerParts, ::testing::ValuesIn(kParts),
                         [](const auto& info) { return std::string(info.param.name); });

// With no retries set, the first failed block closes the verify part at once. The list ends there,
// with no entry for finish or reboot.
TEST_F(SequencerTest, AFailedPartEndsUnsucceededBeforeTheRunEnds) {
    library.scripted[Export::DoCheck] = {-23};
    view.ticked = true;
    sequencer.start();
    run_to_end();
    ASSERT_GE(view.parts.size(), 2u);
    EXPECT_EQ(view.parts[view.parts.size() - 2], "+verify");
    EXPECT_EQ(view.parts.back(), "-verify failed");
    ASSERT_EQ(view.ends.size(), 1u);
    EXPECT_EQ(view.ends[0].step, Step::Verify);
}

}  // namespace
}  // namespace krm::utility::testing

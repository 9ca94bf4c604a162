// The step and cause vocabulary: every report name leads back to its step,
// no two steps share a name or an export, and the table follows the enum.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "krm4420/error.h"

namespace krm {
namespace {

TEST(StepTable, FollowsTheEnumAndNamesEachStepOnce) {
    std::set<std::string_view> names;
    std::set<Export> calls;
    std::size_t index = 0;
    for (const StepInfo& info : step_table()) {
        SCOPED_TRACE(std::string(info.name));
        // The row at index i has to describe the step whose enum value is i, so a step inserted in
        // the enum needs its row at the same place in the table.
        EXPECT_EQ(static_cast<std::size_t>(info.step), index++);
        EXPECT_TRUE(names.insert(info.name).second) << "name used twice";
        // An empty name would pass this check, but it cannot satisfy both the look-up below and
        // the final expectation that an empty name finds no step.
        EXPECT_EQ(info.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789"), std::string_view::npos);
        EXPECT_FALSE(info.label.empty());
        if (info.call) {
            EXPECT_TRUE(calls.insert(*info.call).second) << "export used by two steps";
        }
        EXPECT_EQ(step_from_name(info.name), info.step);
        // Comparing addresses shows that step_info hands out the table's own row and not a copy.
        EXPECT_EQ(&step_info(info.step), &info);
    }
    EXPECT_FALSE(step_from_name("enter and erase"));
    EXPECT_FALSE(step_from_name(""));
}

TEST(StepTable, TheStepsThatAreExportsNameThem) {
    const struct {
        Step step;
        Export call;
    } cases[] = {
        {Step::Connect, Export::Connect},   {Step::Load, Export::LoadBinFile},
        {Step::Program, Export::DoUpdate},  {Step::Verify, Export::DoCheck},
        {Step::Finish, Export::Finish},     {Step::Reboot, Export::Reboot},
        {Step::EnterAndErase, Export::EnterUpdateModeAndEraseFlash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(step_name(c.step)));
        EXPECT_EQ(step_info(c.step).call, c.call);
    }
    // These two steps have no export behind them, so their call is empty.
    EXPECT_FALSE(step_info(Step::VerifyId).call);
    EXPECT_FALSE(step_info(Step::Read).call);
}

TEST(Causes, NamesLeadBackToTheirCause) {
    std::set<std::string_view> names;
    // The loop relies on the causes being numbered from 0 without gaps and on Internal being the
    // last: a cause added after it would go untested.
    for (int i = 0; i <= static_cast<int>(Cause::Internal); ++i) {
        const auto cause = static_cast<Cause>(i);
        const std::string_view name = cause_name(cause);
        SCOPED_TRACE(std::string(name));
        EXPECT_TRUE(names.insert(name).second);
        EXPECT_EQ(cause_from_name(name), cause);
    }
    EXPECT_EQ(cause_name(Cause::Timeout), "timeout");
    EXPECT_EQ(cause_name(Cause::Refused), "refused");
    EXPECT_FALSE(cause_from_name("silent"));
}

TEST(Errors, AreTrueOnlyWithACause) {
    EXPECT_FALSE(Error{});
    const Error e = make_error(Step::Program, Cause::Refused, "the device refused the write");
    EXPECT_TRUE(e);
    EXPECT_EQ(e.step, Step::Program);
    EXPECT_EQ(e.message, "the device refused the write");
}

}  // namespace
}  // namespace krm

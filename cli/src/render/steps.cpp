/*
 * Maps each step to the exit code and row label the updater adds to it, and passes questions about
 * names and labels on to the library's step_info(). Lookup is by plain indexing, so the table must
 * match the enumeration row for row; a compile-time check enforces that.
 */
#include "steps.h"

#include <cstddef>
#include <iterator>

namespace krm::cli {
namespace {

// One row per step, in the order of krm::Step. Steps that read a board
// share one exit code, as the two that wait for or open its port do.
constexpr StepWords kSteps[] = {
    {Step::None, ExitCode::Internal, {}},         {Step::Load, ExitCode::Load, {}},
    {Step::CheckImage, ExitCode::WrongId, {}},    {Step::CheckHash, ExitCode::ImageMismatch, {}},
    {Step::Output, ExitCode::OutputFailed, {}},   {Step::Wait, ExitCode::Connect, {}},
    {Step::Connect, ExitCode::Connect, {}},       {Step::Info, ExitCode::ReadFailed, {}},
    {Step::ReadBefore, ExitCode::ReadFailed, {}}, {Step::EnterAndErase, ExitCode::EnterAndErase, "erase"},
    {Step::Start, ExitCode::Start, {}},           {Step::Program, ExitCode::Program, {}},
    {Step::CheckStart, ExitCode::CheckStart, {}}, {Step::Verify, ExitCode::Verify, {}},
    {Step::Finish, ExitCode::Finish, {}},         {Step::VerifyId, ExitCode::VerifyId, "verify ID"},
    {Step::Reboot, ExitCode::Reboot, {}},         {Step::EnterAndUnlock, ExitCode::EnterAndErase, "unlock"},
    {Step::Read, ExitCode::ReadFailed, {}},       {Step::FinishStatus, ExitCode::ReadFailed, {}},
    {Step::Compare, ExitCode::Differs, {}},
};

// The loop finds a row that is swapped or missing in the middle, the count one missing at the end.
// The count takes Step::Compare as the last step, so a row added after it means changing this line
// too.
constexpr bool in_step_order() {
    for (std::size_t i = 0; i < std::size(kSteps); ++i)
        if (kSteps[i].step != static_cast<Step>(i)) return false;
    return std::size(kSteps) == static_cast<std::size_t>(Step::Compare) + 1;
}
static_assert(in_step_order(), "one row per step, in the order of krm::Step");

}  // namespace

// There is no range check: pass a named Step. The reference is into a static table and stays
// valid.
const StepWords& step_words(Step step) {
    return kSteps[static_cast<std::size_t>(step)];
}

std::string_view report_name(Step step) {
    return step_info(step).name;
}

std::string_view step_label(Step step) {
    return step_info(step).label;
}

// EnterAndErase gives its own "erase"; Program has no short label and falls back to its report
// name.
std::string_view row_label(Step step) {
    const std::string_view label = step_words(step).row_label;
    return label.empty() ? report_name(step) : label;
}

}  // namespace krm::cli

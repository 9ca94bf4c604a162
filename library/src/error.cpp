/*
 * Holds the names of steps and causes in two tables and translates both ways. From value to name
 * is a direct index, so table order must equal enum order; from name to value is a linear search
 * that gives nullopt for an unknown name. make_error fills an Error's step, cause and message.
 */
#include "krm4420/error.h"

#include <array>

namespace krm {
namespace {

constexpr StepInfo kSteps[] = {
    {Step::None, "none", "nothing", std::nullopt},
    {Step::Load, "load", "load image", Export::LoadBinFile},
    {Step::CheckImage, "check_image", "check image", std::nullopt},
    {Step::CheckHash, "check_sha256", "check SHA-256", std::nullopt},
    {Step::Output, "write_file", "write file", std::nullopt},
    {Step::Wait, "wait", "wait for a board", std::nullopt},
    {Step::Connect, "connect", "connect", Export::Connect},
    {Step::Info, "info", "ask the board", std::nullopt},
    {Step::ReadBefore, "read_before", "read before erasing", std::nullopt},
    {Step::EnterAndErase, "enter_and_erase", "enter update mode and erase", Export::EnterUpdateModeAndEraseFlash},
    {Step::Start, "start", "start programming", Export::Start},
    {Step::Program, "program", "program", Export::DoUpdate},
    {Step::CheckStart, "check_start", "start verify", Export::Check_Start},
    {Step::Verify, "verify", "verify", Export::DoCheck},
    {Step::Finish, "finish", "finish", Export::Finish},
    {Step::VerifyId, "verify_id", "verify ID block", std::nullopt},
    {Step::Reboot, "reboot", "reboot", Export::Reboot},
    {Step::EnterAndUnlock, "enter_and_unlock", "enter update mode and unlock", std::nullopt},
    {Step::Read, "read", "read", std::nullopt},
    {Step::FinishStatus, "finish_status", "ask the finish status", std::nullopt},
    {Step::Compare, "compare", "compare", std::nullopt},
};

// Catches a step added without its entry, but only by count: 21 entries, so Compare must be 20.
// Two swapped entries would compile, and step_info would then return the wrong one.
static_assert(std::size(kSteps) == static_cast<std::size_t>(Step::Compare) + 1, "one entry per step");

// Position is the value: "none" is 0 and "internal" 9, so a new cause needs its name at the same
// place.
constexpr std::array<std::string_view, 10> kCauseNames = {
    "none", "timeout", "refused", "line", "differs", "device", "file", "usage", "cancelled", "internal",
};
static_assert(kCauseNames.size() == static_cast<std::size_t>(Cause::Internal) + 1, "one name per cause");

}  // namespace

std::span<const StepInfo> step_table() {
    return kSteps;
}

// No range check: step must be one of the enum's own values, or this reads outside the table.
const StepInfo& step_info(Step step) {
    return kSteps[static_cast<std::size_t>(step)];
}

std::string_view step_name(Step step) {
    return step_info(step).name;
}

// The match is exact, case included, and is made on the name, not on the longer description beside
// it.
std::optional<Step> step_from_name(std::string_view name) {
    for (const StepInfo& info : kSteps)
        if (info.name == name) return info.step;
    return std::nullopt;
}

std::string_view cause_name(Cause cause) {
    return kCauseNames[static_cast<std::size_t>(cause)];
}

// The index found is the cause itself, the reverse of cause_name.
std::optional<Cause> cause_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kCauseNames.size(); ++i)
        if (kCauseNames[i] == name) return static_cast<Cause>(i);
    return std::nullopt;
}

// Fields other than these three keep their defaults; a caller that has more to tell sets it
// afterwards.
Error make_error(Step step, Cause cause, std::string message) {
    Error error;
    error.step = step;
    error.cause = cause;
    error.message = std::move(message);
    return error;
}

}  // namespace krm

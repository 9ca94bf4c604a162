// One failure, as the library knows it: the step it happened in and its
// cause, with the facts that belong to that cause. An error is made where
// its cause is known (the command layer tells a time-out from a refusal,
// the port knows the system's error) and travels up unchanged: nothing
// above guesses a cause from how long a call took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "krm4420/step.h"

namespace krm {

enum class Cause : std::uint8_t {
    None,
    Timeout,    // no valid answer in time (corrupt_frames: frames dropped meanwhile)
    Refused,    // the device answered with a status other than success (status)
    Line,       // the port failed under the library: gone, or a write or read failed (os_error)
    Differs,    // what the board holds is not what was expected (address: the first difference)
    Device,     // the device answered, but not as it must: another mode, too few bytes, not finished
    File,       // a file could not be read or written (os_error)
    Usage,      // the caller asked for something that cannot be done (a bad image, bad options)
    Cancelled,  // stopped on request, between two blocks
    Internal,   // a fault inside the library itself
};

struct Error {
    Step step = Step::None;
    Cause cause = Cause::None;
    std::optional<std::uint8_t> status;       // Refused: the status byte; FinishStatus/Finish: the status read
    std::string os_error;                     // Line, File: the system's words ("Input/output error")
    std::optional<std::int32_t> export_code;  // the code of the export that performs the step
    std::optional<std::uint32_t> block;       // 1-based block of a pass
    std::optional<std::uint32_t> address;     // device address (Differs: of the first differing byte)
    std::uint32_t corrupt_frames = 0;         // Timeout: frames dropped while waiting
    std::string message;                      // one sentence, no program name: what went wrong
    std::string detail;                       // what was being done: "reading 1024 bytes at 0x08010400"

    explicit operator bool() const { return cause != Cause::None; }
};

// "timeout", "refused", "line", "differs", "device", "file", "usage",
// "cancelled", "internal"; "none" for Cause::None.
std::string_view cause_name(Cause cause);
std::optional<Cause> cause_from_name(std::string_view name);

// An error of the step and cause with its message: the common case.
Error make_error(Step step, Cause cause, std::string message);

}  // namespace krm

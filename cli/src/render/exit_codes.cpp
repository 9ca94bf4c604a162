/*
 * Maps failures to exit codes and exit codes to words. A step's code comes from step_words, and
 * kTable gives each code its short name and description, for messages and for the help text alike.
 * The table is constant and lives as long as the program, so the span and references handed out
 * stay valid.
 */
#include "exit_codes.h"

#include <cstdio>
#include <utility>

#include "steps.h"

namespace krm::cli {
namespace {

// The order matters twice: the help lists the rows as they stand here, and exit_code_info falls
// back on the second row, which must remain Internal.
constexpr ExitCodeInfo kTable[] = {
    {ExitCode::Success, "done", "the device was updated and verified (unless --no-verify) and restarts"},
    {ExitCode::Internal, "internal", "unexpected internal error"},
    {ExitCode::Usage, "usage",
     "bad usage: unknown option, bad value, no or several files, an output file that is an input or another output"},
    {ExitCode::Load, "load image", "the image file could not be loaded"},
    {ExitCode::WrongId, "check image",
     "not a KRM4420 image: its ID does not begin with \"KR442\", or it has no application area"},
    {ExitCode::Connect, "connect", "the port could not be opened"},
    {ExitCode::EnterAndErase, "enter update mode and erase", "entering update mode, unlocking or erasing failed"},
    {ExitCode::Start, "start programming", "the programming pass could not start (no application area)"},
    {ExitCode::Program, "program", "writing a block failed"},
    {ExitCode::CheckStart, "start verify", "the verify pass could not start"},
    {ExitCode::Verify, "verify", "a block read back differs from the image, or could not be read"},
    {ExitCode::Finish, "finish",
     "writing the ID block or finishing the update failed, or the board reported its update not finished"},
    {ExitCode::Reboot, "reboot", "the device was updated but did not acknowledge the restart"},
    {ExitCode::VerifyId, "verify ID block", "the ID block read back after finishing differs, or could not be read"},
    {ExitCode::SomeBoardsFailed, "station", "with several boards: not every board succeeded (see the summary)"},
    {ExitCode::Differs, "compare",
     "verify: the board's flash differs from the image, or it holds the image but does not report its update "
     "finished (it will not start it)"},
    {ExitCode::ReadFailed, "read", "reading the board's flash or its ID block failed"},
    {ExitCode::OutputFailed, "write file", "a file could not be written (--out, --backup, --report, --trace, --json)"},
    {ExitCode::ImageMismatch, "check SHA-256", "the image's SHA-256 differs from --expect-sha256"},
    {ExitCode::Interrupted, "interrupted", "stopped by Ctrl-C, SIGTERM or SIGHUP between two steps"},
};

}  // namespace

ExitCode exit_code_of(Step step) {
    return step_words(step).exit;
}

// The cause is looked at before the step: a cancelled Program step gives 130 (Interrupted), not
// the 8 of a failed write.
ExitCode exit_code_of(const Error& error) {
    if (error.cause == Cause::Cancelled) return ExitCode::Interrupted;
    return exit_code_of(error.step);
}

std::span<const ExitCodeInfo> exit_code_table() {
    return kTable;
}

// A linear search in which the first matching row wins. A code without a row is described as an
// internal error, so the caller gets a valid reference in every case.
const ExitCodeInfo& exit_code_info(ExitCode code) {
    for (const auto& info : kTable)
        if (info.code == code) return info;
    return kTable[1];
}

std::string exit_code_help() {
    std::string text = "Exit codes:\n";
    for (const auto& info : kTable) {
        char line[160];
        // The precision passes the length, since a string_view need not end in a null. The buffer
        // holds 159 characters, of which 7 go to the number column and 1 to the newline: a
        // description over 151 bytes would be cut and lose its line break.
        std::snprintf(line, sizeof line, "  %3d  %.*s\n", static_cast<int>(info.code),
                      static_cast<int>(info.description.size()), info.description.data());
        text += line;
    }
    return text;
}

}  // namespace krm::cli

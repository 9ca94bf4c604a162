// The updater's exit codes: one per step that can fail, so that scripts can
// tell where an update stopped without reading the messages.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "krm4420/error.h"

namespace krm::cli {

enum class ExitCode : int {
    Success = 0,
    Internal = 1,  // an unexpected error inside the updater itself
    Usage = 2,
    Load = 3,
    WrongId = 4,
    Connect = 5,
    EnterAndErase = 6,
    Start = 7,
    Program = 8,
    CheckStart = 9,
    Verify = 10,
    Finish = 11,
    Reboot = 12,
    VerifyId = 13,
    SomeBoardsFailed = 14,  // several boards at once: not all of them succeeded
    Differs = 15,           // verify: the board does not hold the image
    ReadFailed = 16,        // reading the board's flash or ID block failed
    OutputFailed = 17,      // a file could not be written (--out, --backup, --report, --trace)
    ImageMismatch = 18,     // the image's SHA-256 is not the one expected
    Interrupted = 130,  // Ctrl-C or SIGTERM, as shells report SIGINT
};

struct ExitCodeInfo {
    ExitCode code;
    std::string_view step;         // the step's name in messages
    std::string_view description;  // what the code means, for --help and the README
};

std::span<const ExitCodeInfo> exit_code_table();
const ExitCodeInfo& exit_code_info(ExitCode code);

// The exit code of a failure in the step; of a cancelled one, Interrupted.
ExitCode exit_code_of(Step step);
ExitCode exit_code_of(const Error& error);

// The exit code table as --help shows it.
std::string exit_code_help();

}  // namespace krm::cli

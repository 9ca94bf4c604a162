// One firmware update from the command line: load and check the image,
// connect, then run the same update sequencer as the dialog, with a progress
// display and a reason for every failure.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "device_library.h"
#include "exit_codes.h"
#include "platform.h"
#include "progress.h"

namespace krm::cli {

struct RunOptions {
    std::string image_path;
    std::optional<std::string> port;  // the library's default (KRM4420_MCU_PORT, else COM6) when not given
    bool verify = true;               // read every block and the ID block back
    int retries = 0;                  // further attempts at a failed step that talks to the device
    ProgressStyle style = ProgressStyle::Lines;
};

struct Console {
    std::ostream& out;
    std::ostream& err;
    platform::ConsoleInfo info;
    std::function<bool()> interrupted = [] { return false; };
};

inline constexpr char kProgramName[] = "krm4420-update";

ExitCode run_update(const RunOptions& options, DeviceLibrary& library, Console& console);

}  // namespace krm::cli

// One firmware update from the command line: load and check the image,
// connect, then run the library's update job (the dialog's sequencer over
// a session), with a progress display and a reason for every failure.
// update_board does the work for one board and reports through a
// BoardObserver; run_update shows it on the console. The station runs
// update_board once per board.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "board_observer.h"
#include "exit_codes.h"
#include "failure.h"
#include "krm4420/image.h"
#include "krm4420/lab.h"
#include "krm4420/session.h"
#include "platform.h"
#include "progress.h"

namespace krm::cli {

struct RunOptions {
    std::string image_path;
    std::optional<std::string> port;  // the library's default (KRM4420_MCU_PORT, else COM6) when not given
    bool verify = true;               // read every block and the ID block back
    int retries = 0;                  // further attempts at a failed step that talks to the device
    ProgressStyle style = ProgressStyle::Lines;
    std::optional<std::string> backup_path;  // read the board into this file before erasing
    bool backup_series = false;              // backup_path names a series: the board's serial and a counter added
    bool skip_if_same = false;               // leave a board alone that already holds the image
    bool skip_blank = false;                 // do not write blocks of nothing but 0xFF
    std::optional<std::string> expect_sha256;
    bool collect_device_info = false;  // ask the device for its texts (for reports)
};

struct Console {
    std::ostream& out;
    std::ostream& err;
    platform::ConsoleInfo info;
    std::function<bool()> interrupted = [] { return false; };
    std::FILE* json = stdout;  // where --json goes: standard output
};

// Seconds per step, in the order the steps came, by the names reports use.
using StepTimes = std::vector<std::pair<std::string, double>>;
void add_step_time(StepTimes& times, std::string_view step, double seconds);

// An image as reports and records name it.
struct ImageFacts {
    std::string path;
    std::string format;  // "raw binary", "Intel HEX", "Motorola S-record"
    std::string id;      // printable
    std::uint64_t size = 0;
    std::uint64_t app_bytes = 0;
    std::uint32_t blocks = 0;
    std::string sha256;  // of the raw layout
};
ImageFacts image_facts(const Image& image);

// What an update of one board came to.
struct UpdateOutcome {
    ExitCode exit = ExitCode::Internal;
    std::optional<Failure> failure;
    bool interrupted = false;
    std::string interrupted_note;  // where the board was left
    bool up_to_date = false;       // --skip-if-same found the image already there
    std::string end_message;       // on success
    std::uint32_t blocks_skipped = 0;
    StepTimes steps;
    int retries_used = 0;
    double seconds = 0;
    std::optional<DeviceInfo> device;
    std::optional<std::string> backup_file;  // where the board's backup went
};

// Loads the image and checks it (ID, application area, --expect-sha256),
// with the dialog's texts for a file it refuses: a wrong file is refused
// before any port is touched.
std::variant<Image, Failure> prepare_image(const RunOptions& options);

// Connects the session to the board and updates it with the image the
// session was given; disconnects at the end, however it ended.
UpdateOutcome update_board(const RunOptions& options, const ImageFacts& image, Session& session,
                           BoardObserver& observer, const std::function<bool()>& interrupted);

// One board, shown on the console.
ExitCode run_update(const RunOptions& options, Session& session, Console& console);

}  // namespace krm::cli

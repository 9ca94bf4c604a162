// Several boards at once, and the lab's questions to a board: one session
// and one thread per board, one display, one report. A production line
// names its boards' ports (or their adapters' USB identity), may wait for
// boards to be put on the fixture and update board after board (--loop),
// and keeps a JSON Lines record of every board.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "device_secrets.h"
#include "krm4420/ports.h"
#include "krm4420/station.h"
#include "krm4420/usb_adapters.h"
#include "report.h"
#include "updater.h"

namespace krm::cli {

enum class Operation { Update, Info, Read, Verify };

struct StationOptions {
    Operation operation = Operation::Update;
    std::vector<std::string> ports;  // as given: paths, COM names, usb:VID:PID[:SERIAL]; empty: the default port
    RunOptions run;                  // the image, verify, retries, backup and the like, the display style
    bool json = false;               // JSON Lines on standard output, the display on standard error
    std::optional<std::string> report;
    bool wait = false;                 // wait for each board before starting
    std::optional<double> wait_limit;  // seconds; none: without limit; 0: one look, no waiting
    bool loop = false;                 // board after board on each port, until Ctrl-C
    std::optional<std::string> trace;
    std::optional<std::string> trace_dir;  // one trace per board in this directory, named after the board
    // Each port's fixture position ("A"), by index; empty, or "" where a
    // port has none.
    std::vector<std::string> positions;
    std::map<std::string, std::string> tags;  // put on every record
    // The adapters (VID:PID, "0403:6001") that --port auto picks among.
    std::vector<std::string> usb_ids = ports::default_usb_ids();
    secrets::SecretFiles secret_files;    // --key-file, --finish-pattern-file
    bool with_id = false;                 // info: also the ID block the board holds
    std::optional<std::string> out;       // read: the file
    std::optional<std::uint32_t> length;  // read: bytes of the application area
    bool reboot = true;                   // read, verify: restart the board at the end
    // Makes each board's session. Empty: one on the machine's serial ports
    // with the loader's time-outs; tests hand in sessions on in-memory lines.
    std::function<std::unique_ptr<Session>()> new_session;
};

using ports::ResolvedPort;

// Whether the run takes the station's way (rows, summary, records) rather
// than the single update's three bars.
bool runs_as_station(const StationOptions& options);

// The file of one board where a run names one file for all (--trace,
// --backup, read --out): with several boards, the board's position name
// when it has one, else its number.
std::string board_file(const StationOptions& options, const std::string& path, std::size_t index, std::size_t boards);

// The trace of one board: --trace's file as board_file names it, or a
// file in trace_dir named after the board's position, else its port;
// nullopt when no trace is asked for.
std::optional<std::string> trace_file(const StationOptions& options, std::size_t index, std::size_t boards);

// Runs the operation on every board and reports. Exit code: a single board's
// own; with several, 0 when every one succeeded, else SomeBoardsFailed;
// 130 after Ctrl-C.
ExitCode run_station(const StationOptions& options, Console& console);

}  // namespace krm::cli

#include "board_command.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <variant>

#include "auto_port.h"
#include "exit_codes.h"
#include "krm4420/files.h"
#include "krm4420/image.h"
#include "krm4420/trace.h"
#include "krm4420_version.h"
#include "platform.h"
#include "read_length.h"
#include "secret_check.h"
#include "setup_options.h"
#include "updater.h"

namespace krm::cli {
namespace {

int refuse(const std::string& why) {
    std::cerr << kProgramName << ": " << why << '\n';
    return static_cast<int>(ExitCode::Usage);
}

// Every file the run reads or writes: an output that is an input or
// another output is refused before any port is touched.
std::optional<std::string> file_problem(const BoardRequest& request) {
    RunFiles files;
    const StationOptions& s = request.station;
    if (!s.run.image_path.empty()) files.add_input("the image", s.run.image_path);
    if (!request.like.empty()) files.add_input("--like", request.like);
    const std::size_t boards = std::max<std::size_t>(1, s.ports.size());
    for (std::size_t i = 0; i < boards; ++i) {
        if (auto trace = trace_file(s, i, boards)) files.add_output("--trace", *trace);
        if (s.out) files.add_output("--out", board_file(s, *s.out, i, boards));
        // A loop's backups take names of their own, never one that exists.
        if (s.run.backup_path && !s.loop)
            files.add_output("--backup", board_file(s, *s.run.backup_path, i, boards), true);
    }
    if (s.report) files.add_output("--report", *s.report);
    return files.problem();
}

// The options as the station runs them; a refusal's text when they
// contradict each other or the station file.
std::optional<std::string> settle_options(BoardRequest& request, Operation operation, const CLI::App& used) {
    StationOptions& s = request.station;
    if (request.verify_given && request.no_verify_given) return "--verify and --no-verify contradict each other";
    s.run.verify = !request.no_verify_given;
    s.ports = request.ports;
    s.trace = request.trace;
    s.reboot = !request.no_reboot;
    s.operation = operation;
    s.wait = request.wait;
    if (request.wait_timeout) s.wait_limit = *request.wait_timeout;
    request.setup.given = given_on(&used);
    return settle_setup(request.setup, s);
}

// read: the bytes to read, from --length or as long as --like's
// application area; the refusal's text when neither gives a length.
std::optional<std::string> settle_read_length(BoardRequest& request) {
    StationOptions& s = request.station;
    std::string why;
    if (!request.length.empty()) {
        s.length = parse_length(request.length, &why);
    } else {
        RunOptions look;
        look.image_path = request.like;
        const auto prepared = prepare_image(look);
        if (const auto* image = std::get_if<Image>(&prepared)) {
            s.length = image->application_bytes();
        } else {
            why = "--like " + request.like + ": " + failure_lines(std::get<Failure>(prepared)).back();
        }
    }
    if (!s.length) return why;
    return std::nullopt;
}

Console make_console(StationOptions& s, bool quiet) {
    Console console{std::cout, std::cerr, platform::console_info()};
    if (quiet) {
        s.run.style = ProgressStyle::Silent;
    } else if (console.info.out_is_terminal) {
        s.run.style = ProgressStyle::Bars;
    }
    platform::catch_interrupts(s.run.style == ProgressStyle::Bars);
    console.interrupted = [] { return platform::interrupted(); };
    return console;
}

// One board updated as always: the three bars and the report as the
// dialog's sequence goes, the frames into --trace's file.
ExitCode run_single_update(StationOptions& s, Console& console) {
    if (!s.ports.empty()) s.run.port = s.ports.front();
    Session session;
    session.set_secret_files(s.secret_files);
    std::unique_ptr<TraceWriter> trace;
    if (s.trace) {
        auto opened =
            TraceWriter::open(*s.trace, {kProgramName, KRM4420_VERSION_STRING, s.run.port.value_or("(default port)")});
        if (!opened.writer) {
            std::cerr << kProgramName << ": " << opened.error << '\n';
            return ExitCode::OutputFailed;
        }
        trace = std::move(opened.writer);
        session.set_frame_observer(trace.get());
    }
    ExitCode exit = run_update(s.run, session, console);
    if (trace) {
        session.set_frame_observer(nullptr);
        if (!trace->close()) {
            std::cerr << kProgramName << ": the trace is incomplete: " << trace->error().value_or("?") << '\n';
            if (exit == ExitCode::Success) exit = ExitCode::OutputFailed;
        }
    }
    return exit;
}

}  // namespace

void add_port_options(CLI::App* app, BoardRequest& request) {
    app->add_option("-p,--port", request.ports,
                    "Serial port of a board: a device path, a COM name, usb:VID:PID[:SERIAL], or auto (the one "
                    "port whose adapter is of a known kind); repeat it for several boards at once (default: "
                    "KRM4420_MCU_PORT, else COM6 on Windows and /dev/ttyS5, which COM6 stands for, on Linux)")
        ->type_name("PORT")
        ->allow_extra_args(false)  // one port per --port: what follows is the file
        ->check([](const std::string& value) { return value.empty() ? "must not be empty" : ""; });
    app->add_option("--retries", request.station.run.retries,
                    "Make a failed step that talks to the device (a block, the erase, finish, reboot, a read) up to N "
                    "(0-100) more times (default 0: stop at the first failure). On a noisy line (long cables, "
                    "a fixture beside motors) 2-3 let a board pass a block the noise spoiled instead of failing "
                    "it; the read-back still catches any bad write")
        ->type_name("N")
        ->check(CLI::Range(0, 100).description(""));
    app->add_flag("--json", request.station.json,
                  "JSON Lines on standard output (events and one record per board); the display goes to "
                  "standard error");
    app->add_option("--trace", request.trace,
                    "Write every frame sent and received to FILE, decoded, the device's secrets hidden (with several "
                    "boards, one file each: FILE-A, FILE-B, ... by position name, else FILE-1, FILE-2, ...)")
        ->type_name("FILE");
    app->add_flag("-q,--quiet", request.quiet,
                  "No progress and no summary; errors (a board's failure report) still go to standard error");
}

int run_board_command(BoardRequest& request, Operation operation, const CLI::App& used) {
    StationOptions& s = request.station;
    if (auto refused = settle_options(request, operation, used)) return refuse(*refused);
    // "auto" becomes the one known adapter's port, from the station file's
    // usb_ids too.
    if (auto refused = resolve_auto_ports(s.ports, s.usb_ids, std::cerr)) return *refused;
    // The image may come from the station file.
    const bool needs_image = operation == Operation::Update || operation == Operation::Verify;
    if (needs_image && s.run.image_path.empty()) {
        std::cerr << kProgramName << ": " << CLI::RequiredError("IMAGE").what()
                  << "\nRun with --help for more information.\n";
        return static_cast<int>(ExitCode::Usage);
    }
    // Every refusal of a file comes before any port is touched.
    for (auto problem : {file_problem(request), secret_files_refusal(s.secret_files)})
        if (problem) return refuse(*problem);
    const bool sends_key = operation != Operation::Info || s.with_id;
    if (auto notice = simulated_key_notice(s.secret_files, s.ports); notice && sends_key)
        std::cerr << kProgramName << ": " << *notice << '\n';
    if (operation == Operation::Read)
        if (auto refused = settle_read_length(request)) return refuse(*refused);

    Console console = make_console(s, request.quiet);
    try {
        // One board updated as always; everything else runs as a station.
        if (runs_as_station(s)) return static_cast<int>(run_station(s, console));
        return static_cast<int>(run_single_update(s, console));
    } catch (const std::exception& e) {
        std::cerr << kProgramName << ": internal error: " << e.what() << '\n';
        return static_cast<int>(ExitCode::Internal);
    }
}

}  // namespace krm::cli

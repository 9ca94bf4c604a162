// krm4420-update: updates a KRM4420 board's firmware from the command line,
// over the same library and update sequencer as the dialog; updates many
// boards at once for a production line; and answers a lab's questions to a
// board (info, read, verify) with the loader's own commands.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "auto_port.h"
#include "convert.h"
#include "doctor_command.h"
#include "exit_codes.h"
#include "image_info.h"
#include "krm4420/files.h"
#include "krm4420/image.h"
#include "krm4420/trace.h"
#include "krm4420_version.h"
#include "platform.h"
#include "ports.h"
#include "read_length.h"
#include "secret_check.h"
#include "setup_options.h"
#include "station.h"
#include "updater.h"
#include "wait_argument.h"

namespace {

using krm::cli::ExitCode;
using krm::cli::kProgramName;

std::string version_text() {
    return std::string(kProgramName) + " " + KRM4420_VERSION_STRING + " (KRM4420_MCU_Update library " +
           KRM4420_VERSION_SHORT + ")";
}

constexpr char kUsage[] =
    "Usage: krm4420-update [OPTIONS] IMAGE             update the board(s) with an image\n"
    "       krm4420-update update [OPTIONS] IMAGE      the same\n"
    "       krm4420-update info [OPTIONS]              what a board is and holds\n"
    "       krm4420-update read [OPTIONS] --out FILE (--length N | --like IMAGE)\n"
    "                                                  read a board's flash into an image file\n"
    "       krm4420-update verify [OPTIONS] IMAGE      compare a board with an image, writing nothing\n"
    "       krm4420-update convert IN OUT.BIN          Intel HEX or S-record to a raw image\n"
    "       krm4420-update image [--json] IMAGE        an image's format, ID, sizes and SHA-256\n"
    "       krm4420-update ports [--json]              list the serial ports\n"
    "       krm4420-update doctor [--port PORT]... [--json]\n"
    "                                                  what stands between this machine and an update\n"
    "IMAGE is a raw flash copy from 0x08000000 on, an Intel HEX or a Motorola S-record file.\n";

// The main help's usage names every subcommand; a subcommand's help has
// CLI11's own.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string name) const override {
        if (app->get_parent() == nullptr) return std::string(kUsage) + "\n" + app->get_description() + "\n";
        return CLI::Formatter::make_usage(app, name) + "\n" + app->get_description() + "\n";
    }
};

std::string footer() {
    return krm::cli::exit_code_help() +
           "\n"
           "Environment:\n"
           "  KRM4420_MCU_PORT    the port when --port is not given (else COM6; on Linux /dev/ttyS5)\n"
           "  KRM4420_UNLOCK_KEY  the device's unlock key, 12 hex digits, when it is not the built-in one\n"
           "  KRM4420_UNLOCK_KEY_FILE      the file with the unlock key when --key-file is not given\n"
           "  KRM4420_FINISH_PATTERN_FILE  the file with the finish pattern when --finish-pattern-file is not given\n"
           "  KRM4420_CONFIG      the station file when --config is not given\n"
           "\n"
           "On a terminal, three bars show erase, programming and verify; otherwise one line\n"
           "is printed each time a bar passes another 10 %. Errors go to standard error.\n"
           "Station display (one row per board, a summary) with several --port, --json, --report,\n"
           "--wait, --loop or a usb: port; exit 14 only when several boards ran and not all passed.\n"
           "\n"
           "Examples:\n"
           "  krm4420-update --port /dev/ttyUSB0 firmware.bin\n"
           "  krm4420-update -q --retries 2 firmware.bin || echo \"update failed: $?\"\n"
           "  krm4420-update --port usb:0403:6001:A1B2C3 --port /dev/ttyUSB1 --report line.jsonl fw.hex\n"
           "  krm4420-update verify --port /dev/ttyUSB0 firmware.bin\n"
           "  krm4420-update image fw.hex";
}

// Everything the command line says, for whichever subcommand.
struct Command {
    krm::cli::StationOptions station;
    std::vector<std::string> ports;
    bool quiet = false;
    bool verify_given = false;
    bool no_verify_given = false;
    bool wait = false;
    std::optional<double> wait_timeout;
    std::string image_info;
    bool no_reboot = false;
    std::string length;
    std::string like;
    std::string convert_in;
    std::string convert_out;
    std::optional<std::string> trace;
};

void add_port_options(CLI::App* app, Command& c) {
    app->add_option("-p,--port", c.ports,
                    "Serial port of a board: a device path, a COM name, usb:VID:PID[:SERIAL], or auto (the one "
                    "port whose adapter is of a known kind); repeat it for several boards at once (default: KRM4420_MCU_PORT, else COM6 on Windows and /dev/ttyS5, "
                    "which COM6 stands for, on Linux)")
        ->type_name("PORT")
        ->allow_extra_args(false)  // one port per --port: what follows is the file
        ->check([](const std::string& value) { return value.empty() ? "must not be empty" : ""; });
    app->add_option("--retries", c.station.run.retries,
                    "Make a failed step that talks to the device (a block, the erase, finish, reboot, a read) up to N "
                    "(0-100) more times (default 0: stop at the first failure). On a noisy line (long cables, "
                    "a fixture beside motors) 2-3 let a board pass a block the noise spoiled instead of failing "
                    "it; the read-back still catches any bad write")
        ->type_name("N")
        ->check(CLI::Range(0, 100).description(""));
    app->add_flag("--json", c.station.json,
                  "JSON Lines on standard output (events and one record per board); the display goes to "
                  "standard error");
    app->add_option("--trace", c.trace,
                    "Write every frame sent and received to FILE, decoded, the device's secrets hidden (with several "
                    "boards, one file each: FILE-A, FILE-B, ... by position name, else FILE-1, FILE-2, ...)")
        ->type_name("FILE");
    app->add_flag("-q,--quiet", c.quiet,
                  "No progress and no summary; errors (a board's failure report) still go to standard error");
}

void add_update_options(CLI::App* app, Command& c) {
    add_port_options(app, c);
    auto& run = c.station.run;
    app->add_flag("--verify", c.verify_given,
                  "Read every block and the ID block back and compare them with the image (the default)");
    app->add_flag("--no-verify", c.no_verify_given,
                  "Leave the read-back out: faster, but a write the device garbled or lost can then pass");
    app->add_option("--report", c.station.report, "Append one JSON record per board to FILE (JSON Lines)")
        ->type_name("FILE");
    app->add_flag("--wait", c.wait,
                  "Wait until each port exists and its board answers (without limit unless --wait-timeout; "
                  "Ctrl-C ends the wait)")
        ->disable_flag_override();
    app->add_option("--wait-timeout", c.wait_timeout, "With --wait: give up after SECONDS (0: do not wait, look once)")
        ->type_name("SECONDS")
        ->check([](const std::string& v) {
            char* end = nullptr;
            const double seconds = std::strtod(v.c_str(), &end);
            return end != v.c_str() && *end == '\0' && seconds >= 0 && seconds <= 1e9
                       ? std::string()
                       : "\"" + v + "\" is not a number of seconds from 0 to 1000000000";
        });
    app->add_flag("--loop", c.station.loop,
                  "Station mode: on each port, wait for a board, update it, wait until it is taken off (its port "
                  "goes, 3 polls in a row go unanswered, or a board with another serial answers), and start again, "
                  "until Ctrl-C; the board just done is never updated twice");
    app->add_option("--backup", run.backup_path,
                    "Before erasing, read the board's ID block and application area (as long as the new image's) "
                    "into FILE, which must not exist (with several boards: FILE-A by position name, else FILE-1; with "
                    "--loop: FILE-SERIAL-N, a new file for each board); if that fails, nothing is erased")
        ->type_name("FILE");
    app->add_flag("--skip-if-same", run.skip_if_same,
                  "Before erasing, read the board back; if it already holds the image, leave it as it is");
    app->add_flag("--skip-blank", run.skip_blank,
                  "Do not write blocks that hold nothing but 0xFF (erased flash already does); they are still "
                  "read back");
    app->add_option("--expect-sha256", run.expect_sha256,
                    "Refuse an image whose SHA-256 is not HEX, before the port is touched: the hash of the raw "
                    "layout (a HEX or S-record file converted), not of the file; `krm4420-update image` shows it")
        ->type_name("HEX")
        ->check([](const std::string& v) {
            return v.size() == 64 && v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                       ? std::string()
                       : std::string("must be 64 hex digits");
        });
    app->add_option("IMAGE", run.image_path,
                    "Firmware image: a raw flash copy from 0x08000000 on, or an Intel HEX or S-record file")
        ->type_name("");
}

// Every file the run reads or writes: an output that is an input or
// another output is refused before any port is touched.
std::optional<std::string> file_problem(const Command& c, bool converting) {
    krm::RunFiles files;
    if (converting) {
        files.add_input("IN", c.convert_in);
        files.add_output("OUT.BIN", c.convert_out);
        return files.problem();
    }
    const krm::cli::StationOptions& s = c.station;
    if (!s.run.image_path.empty()) files.add_input("the image", s.run.image_path);
    if (!c.like.empty()) files.add_input("--like", c.like);
    const std::size_t boards = std::max<std::size_t>(1, s.ports.size());
    for (std::size_t i = 0; i < boards; ++i) {
        if (auto trace = krm::cli::trace_file(s, i, boards)) files.add_output("--trace", *trace);
        if (s.out) files.add_output("--out", krm::cli::board_file(s, *s.out, i, boards));
        // A loop's backups take names of their own, never one that exists.
        if (s.run.backup_path && !s.loop)
            files.add_output("--backup", krm::cli::board_file(s, *s.run.backup_path, i, boards), true);
    }
    if (s.report) files.add_output("--report", *s.report);
    return files.problem();
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream would otherwise
    // be the next descriptor handed out, the port's among them.
    krm::cli::platform::ensure_standard_streams();
    Command c;

    CLI::App app{
        "Updates the firmware of KRM4420 boards over their serial lines: enters update mode, erases,\n"
        "programs the image's application area block by block, reads it back, writes the image's ID\n"
        "block and restarts the device. Several --port update several boards at once.",
        kProgramName};
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->column_width(26);
    app.formatter(formatter);
    app.require_subcommand(0, 1);
    add_update_options(&app, c);

    CLI::App* update = app.add_subcommand("update", "Update the board(s) with an image (the default)");
    add_update_options(update, c);

    CLI::App* info = app.add_subcommand(
        "info", "Show the board's mode, information texts and finish status, without changing its mode");
    add_port_options(info, c);
    info->add_flag("--id", c.station.with_id,
                   "Also read the ID block the board holds (enters update mode, then restarts the board)");

    CLI::App* read =
        app.add_subcommand("read", "Read the board's ID block and application area into a file laid out as an image");
    add_port_options(read, c);
    read->add_option("--out", c.station.out,
                     "The file to write (with several boards: FILE-A, ... by position name, else FILE-1, FILE-2, ...)")
        ->type_name("FILE")
        ->required();
    auto* length = read->add_option("--length", c.length, "Bytes of the application area to read (K or M, KiB or MiB)")
                       ->type_name("N");
    auto* like =
        read->add_option("--like", c.like, "As many bytes as this image's application area")->type_name("IMAGE");
    length->excludes(like);
    read->add_flag("--no-reboot", c.no_reboot, "Leave the board in update mode");

    CLI::App* verify = app.add_subcommand(
        "verify", "Compare the board with an image without writing anything (exit 15 when it differs)");
    add_port_options(verify, c);
    verify->add_flag("--no-reboot", c.no_reboot, "Leave the board in update mode");
    verify->add_option("IMAGE", c.station.run.image_path,
                       "The image to compare with (raw, Intel HEX or S-record; or the station file's)")
        ->type_name("");

    CLI::App* convert = app.add_subcommand("convert", "Turn an Intel HEX or S-record file into a raw image");
    convert->add_option("IN", c.convert_in, "The file to convert")->type_name("")->required();
    convert->add_option("OUT.BIN", c.convert_out, "The raw image to write")->type_name("")->required();

    CLI::App* image = app.add_subcommand(
        "image",
        "Show an image's format, ID, sizes and SHA-256, without a board (exit 3: no image; 4: an update would "
        "refuse it)");
    image->add_option("IMAGE", c.image_info, "The image: raw, Intel HEX or S-record")->type_name("")->required();
    bool image_json = false;
    image->add_flag("--json", image_json, "As one JSON object");

    CLI::App* ports = app.add_subcommand("ports", "List the serial ports, their USB identity and whether busy");
    bool ports_json = false;
    ports->add_flag("--json", ports_json, "As a JSON array");

    krm::cli::SetupArguments setup;
    for (CLI::App* board : {&app, update, info, read, verify}) krm::cli::add_setup_options(board, setup);
    krm::cli::DoctorRequest doctor_request;
    CLI::App* doctor = krm::cli::add_doctor_command(app, doctor_request);
    for (CLI::App* sub : {update, info, read, verify, convert, image, ports, doctor}) sub->formatter(formatter);
    // Paths such as /tmp/x.bin are files, not Windows-style options.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", [] { return version_text(); });
    app.footer(footer());

    const CLI::App* used = &app;
    try {
        if (auto number = krm::cli::number_after_wait(argc, argv))
            throw CLI::ValidationError("--wait", "takes no number (\"" + *number + "\"): --wait --wait-timeout " +
                                                     *number + " waits at most that many seconds");
        app.parse(argc, argv);
        used = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
        if (c.wait_timeout && !c.wait) throw CLI::ValidationError("--wait-timeout", "needs --wait");
        if (used == read && c.length.empty() && c.like.empty())
            throw CLI::ValidationError("read", "--length N or --like IMAGE says how much to read");
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << kProgramName << ": " << e.what() << "\nRun with --help for more information.\n";
        return static_cast<int>(ExitCode::Usage);
    }

    if (*ports) return krm::cli::run_ports(ports_json, std::cout);
    if (*image) return krm::cli::run_image_info(c.image_info, image_json, std::cout, std::cerr);
    if (*doctor) return krm::cli::run_doctor(doctor_request, std::cout);
    if (*convert) {
        if (auto problem = file_problem(c, true)) {
            std::cerr << kProgramName << ": " << *problem << '\n';
            return static_cast<int>(ExitCode::Usage);
        }
        return krm::cli::run_convert(c.convert_in, c.convert_out, std::cout, std::cerr);
    }

    krm::cli::StationOptions& s = c.station;
    if (c.verify_given && c.no_verify_given) {
        std::cerr << kProgramName << ": --verify and --no-verify contradict each other\n";
        return static_cast<int>(ExitCode::Usage);
    }
    s.run.verify = !c.no_verify_given;
    s.ports = c.ports;
    s.trace = c.trace;
    s.reboot = !c.no_reboot;
    s.operation = *info     ? krm::cli::Operation::Info
                  : *read   ? krm::cli::Operation::Read
                  : *verify ? krm::cli::Operation::Verify
                            : krm::cli::Operation::Update;
    s.wait = c.wait;
    if (c.wait_timeout) s.wait_limit = *c.wait_timeout;
    setup.given = krm::cli::given_on(used);
    if (auto refused = krm::cli::settle_setup(setup, s)) {
        std::cerr << kProgramName << ": " << *refused << '\n';
        return static_cast<int>(ExitCode::Usage);
    }
    // "auto" becomes the one known adapter's port, from the station file's
    // usb_ids too.
    if (auto refused = krm::cli::resolve_auto_ports(s.ports, s.usb_ids, std::cerr)) return *refused;
    // The image may come from the station file.
    const bool needs_image = s.operation == krm::cli::Operation::Update || s.operation == krm::cli::Operation::Verify;
    if (needs_image && s.run.image_path.empty()) {
        std::cerr << kProgramName << ": " << CLI::RequiredError("IMAGE").what()
                  << "\nRun with --help for more information.\n";
        return static_cast<int>(ExitCode::Usage);
    }
    // Every refusal of a file comes before any port is touched.
    for (auto problem : {file_problem(c, false), krm::cli::secret_files_refusal(s.secret_files)}) {
        if (!problem) continue;
        std::cerr << kProgramName << ": " << *problem << '\n';
        return static_cast<int>(ExitCode::Usage);
    }
    const bool sends_key = s.operation != krm::cli::Operation::Info || s.with_id;
    if (auto notice = krm::cli::simulated_key_notice(s.secret_files, s.ports); notice && sends_key)
        std::cerr << kProgramName << ": " << *notice << '\n';
    if (s.operation == krm::cli::Operation::Read) {
        std::string why;
        if (!c.length.empty()) {
            s.length = krm::cli::parse_length(c.length, &why);
        } else {
            // As long as the application area of the given image.
            krm::cli::RunOptions look;
            look.image_path = c.like;
            const auto prepared = krm::cli::prepare_image(look);
            if (const auto* image = std::get_if<krm::Image>(&prepared)) {
                s.length = image->application_bytes();
            } else {
                why = "--like " + c.like + ": " + krm::cli::failure_lines(std::get<krm::cli::Failure>(prepared)).back();
            }
        }
        if (!s.length) {
            std::cerr << kProgramName << ": " << why << '\n';
            return static_cast<int>(ExitCode::Usage);
        }
    }

    krm::cli::Console console{std::cout, std::cerr, krm::cli::platform::console_info()};
    if (c.quiet) {
        s.run.style = krm::cli::ProgressStyle::Silent;
    } else if (console.info.out_is_terminal) {
        s.run.style = krm::cli::ProgressStyle::Bars;
    }
    krm::cli::platform::catch_interrupts(s.run.style == krm::cli::ProgressStyle::Bars);
    console.interrupted = [] { return krm::cli::platform::interrupted(); };

    try {
        // One board updated as always: the three bars and the report as the
        // dialog's sequence goes. Everything else runs as a station.
        if (krm::cli::runs_as_station(s)) return static_cast<int>(krm::cli::run_station(s, console));

        if (!s.ports.empty()) s.run.port = s.ports.front();
        krm::Session session;
        session.set_secret_files(s.secret_files);
        std::unique_ptr<krm::TraceWriter> trace;
        if (s.trace) {
            auto opened = krm::TraceWriter::open(
                *s.trace, {kProgramName, KRM4420_VERSION_STRING, s.run.port.value_or("(default port)")});
            if (!opened.writer) {
                std::cerr << kProgramName << ": " << opened.error << '\n';
                return static_cast<int>(ExitCode::OutputFailed);
            }
            trace = std::move(opened.writer);
            session.set_frame_observer(trace.get());
        }
        ExitCode exit = krm::cli::run_update(s.run, session, console);
        if (trace) {
            session.set_frame_observer(nullptr);
            if (!trace->close()) {
                std::cerr << kProgramName << ": the trace is incomplete: " << trace->error().value_or("?") << '\n';
                if (exit == ExitCode::Success) exit = ExitCode::OutputFailed;
            }
        }
        return static_cast<int>(exit);
    } catch (const std::exception& e) {
        std::cerr << kProgramName << ": internal error: " << e.what() << '\n';
        return static_cast<int>(ExitCode::Internal);
    }
}

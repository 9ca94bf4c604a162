// krm4420-update: updates a KRM4420 board's firmware from the command line,
// over the same library and update sequencer as the dialog; updates many
// boards at once for a production line; and answers a lab's questions to a
// board (info, read, verify) with the loader's own commands.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include "board_command.h"
#include "convert_command.h"
#include "doctor_command.h"
#include "exit_codes.h"
#include "image_command.h"
#include "image_info.h"
#include "info_command.h"
#include "krm4420_version.h"
#include "platform.h"
#include "ports.h"
#include "ports_command.h"
#include "read_command.h"
#include "setup_options.h"
#include "update_command.h"
#include "verify_command.h"
#include "wait_argument.h"

namespace {

using krm::cli::ExitCode;
using krm::cli::kProgramName;

// Control runs one way: main makes the standard streams usable, add_commands hands the fields of
// one Requests object to the option setup, parse runs CLI11 over the arguments and adds the checks
// that span several options, and run dispatches on the subcommand that was parsed. Parsing ends
// either in an exit code, which main returns at once, or in the CLI::App that was used, which goes
// on to the board commands. Requests is the only state the steps share, so it has to be filled by
// parse before run reads it.
std::string version_text() {
    return std::string(kProgramName) + " " + KRM4420_VERSION_STRING + " (KRM4420_MCU_Update library " +
           KRM4420_VERSION_SHORT + ")";
}

// A fixed text that nothing derives from the registered subcommands: one added in add_commands
// needs its line here as well.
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
    // Left empty because make_usage puts the description after the usage; CLI11 would otherwise
    // print it a second time, above.
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string name) const override {
        // Only the program itself has no parent; a subcommand falls through to the usage line that
        // CLI11 builds from its options.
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

// What each subcommand was given; the board's subcommands share one.
struct Requests {
    // The program's own options and the update, info, read and verify subcommands are all set up
    // on this one object, so run can pass it on whichever of them was named.
    krm::cli::BoardRequest board;
    krm::cli::ConvertRequest convert;
    krm::cli::ImageRequest image;
    bool ports_json = false;
    krm::cli::DoctorRequest doctor;
};

// CLI11 owns the subcommands and frees them with the parent app, so these pointers hold only as
// long as the app in main does.
struct Subcommands {
    CLI::App* update;
    CLI::App* info;
    CLI::App* read;
    CLI::App* verify;
    CLI::App* convert;
    CLI::App* image;
    CLI::App* ports;
    CLI::App* doctor;
};

constexpr char kDescription[] =
    "Updates the firmware of KRM4420 boards over their serial lines: enters update mode, erases,\n"
    "programs the image's application area block by block, reads it back, writes the image's ID\n"
    "block and restarts the device. Several --port update several boards at once.";

// The program's own options (an update's: update is what it does by
// default), then its subcommands in the order the help lists them.
Subcommands add_commands(CLI::App& app, Requests& r) {
    // One formatter object is shared by the program and its subcommands, so the column width set
    // here holds for every help page.
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->column_width(26);
    app.formatter(formatter);
    // Zero admits the bare form "krm4420-update IMAGE", which is an update; the upper limit of one
    // is what lets parse take front() as the subcommand used.
    app.require_subcommand(0, 1);
    krm::cli::add_update_options(&app, r.board);
    krm::cli::add_setup_options(&app, r.board.setup);
    // The initializers must stand in the order of the fields of Subcommands. All are CLI::App*, so
    // a swapped pair would still compile and run would then start the wrong command. Braces also
    // evaluate from left to right, which makes this the order of registration and so of the help.
    const Subcommands sub{krm::cli::add_update_command(app, r.board),     krm::cli::add_info_command(app, r.board),
                          krm::cli::add_read_command(app, r.board),       krm::cli::add_verify_command(app, r.board),
                          krm::cli::add_convert_command(app, r.convert),  krm::cli::add_image_command(app, r.image),
                          krm::cli::add_ports_command(app, r.ports_json), krm::cli::add_doctor_command(app, r.doctor)};
    // A new field of Subcommands has to be named in this list too, as the loop can't find it by
    // itself.
    for (CLI::App* each : {sub.update, sub.info, sub.read, sub.verify, sub.convert, sub.image, sub.ports, sub.doctor})
        each->formatter(formatter);
    // Paths such as /tmp/x.bin are files, not Windows-style options.
    app.allow_windows_style_options(false);
    // CLI11 reports this flag by throwing, so the text reaches the user through the catch block in
    // parse, with exit code 0.
    app.set_version_flag("--version", [] { return version_text(); });
    // CLI11 copies a parent's footer into a subcommand when that is created. Set after all of
    // them, this long text stays with the main help.
    app.footer(footer());
    return sub;
}

// The subcommand the command line names (the program itself for the
// default update), or the exit code when it is refused or asks for help.
std::variant<const CLI::App*, int> parse(CLI::App& app, const Subcommands& sub, const Requests& r, int argc,
                                         char** argv) {
    // Help and version requests leave app.parse as exceptions just as real errors do, so one
    // handler deals with both.
    try {
        // Comes before app.parse so that this message wins over whatever CLI11 would make of the
        // stray number. For "--wait 30" it quotes 30 and suggests "--wait --wait-timeout 30".
        if (auto number = krm::cli::number_after_wait(argc, argv))
            throw CLI::ValidationError("--wait", "takes no number (\"" + *number + "\"): --wait --wait-timeout " +
                                                     *number + " waits at most that many seconds");
        app.parse(argc, argv);
        // The checks from here on look at parsed values and therefore follow app.parse; throwing
        // CLI11's own error type sends them through the same handler as its errors.
        if (r.board.wait_timeout && !r.board.wait) throw CLI::ValidationError("--wait-timeout", "needs --wait");
        if (sub.read->parsed()) krm::cli::require_read_amount(r.board);
    } catch (const CLI::ParseError& e) {
        // Code 0 marks a request for help or the version: app.exit prints the text and returns 0,
        // so main ends successfully.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << kProgramName << ": " << e.what() << "\nRun with --help for more information.\n";
        // CLI11 has exit codes of its own for its errors; they are replaced by the program's
        // single usage code, the one its exit code help can describe.
        return static_cast<int>(ExitCode::Usage);
    }
    // The result is never a null pointer: without a subcommand it is the program's own app, whose
    // options are then the ones in use.
    return app.get_subcommands().empty() ? &app : app.get_subcommands().front();
}

// At most one subcommand can have been parsed, so the order of these tests doesn't matter. The
// first four return without looking at r.board; the rest share run_board_command and differ in the
// operation.
int run(const Subcommands& sub, Requests& r, const CLI::App& used) {
    using krm::cli::Operation;
    if (sub.ports->parsed()) return krm::cli::run_ports(r.ports_json, std::cout);
    if (sub.image->parsed()) return krm::cli::run_image_info(r.image.path, r.image.json, std::cout, std::cerr);
    if (sub.doctor->parsed()) return krm::cli::run_doctor(r.doctor, std::cout);
    if (sub.convert->parsed()) return krm::cli::run_convert_command(r.convert);
    // Update is the fallback, which covers both the word "update" and a command line without any
    // subcommand.
    const Operation operation = sub.info->parsed()     ? Operation::Info
                                : sub.read->parsed()   ? Operation::Read
                                : sub.verify->parsed() ? Operation::Verify
                                                       : Operation::Update;
    return krm::cli::run_board_command(r.board, operation, used);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream would otherwise
    // be the next descriptor handed out, the port's among them.
    krm::cli::platform::ensure_standard_streams();
    // Declared before app, and so destroyed after it, because the options registered on app refer
    // to these fields.
    Requests requests;
    CLI::App app{kDescription, kProgramName};
    const Subcommands sub = add_commands(app, requests);
    const auto parsed = parse(app, sub, requests, argc, argv);
    // The variant holds an int for a refused command line and for help alike; a pointer means
    // there is work to do.
    if (const int* exit = std::get_if<int>(&parsed)) return *exit;
    return run(sub, requests, *std::get<const CLI::App*>(parsed));
}

// krm4420-update: updates a KRM4420 board's firmware from the command line,
// over the same library and update sequencer as the dialog.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "core_library.h"
#include "exit_codes.h"
#include "krm4420_version.h"
#include "platform.h"
#include "updater.h"

namespace {

using krm::cli::ExitCode;

std::string version_text() {
    return std::string(krm::cli::kProgramName) + " " + KRM4420_VERSION_STRING + " (KRM4420_MCU_Update library " +
           KRM4420_VERSION_SHORT + ")";
}

// Usage first, then what the program does: the order of most command-line
// tools' help.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string name) const override {
        return CLI::Formatter::make_usage(app, name) + "\n" + app->get_description() + "\n";
    }
};

std::string footer() {
    return krm::cli::exit_code_help() +
           "\n"
           "Environment:\n"
           "  KRM4420_MCU_PORT    the port when --port is not given (default COM6, on Linux /dev/ttyS5)\n"
           "  KRM4420_UNLOCK_KEY  the device's unlock key, 12 hex digits, when it is not the built-in one\n"
           "\n"
           "On a terminal, three bars show erase, programming and verify; otherwise one line\n"
           "is printed each time a bar passes another 10 %. Errors go to standard error.\n"
           "\n"
           "Examples:\n"
           "  krm4420-update --port /dev/ttyUSB0 firmware.bin\n"
           "  krm4420-update -q --retries 2 firmware.bin || echo \"update failed: $?\"";
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream would otherwise
    // be the next descriptor handed out, the port's among them.
    krm::cli::platform::ensure_standard_streams();
    krm::cli::RunOptions options;
    bool quiet = false;
    std::string port;

    CLI::App app{
        "Updates the firmware of a KRM4420 board over its serial line: enters update mode,\n"
        "erases, programs the image's application area block by block, optionally verifies\n"
        "it, writes the image's ID block and restarts the device.",
        krm::cli::kProgramName};
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->column_width(24);
    app.formatter(formatter);
    app.add_option("-p,--port", port, "Serial port of the device (default: KRM4420_MCU_PORT, else COM6)")
        ->type_name("DEVICE")
        ->check([](const std::string& value) { return value.empty() ? "must not be empty" : ""; });
    app.add_flag("--verify,!--no-verify", options.verify,
                 "Read every block and the ID block back and compare them with the image (the default); "
                 "--no-verify leaves this out")
        ->default_val(true);
    app.add_option("--retries", options.retries,
                   "Make a failed step that talks to the device (a block, the erase, finish, reboot) up to N (0-100) "
                   "more times (default 0)")
        ->type_name("N")
        ->check(CLI::Range(0, 100).description(""));
    app.add_flag("-q,--quiet", quiet, "No progress and no summary; errors only");
    app.add_option("FILE.BIN", options.image_path, "Firmware image: a raw flash copy from 0x08000000 on")
        ->type_name("")
        ->required();
    // Paths such as /tmp/x.bin are files, not Windows-style options.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", [] { return version_text(); });
    app.footer(footer());

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << krm::cli::kProgramName << ": " << e.what() << "\nRun with --help for more information.\n";
        return static_cast<int>(ExitCode::Usage);
    }
    if (!port.empty()) options.port = port;

    krm::cli::Console console{std::cout, std::cerr, krm::cli::platform::console_info()};
    if (quiet) {
        options.style = krm::cli::ProgressStyle::Silent;
    } else if (console.info.out_is_terminal) {
        options.style = krm::cli::ProgressStyle::Bars;
    }
    krm::cli::platform::catch_interrupts(options.style == krm::cli::ProgressStyle::Bars);
    console.interrupted = [] { return krm::cli::platform::interrupted(); };

    krm::Session session;
    krm::cli::CoreLibrary library(session, options.port.value_or(""));
    try {
        return static_cast<int>(krm::cli::run_update(options, library, console));
    } catch (const std::exception& e) {
        library.disconnect();
        std::cerr << krm::cli::kProgramName << ": internal error: " << e.what() << '\n';
        return static_cast<int>(ExitCode::Internal);
    }
}

/*
 * Puts the options of an update on a CLI11 App and binds each to a field of the caller's
 * BoardRequest, so that parsing the command line fills the request directly. The subcommand is
 * built from the same option list the program itself can take, with the setup options added after
 * it. Two validators turn a bad number of seconds or a bad hash into a parse error. The bindings
 * are references, so the request must outlive the parse.
 */
#include "update_command.h"

#include <cstdlib>

#include "setup_options.h"

namespace krm::cli {
namespace {

// strtod leaves end where it stopped: at the start if it found no number, at the terminator if it
// used the whole text. So "2.5" passes, while "5s" and "-1" are refused; NaN fails the comparisons
// too. CLI11 takes an empty result as accepted and other text as the error.
std::string seconds_problem(const std::string& v) {
    char* end = nullptr;
    const double seconds = std::strtod(v.c_str(), &end);
    return end != v.c_str() && *end == '\0' && seconds >= 0 && seconds <= 1e9
               ? std::string()
               : "\"" + v + "\" is not a number of seconds from 0 to 1000000000";
}

std::string sha256_problem(const std::string& v) {
    return v.size() == 64 && v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
               ? std::string()
               : std::string("must be 64 hex digits");
}

}  // namespace

void add_update_options(CLI::App* app, BoardRequest& request) {
    add_port_options(app, request);
    // A reference into the request, not a copy: the options write through it after this function
    // has returned.
    auto& run = request.station.run;
    app->add_flag("--verify", request.verify_given,
                  "Read every block and the ID block back and compare them with the image (the default)");
    app->add_flag("--no-verify", request.no_verify_given,
                  "Leave the read-back out: faster, but a write the device garbled or lost can then pass");
    app->add_option("--report", request.station.report, "Append one JSON record per board to FILE (JSON Lines)")
        ->type_name("FILE");
    // Without the override a value as in `--wait=5` is an error; seconds belong to --wait-timeout.
    app->add_flag("--wait", request.wait,
                  "Wait until each port exists and its board answers (without limit unless --wait-timeout; "
                  "Ctrl-C ends the wait)")
        ->disable_flag_override();
    app->add_option("--wait-timeout", request.wait_timeout,
                    "With --wait: give up after SECONDS (0: do not wait, look once)")
        ->type_name("SECONDS")
        ->check(seconds_problem);
    app->add_flag("--loop", request.station.loop,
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
        ->check(sha256_problem);
    // Not marked as required, so a command line without IMAGE still parses and leaves image_path
    // as it was.
    app->add_option("IMAGE", run.image_path,
                    "Firmware image: a raw flash copy from 0x08000000 on, or an Intel HEX or S-record file")
        ->type_name("");
}

CLI::App* add_update_command(CLI::App& app, BoardRequest& request) {
    CLI::App* update = app.add_subcommand("update", "Update the board(s) with an image (the default)");
    add_update_options(update, request);
    add_setup_options(update, request.setup);
    return update;
}

}  // namespace krm::cli

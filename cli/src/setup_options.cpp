/*
 * Adds the shared setup options to a subcommand and builds the test that tells whether one of them
 * was typed. Parsing fills the caller's SetupArguments through references.
 */
#include "setup_options.h"

#include "station_file.h"

namespace krm::cli {

// CLI11 keeps references to the fields of args, so args must live until parsing is done.
void add_setup_options(CLI::App* app, SetupArguments& args) {
    app->add_option("--key-file", args.key_file,
                    "Read the board's unlock key from FILE (12 hex digits; white space allowed), which only its owner "
                    "may write; a real board needs it (default: KRM4420_UNLOCK_KEY_FILE, else KRM4420_UNLOCK_KEY, "
                    "else the key built in)")
        ->type_name("FILE");
    app->add_option("--finish-pattern-file", args.pattern_file,
                    "Read the finish pattern from FILE (32 hex digits), under the key file's rules (default: "
                    "KRM4420_FINISH_PATTERN_FILE, else the pattern built in)")
        ->type_name("FILE");
    app->add_option("--config", args.config,
                    "Station file (TOML; default: KRM4420_CONFIG): image, expect_sha256, verify, retries, "
                    "skip_blank, skip_if_same, report, trace_dir, key_file, finish_pattern_file, wait, loop, tags, "
                    "usb_ids and [[position]] entries (name, port); options on the command line win; relative paths "
                    "in it are relative to its own directory")
        ->type_name("FILE");
    // Without allow_extra_args(false) a list option would go on taking the words after its first
    // value; here each --tag takes one.
    app->add_option("--tag", args.tags,
                    "Put KEY=VALUE into every record's tags (lot, operator, station); repeat it for several; wins "
                    "over the station file's tag of the same KEY")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false);
}

// The returned function keeps the bare pointer, so the app must outlive it, and it is to be asked
// after parsing.
std::function<bool(const std::string&)> given_on(const CLI::App* used) {
    return [used](const std::string& option) {
        // An option the subcommand does not have gives null and counts as not given, instead of
        // throwing.
        const CLI::Option* o = used->get_option_no_throw(option);
        return o != nullptr && o->count() > 0;
    };
}

}  // namespace krm::cli

/*
 * Declares the `verify` subcommand and binds its port options, --no-reboot, IMAGE and setup
 * options to the caller's BoardRequest, which must outlive the parse.
 */
#include "verify_command.h"

#include "setup_options.h"

namespace krm::cli {

CLI::App* add_verify_command(CLI::App& app, BoardRequest& request) {
    CLI::App* verify = app.add_subcommand(
        "verify", "Compare the board with an image without writing anything (exit 15 when it differs)");
    add_port_options(verify, request);
    verify->add_flag("--no-reboot", request.no_reboot, "Leave the board in update mode");
    // Fills the same field as the update's IMAGE, and is optional.
    verify
        ->add_option("IMAGE", request.station.run.image_path,
                     "The image to compare with (raw, Intel HEX or S-record; or the station file's)")
        ->type_name("");
    add_setup_options(verify, request.setup);
    return verify;
}

}  // namespace krm::cli

/*
 * Declares the info subcommand from the shared port and setup options plus --id, all bound to the
 * one BoardRequest that the caller keeps until parsing ends.
 */
#include "info_command.h"

#include "setup_options.h"

namespace krm::cli {

CLI::App* add_info_command(CLI::App& app, BoardRequest& request) {
    CLI::App* info = app.add_subcommand(
        "info", "Show the board's mode, information texts and finish status, without changing its mode");
    add_port_options(info, request);
    info->add_flag("--id", request.station.with_id,
                   "Also read the ID block the board holds (enters update mode, then restarts the board)");
    add_setup_options(info, request.setup);
    return info;
}

}  // namespace krm::cli

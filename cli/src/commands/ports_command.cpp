/*
 * Declares the ports subcommand and binds --json to the caller's bool, which must outlive parsing.
 */
#include "ports_command.h"

namespace krm::cli {

CLI::App* add_ports_command(CLI::App& app, bool& json) {
    CLI::App* ports = app.add_subcommand("ports", "List the serial ports, their USB identity and whether busy");
    ports->add_flag("--json", json, "As a JSON array");
    return ports;
}

}  // namespace krm::cli

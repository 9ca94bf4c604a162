// The `ports` subcommand's place on the command line.
#pragma once

#include <CLI/CLI.hpp>

namespace krm::cli {

// Adds `ports [--json]`, setting json when --json is given.
CLI::App* add_ports_command(CLI::App& app, bool& json);

}  // namespace krm::cli

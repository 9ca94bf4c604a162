// The `info` subcommand's place on the command line.
#pragma once

#include <CLI/CLI.hpp>

#include "board_command.h"

namespace krm::cli {

// Adds `info [OPTIONS] [--id]`, filling request when it is used.
CLI::App* add_info_command(CLI::App& app, BoardRequest& request);

}  // namespace krm::cli

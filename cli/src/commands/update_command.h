// The `update` subcommand's place on the command line; the program itself
// takes the same options, update being what it does by default.
#pragma once

#include <CLI/CLI.hpp>

#include "board_command.h"

namespace krm::cli {

// The port options, then what an update is asked to do and the IMAGE.
void add_update_options(CLI::App* app, BoardRequest& request);

// Adds `update [OPTIONS] IMAGE`, filling request when it is used.
CLI::App* add_update_command(CLI::App& app, BoardRequest& request);

}  // namespace krm::cli

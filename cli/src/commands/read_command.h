// The `read` subcommand's place on the command line.
#pragma once

#include <CLI/CLI.hpp>

#include "board_command.h"

namespace krm::cli {

// Adds `read [OPTIONS] --out FILE (--length N | --like IMAGE)`, filling
// request when it is used.
CLI::App* add_read_command(CLI::App& app, BoardRequest& request);

// After parsing: throws CLI::ValidationError when neither --length nor
// --like says how much to read.
void require_read_amount(const BoardRequest& request);

}  // namespace krm::cli

// What the subcommands that talk to a board (update, info, read, verify)
// share: the options as the command line gave them, the port options, and
// the way from a parsed command line to the boards.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "station.h"
#include "station_setup.h"

namespace krm::cli {

// Everything a board's subcommand may be given; each fills in its part.
struct BoardRequest {
    StationOptions station;
    std::vector<std::string> ports;
    bool quiet = false;
    bool verify_given = false;
    bool no_verify_given = false;
    bool wait = false;
    std::optional<double> wait_timeout;
    bool no_reboot = false;
    std::string length;  // read: as written, "64K"
    std::string like;    // read: an image as long as the board's to read
    std::optional<std::string> trace;
    SetupArguments setup;
};

// --port, --retries, --json, --trace, --quiet.
void add_port_options(CLI::App* app, BoardRequest& request);

// Settles the options with the station file, refuses what cannot run
// before any port is touched, and runs the operation on the board(s): the
// exit code. used: the subcommand that was parsed (the program itself for
// the default update).
int run_board_command(BoardRequest& request, Operation operation, const CLI::App& used);

}  // namespace krm::cli

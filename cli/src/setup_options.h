// The options a station and a real desk add to every subcommand that talks
// to a board: the station file, the key and pattern files, the tags.
#pragma once

#include <CLI/CLI.hpp>

#include "station_setup.h"

namespace krm::cli {

void add_setup_options(CLI::App* app, SetupArguments& args);

// Whether the subcommand's command line gave the option: the station file
// fills in only what it did not.
std::function<bool(const std::string&)> given_on(const CLI::App* used);

}  // namespace krm::cli

// The `convert` subcommand's place on the command line.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace krm::cli {

struct ConvertRequest {
    std::string in;
    std::string out;
};

// Adds `convert IN OUT.BIN`, filling request when it is used.
CLI::App* add_convert_command(CLI::App& app, ConvertRequest& request);

// Refuses an output that is the input, then converts: the exit code.
int run_convert_command(const ConvertRequest& request);

}  // namespace krm::cli

// The `image` subcommand's place on the command line.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace krm::cli {

struct ImageRequest {
    std::string path;
    bool json = false;
};

// Adds `image [--json] IMAGE`, filling request when it is used.
CLI::App* add_image_command(CLI::App& app, ImageRequest& request);

}  // namespace krm::cli

// A run's settings from two places: the command line and the station file
// (--config, else KRM4420_CONFIG). The command line wins, setting by
// setting (tags key by key): a station file holds the desk's defaults, and
// an operator overrides one without editing it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "station.h"
#include "station_file.h"

namespace krm::cli {

// What the command line says beyond StationOptions.
struct SetupArguments {
    std::optional<std::string> config;  // --config FILE
    std::string key_file;               // --key-file FILE
    std::string pattern_file;           // --finish-pattern-file FILE
    std::vector<std::string> tags;      // --tag KEY=VALUE, as given
    // Whether the command line gave the option ("--retries").
    std::function<bool(const std::string& option)> given = [](const std::string&) { return false; };
};

// Puts the station file's settings where the command line gave none. The
// image and the update's settings apply to the operations that use them.
void apply_station_file(const StationFile& file, const SetupArguments& args, StationOptions& options);

// Reads the station file (if any is named), then merges it, the tags and
// the secret files into options. nullopt, else why the run is refused
// (exit 2, before any port is touched).
std::optional<std::string> settle_setup(const SetupArguments& args, StationOptions& options);

}  // namespace krm::cli

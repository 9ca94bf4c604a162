/*
 * Merges a station's settings into StationOptions. settle_setup first stores what the command line
 * gave for the secret files and tags, then looks for a station file and hands it to
 * apply_station_file, which fills the settings left open. That function picks by o.operation which
 * groups apply and asks args.given about options, so o.operation must be set beforehand. Errors
 * come back as text and stop the merge where it stands.
 */
#include "station_setup.h"

#include <cstdlib>

#include "tags.h"

namespace krm::cli {
namespace {

// Copies a value if the file has it and the command line is silent; otherwise into keeps its
// present value, default included.
template <typename T>
void take(const std::optional<T>& from_file, bool given_on_command_line, T& into) {
    if (from_file && !given_on_command_line) into = *from_file;
}

void take_path(const std::optional<std::string>& from_file, bool given_on_command_line,
               std::optional<std::string>& into) {
    if (from_file && !given_on_command_line) into = from_file;
}

// Without --port the positions are the ports; with --port, a port that is
// a position's keeps that position's name.
void apply_positions(const std::vector<Position>& positions, bool ports_given, StationOptions& o) {
    // A file without positions leaves both the ports and the names as they were.
    if (positions.empty()) return;
    if (!ports_given) {
        o.ports.clear();
        for (const Position& p : positions) o.ports.push_back(p.port);
    }
    // Names run parallel to ports, index by index, with an empty name for a port no position
    // claims. With positions left=COM4 and right=COM5 and --port COM5, ports stays {COM5} and
    // positions becomes {right}.
    o.positions.assign(o.ports.size(), std::string());
    for (std::size_t i = 0; i < o.ports.size(); ++i)
        for (const Position& p : positions)
            if (p.port == o.ports[i]) o.positions[i] = p.name;
}

void apply_update_settings(const StationFile& file, const SetupArguments& args, StationOptions& o) {
    RunOptions& run = o.run;
    // Two options settle this one setting, so either of them keeps the file's value out.
    if (file.verify && !args.given("--verify") && !args.given("--no-verify")) run.verify = *file.verify;
    take(file.skip_blank, args.given("--skip-blank"), run.skip_blank);
    take(file.skip_if_same, args.given("--skip-if-same"), run.skip_if_same);
    take_path(file.report, args.given("--report"), o.report);
    take(file.loop, args.given("--loop"), o.loop);
    if (file.wait && !args.given("--wait")) {
        o.wait = file.wait->wait;
        o.wait_limit = file.wait->limit;
    }
}

std::optional<std::string> config_path(const SetupArguments& args) {
    if (args.config) return args.config;
    const char* named = std::getenv(kConfigVariable);
    // A variable set to nothing counts as unset, so no file is opened for it.
    if (named != nullptr && *named != '\0') return std::string(named);
    return std::nullopt;
}

}  // namespace

void apply_station_file(const StationFile& file, const SetupArguments& args, StationOptions& o) {
    const bool uses_image = o.operation == Operation::Update || o.operation == Operation::Verify;
    if (uses_image && file.image && o.run.image_path.empty()) o.run.image_path = *file.image;
    if (uses_image) take_path(file.expect_sha256, args.given("--expect-sha256"), o.run.expect_sha256);
    if (o.operation == Operation::Update) apply_update_settings(file, args, o);
    take(file.retries, args.given("--retries"), o.run.retries);
    if (file.trace_dir && !args.given("--trace")) o.trace_dir = file.trace_dir;
    if (file.key_file && !args.given("--key-file")) o.secret_files.unlock_key = *file.key_file;
    if (file.finish_pattern_file && !args.given("--finish-pattern-file"))
        o.secret_files.finish_pattern = *file.finish_pattern_file;
    // emplace leaves an existing key alone, which is how a --tag already in o.tags beats the
    // file's tag.
    for (const auto& [key, value] : file.tags) o.tags.emplace(key, value);
    if (file.usb_ids) o.usb_ids = *file.usb_ids;
    apply_positions(file.positions, args.given("--port"), o);
}

std::optional<std::string> settle_setup(const SetupArguments& args, StationOptions& o) {
    if (!args.key_file.empty()) o.secret_files.unlock_key = args.key_file;
    if (!args.pattern_file.empty()) o.secret_files.finish_pattern = args.pattern_file;
    // Runs before the file is merged: apply_station_file relies on these tags being there. A
    // malformed tag ends the run's setup without reading the file.
    for (const std::string& tag : args.tags)
        if (auto why = add_tag(o.tags, tag)) return why;
    const auto path = config_path(args);
    if (!path) return std::nullopt;
    auto read = read_station_file(*path);
    if (const auto* why = std::get_if<std::string>(&read)) return *why;
    apply_station_file(std::get<StationFile>(read), args, o);
    return std::nullopt;
}

}  // namespace krm::cli

// Each board's own files when a run names one for all: a desk finds the
// trace or the backup of position "A" by its name, not by the order in
// which the ports were listed.
#include <filesystem>

#include "krm4420/station.h"
#include "port_names.h"
#include "station.h"

namespace krm::cli {
namespace {

// A name as part of a file name: what does not belong there becomes '_'.
std::string file_name_part(const std::string& name) {
    std::string part;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
        part += plain ? c : '_';
    }
    return part.empty() || part == "." || part == ".." ? "_" + part : part;
}

std::string position_of(const StationOptions& options, std::size_t index) {
    return index < options.positions.size() ? options.positions[index] : std::string();
}

// The port's own name without the directory every port shares.
std::string port_part(const StationOptions& options, std::size_t index) {
    std::string port = index < options.ports.size() ? options.ports[index] : port_names::configured_port();
    if (port.rfind("/dev/", 0) == 0) port.erase(0, 5);
    return file_name_part(port);
}

}  // namespace

std::string board_file(const StationOptions& options, const std::string& path, std::size_t index, std::size_t boards) {
    const std::string position = position_of(options, index);
    if (boards <= 1 || position.empty()) return station::file_for_board(path, index, boards);
    const std::filesystem::path p(path);
    std::filesystem::path name = p.stem();
    name += "-" + file_name_part(position);
    name += p.extension();
    return (p.parent_path() / name).string();
}

std::optional<std::string> trace_file(const StationOptions& options, std::size_t index, std::size_t boards) {
    if (options.trace) return board_file(options, *options.trace, index, boards);
    if (!options.trace_dir) return std::nullopt;
    const std::string position = position_of(options, index);
    const std::string name = position.empty() ? port_part(options, index) : file_name_part(position);
    return (std::filesystem::path(*options.trace_dir) / (name + ".trace")).string();
}

}  // namespace krm::cli

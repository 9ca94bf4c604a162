// A station's settings in a file it keeps under version control (TOML):
// the image, the checks, the report, the key file, the tags and the named
// fixture positions with their ports. Reading it checks every key, type and
// value; a wrong one is refused with the file, the line and the key, so a
// station never runs on a setting it misread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace krm::cli {

// The variable that names a station file when --config is not given.
inline constexpr char kConfigVariable[] = "KRM4420_CONFIG";

// A fixture position: its name on the desk and the port of its board.
struct Position {
    std::string name;
    std::string port;
};

// wait = true (no limit), false (do not wait) or a number of seconds.
struct WaitSetting {
    bool wait = false;
    std::optional<double> limit;
};

// What the file sets; a key it leaves out is nullopt (or empty). Paths are
// made relative to the file's directory, not to where the program runs.
struct StationFile {
    std::optional<std::string> image;
    std::optional<std::string> expect_sha256;
    std::optional<bool> verify;
    std::optional<int> retries;
    std::optional<bool> skip_blank;
    std::optional<bool> skip_if_same;
    std::optional<std::string> report;
    std::optional<std::string> trace_dir;
    std::optional<std::string> key_file;
    std::optional<std::string> finish_pattern_file;
    std::optional<WaitSetting> wait;
    std::optional<bool> loop;
    std::map<std::string, std::string> tags;
    std::optional<std::vector<std::string>> usb_ids;  // "VID:PID", four hex digits each
    std::vector<Position> positions;
};

// The file's settings, or why it is refused: "station.toml:7: retries: ...".
// path names the file in messages and anchors its relative paths.
std::variant<StationFile, std::string> parse_station_file(std::string_view text, const std::string& path);

// The largest station file read: 1 MiB.
inline constexpr std::uintmax_t kStationFileLimit = 1024 * 1024;

// Reads and parses the file at path; a file larger than kStationFileLimit
// is refused with its size before it is read.
std::variant<StationFile, std::string> read_station_file(const std::string& path);

}  // namespace krm::cli

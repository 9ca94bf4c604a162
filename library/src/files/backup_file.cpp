#include "krm4420/files.h"

#include <filesystem>

#include "file_system.h"

namespace krm {
namespace {

// A station writes a few backups a board; a series this long is a
// directory that wants clearing out, not a reason to go on.
constexpr unsigned kLongestSeries = 100000;
constexpr std::size_t kLongestSerial = 32;

bool fits_a_file_name(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// The device says what its serial is: nothing of it may reach beyond the
// file's own name (no '/', no "..", no control characters).
std::string serial_for_file_name(std::string_view serial) {
    std::string name;
    for (char c : serial.substr(0, kLongestSerial)) name += fits_a_file_name(c) ? c : '_';
    if (name.find_first_not_of('.') == std::string::npos) return "unknown";
    return name;
}

}  // namespace

std::string series_name(const std::string& path, std::string_view serial, unsigned counter) {
    const std::filesystem::path p(path);
    std::filesystem::path name = p.stem();
    name += '-';
    name += serial_for_file_name(serial);
    name += '-';
    name += std::to_string(counter);
    name += p.extension();
    return (p.parent_path() / name).string();
}

BackupWritten write_backup(const std::string& path, bool series, std::string_view serial,
                           std::span<const std::uint8_t> bytes) {
    if (!series) {
        const NewFileResult r = write_new_file_atomically(path, bytes);
        if (r.outcome == NewFile::Written) return {path, {}};
        if (r.outcome == NewFile::NameTaken)
            return {std::nullopt, path + " exists, and a backup never replaces a file"};
        return {std::nullopt, r.error};
    }
    for (unsigned counter = 1; counter <= kLongestSeries; ++counter) {
        const std::string name = series_name(path, serial, counter);
        // Looked at first so that a long series is not written out once per
        // name taken; a name taken meanwhile is still never replaced.
        if (platform::file_identity(name)) continue;
        const NewFileResult r = write_new_file_atomically(name, bytes);
        if (r.outcome == NewFile::Written) return {name, {}};
        if (r.outcome == NewFile::Failed) return {std::nullopt, r.error};
    }
    return {std::nullopt, "every name of the series " + series_name(path, serial, 1) + " ... up to " +
                              std::to_string(kLongestSeries) + " is taken"};
}

}  // namespace krm

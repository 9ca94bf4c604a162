// Where a board's backup goes. A backup never takes another file's place: a
// run that names its backup file gets that file new or not at all, and a
// station taking board after board (--loop) writes a series, each board's
// file named with the board's serial number and the first free counter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace krm::cli {

// "backup-SN-0001-3.bin" for "backup.bin", the serial "SN-0001" and the
// counter 3. Characters that do not belong in a file name become '_', and
// a board without a serial is "unknown".
std::string series_name(const std::string& path, std::string_view serial, unsigned counter);

struct BackupWritten {
    std::optional<std::string> path;  // the file written
    std::string error;                // else why not
};

// Writes the backup as a new file: at path, or with series at the first free
// name of the series for this serial.
BackupWritten write_backup(const std::string& path, bool series, std::string_view serial,
                           std::span<const std::uint8_t> bytes);

}  // namespace krm::cli

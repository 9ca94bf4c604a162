// What output files need of the operating system beyond the standard
// library: which file a name leads to, giving a new file its name without
// ever replacing another, and (krm::AppendFile) appending a record in one
// write. One implementation per OS, chosen by the build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krm::platform {

// A file as the system knows it, whatever name leads to it: the device and
// inode on POSIX, the volume serial number and file index on Windows. Two
// names of one file (hard links, symbolic links, "a/../b") give equal
// identities.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool regular = false;  // a plain file, not a device, pipe or directory

    bool same_file(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
};

// nullopt when nothing can be found at the path (symbolic links followed).
std::optional<FileIdentity> file_identity(const std::string& path);

enum class Published { Done, NameTaken, Failed };
struct PublishResult {
    Published outcome = Published::Failed;
    std::string error;  // Failed: why, with the system's reason
};

// Gives the complete file at temp_path the name target, in one step, unless
// something already has that name: then nothing changes (NameTaken) and
// temp_path is left for the caller to remove. Both lie in one directory.
PublishResult publish_new_file(const std::string& temp_path, const std::string& target);

}  // namespace krm::platform

// Writing a whole file so that whoever reads the path sees either the old
// content or all of the new, never a part: the bytes go to a temporary file
// in the same directory, which then replaces the path in one rename.
//
// This guards against a write cut short (a full disk, an error, the program
// stopped) leaving a truncated image behind. It does not flush the data to
// the disk before the rename, so a power cut just after it can still lose
// the new content. A symbolic link at the path is replaced, not followed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace krm::cli {

// nullopt when the file has been written; else what went wrong, with the
// system's reason ("cannot create /out/fw.bin.tmp-1a2b3c4d: Permission denied").
std::optional<std::string> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);

// The same for a file that must not replace another (a backup): the name is
// given to the new content only where nothing has it yet, in one step.
enum class NewFile { Written, NameTaken, Failed };
struct NewFileResult {
    NewFile outcome = NewFile::Failed;
    std::string error;  // Failed: why
};
NewFileResult write_new_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace krm::cli

// Opening a firmware file for binary reading ("rb"). Opening never waits:
// a FIFO without a writer, for one, opens at once and reads as empty.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace krm::platform {

// Null when the file cannot be opened.
std::FILE* open_for_reading(const char* path);

// Opens path for binary reading ("rb"). Null when it cannot be opened,
// also when the path is not valid UTF-16 and the platform needs it to be.
std::FILE* open_for_reading_utf16(const char16_t* path);

// The same for a path as the standard library holds it: the system's own
// characters, so that on Windows a name outside the ANSI code page opens.
std::FILE* open_for_reading(const std::filesystem::path& path);

// The file could not be opened: why, from the system ("No such file or
// directory", "it is a directory"); empty when it opens now.
std::string why_file_cannot_be_opened(const std::filesystem::path& path);

}  // namespace krm::platform

// Opening a firmware file for binary reading ("rb"). Opening never waits:
// a FIFO without a writer, for one, opens at once and reads as empty.
#pragma once

#include <cstdio>

namespace krm::platform {

// Null when the file cannot be opened.
std::FILE* open_for_reading(const char* path);

// Opens path for binary reading ("rb"). Null when it cannot be opened,
// also when the path is not valid UTF-16 and the platform needs it to be.
std::FILE* open_for_reading_utf16(const char16_t* path);

}  // namespace krm::platform

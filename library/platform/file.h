// Opening a firmware file by a 16-bit (UTF-16) path.
#pragma once

#include <cstdio>

namespace krm::platform {

// Opens path for binary reading ("rb"). Null when it cannot be opened,
// also when the path is not valid UTF-16 and the platform needs it to be.
std::FILE* open_for_reading_utf16(const char16_t* path);

}  // namespace krm::platform

// Windows file names: 8-bit paths are in the ANSI code page, 16-bit paths
// are UTF-16 and go to the wide C runtime call unchanged.
#include <cwchar>

#include "file.h"

namespace krm::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is UTF-16 on Windows");

std::FILE* open_for_reading(const char* path) {
    if (path == nullptr) return nullptr;
    return std::fopen(path, "rb");
}

std::FILE* open_for_reading_utf16(const char16_t* path) {
    if (path == nullptr) return nullptr;
    return ::_wfopen(reinterpret_cast<const wchar_t*>(path), L"rb");
}

}  // namespace krm::platform

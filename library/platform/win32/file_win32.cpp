// Windows file names: 8-bit paths are in the ANSI code page, 16-bit paths
// are UTF-16 and go to the wide C runtime call unchanged.
#include <cerrno>
#include <cstring>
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

std::FILE* open_for_reading(const std::filesystem::path& path) {
    return ::_wfopen(path.c_str(), L"rb");
}

std::string why_file_cannot_be_opened(const std::filesystem::path& path) {
    std::FILE* f = ::_wfopen(path.c_str(), L"rb");
    if (f == nullptr) return std::strerror(errno);
    std::fclose(f);
    return {};
}

}  // namespace krm::platform

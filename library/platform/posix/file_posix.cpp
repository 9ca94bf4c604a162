// POSIX file names are bytes; the UTF-16 path is converted to UTF-8.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file.h"

namespace krm::platform {
namespace {

bool utf16_to_utf8(const char16_t* in, std::string& out) {
    for (; *in != 0; ++in) {
        char32_t c = *in;
        if (c >= 0xD800 && c <= 0xDBFF) {
            const char32_t low = in[1];
            if (low < 0xDC00 || low > 0xDFFF) return false;  // unpaired high surrogate
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++in;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;  // unpaired low surrogate
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

}  // namespace

std::FILE* open_for_reading(const char* path) {
    if (path == nullptr) return nullptr;
    // Non-blocking, so that neither the open nor a read can hang on a FIFO
    // or a terminal: an empty one reads as an error instead of forever.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) ::close(fd);
    return f;
}

std::FILE* open_for_reading_utf16(const char16_t* path) {
    std::string narrow;
    if (path == nullptr || !utf16_to_utf8(path, narrow)) return nullptr;
    return open_for_reading(narrow.c_str());
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
    return open_for_reading(path.c_str());
}

std::string why_file_cannot_be_opened(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "it is a directory";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return {};
}

}  // namespace krm::platform

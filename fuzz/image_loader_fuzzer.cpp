// The image loader fed arbitrary files, through both the 8-bit and the
// 16-bit entry, and the 16-bit path conversion fed arbitrary names. What it
// loads, the ID string it hands back and what it keeps after a failed load
// are compared with the loader's rules; ID buffers are heap blocks of exactly
// their capacity.
//
// Input, byte 3 bit 7 clear (a file): bytes 0-2 the file size (little-endian,
// taken modulo 0x10800 so that the ID block region is reachable with short
// inputs), byte 3 bits 0-3 the ID capacity and bit 6 the 16-bit entry; the
// rest is a pattern repeated to fill the file.
// Byte 3 bit 7 set (a name): the rest are UTF-16 code units, little-endian,
// naming a file that is created (when the name is valid) and then loaded.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
constexpr std::uint32_t kSizeModulus = 0x10800;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "image loader check failed: %s\n", what);
    std::abort();
}

const fs::path& work_dir() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "krm_image_fuzz_XXXXXX").string();
        check(::mkdtemp(tmpl.data()) != nullptr, "temporary directory");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(work_dir(), ec);
        });
        return fs::path(tmpl);
    }();
    return dir;
}

void write_file(const fs::path& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    check(out.good(), "write the test file");
}

std::u16string to_u16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// One image across inputs, as a session keeps one across loads: a failed
// load must leave the last good one in place.
krm::FirmwareImage g_image;

// The image the library should hold: what the last successful load read.
std::optional<Bytes> g_expected_image;

void check_held_image() {
    if (!g_expected_image) return;
    const Bytes& e = *g_expected_image;
    check(g_image.size() == e.size(), "image size");
    check(g_image.data() != nullptr && std::memcmp(g_image.data(), e.data(), e.size()) == 0, "image bytes");
}

template <typename Char>
void check_id(const Char* id, std::uint32_t capacity, const Bytes& content, bool written) {
    constexpr Char kUntouched = static_cast<Char>(0x55);
    std::uint32_t n = 0;
    if (written && capacity > 0) {
        n = std::min<std::uint32_t>(8, capacity - 1);
        for (std::uint32_t i = 0; i < n; ++i) check(id[i] == static_cast<Char>(content[0xFFE0 + i]), "ID byte");
        check(id[n] == 0, "ID terminator");
        ++n;
    }
    for (std::uint32_t i = n; i < capacity; ++i) check(id[i] == kUntouched, "ID buffer untouched past the ID");
}

template <typename Char>
std::int32_t load(const fs::path& path, Char* id, std::uint32_t capacity) {
    if constexpr (sizeof(Char) == 1) {
        return g_image.load(path.c_str(), id, capacity);
    } else {
        const std::u16string wide = to_u16(path.string());
        return g_image.load_utf16(wide.c_str(), id, capacity);
    }
}

template <typename Char>
void load_file(const Bytes& content, std::uint32_t capacity) {
    const fs::path path = work_dir() / "image.bin";
    write_file(path, content);
    std::unique_ptr<Char[]> id(new Char[capacity == 0 ? 1 : capacity]);
    std::fill(id.get(), id.get() + capacity, static_cast<Char>(0x55));
    const std::int32_t r = load<Char>(path, capacity == 0 ? nullptr : id.get(), capacity);
    if (content.empty()) {
        check(r == krm::FirmwareImage::kEmpty, "an empty file gives -1");
    } else {
        check(r == krm::FirmwareImage::kLoaded, "a file with bytes loads");
        g_expected_image = content;
    }
    check_held_image();
    if (capacity > 0) check_id(id.get(), capacity, content, r == 1 && content.size() > 65512);
}

// Valid UTF-16 converted the plain way; nullopt for an unpaired surrogate.
std::optional<std::string> utf8_of(const std::u16string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint32_t c = in[i];
        if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00u);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void load_by_name(const std::uint8_t* data, std::size_t size) {
    std::u16string name;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit == 0) break;
        name += unit;
    }
    const std::optional<std::string> narrow = utf8_of(name);
    const bool usable = narrow && !narrow->empty() && narrow->size() <= 200 && *narrow != "." && *narrow != ".." &&
                        narrow->find('/') == std::string::npos;
    // A valid name that cannot name a file of its own here ("..", "a/../b")
    // could reach some other file: nothing to compare with.
    if (narrow && !usable) return;
    const Bytes content{1, 2, 3};
    if (usable) write_file(work_dir() / *narrow, content);

    const std::u16string wide = to_u16(work_dir().string() + "/") + name;
    char16_t id[4];
    std::fill(std::begin(id), std::end(id), u'\x55');
    const std::int32_t r = g_image.load_utf16(wide.c_str(), id, 4);
    if (usable) {
        check(r == krm::FirmwareImage::kLoaded, "a valid UTF-16 name opens its file");
        g_expected_image = content;
        std::error_code ec;
        fs::remove(work_dir() / *narrow, ec);
    } else {
        check(r == krm::FirmwareImage::kOpenFailed, "an unpaired surrogate cannot be opened");
    }
    check_held_image();
    check(std::all_of(std::begin(id), std::end(id), [](char16_t c) { return c == u'\x55'; }), "short image: no ID");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    if (data[3] & 0x80) {
        load_by_name(data + 4, size - 4);
        return 0;
    }
    const std::uint32_t file_size = (data[0] | data[1] << 8 | data[2] << 16) % kSizeModulus;
    const std::uint32_t capacity = data[3] & 0x0F;
    Bytes content(file_size, 0);
    if (size > 4) {
        for (std::uint32_t i = 0; i < file_size; ++i) content[i] = data[4 + i % (size - 4)];
    }
    if (data[3] & 0x40) {
        load_file<char16_t>(content, capacity);
    } else {
        load_file<char>(content, capacity);
    }
    return 0;
}

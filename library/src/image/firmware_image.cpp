#include "firmware_image.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "file.h"

namespace krm {
namespace {

// The buffer holds the count plus one spare byte, so the count may not
// exceed this or the capacity itself would wrap.
constexpr std::uint64_t kMaxCount = UINT32_MAX - 1;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The ID string: up to 8 bytes from 0xFFE0, NULs included, at most
// capacity - 1 of them, then a terminator.
template <typename Char>
void copy_id(const std::uint8_t* image, Char* id, std::uint32_t capacity) {
    if (id == nullptr || capacity == 0) return;
    std::uint32_t n = 0;
    while (n < protocol::kIdLength && n < capacity - 1) {
        id[n] = static_cast<Char>(image[protocol::kIdBlockOffset + n]);
        ++n;
    }
    id[n] = 0;
}

}  // namespace

template <typename FileHandle, typename Char>
std::int32_t FirmwareImage::load_from(FileHandle file, Char* id, std::uint32_t capacity) {
    if (!file) return kOpenFailed;
    std::FILE* f = file.get();
    // Reading through in 100-byte steps costs little once stdio refills in
    // large chunks.
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);

    // The size is what reading the file through yields: this also works for
    // files whose directory entry says nothing useful.
    std::uint64_t count = 0;
    unsigned char scratch[100];
    for (;;) {
        const std::size_t got = std::fread(scratch, 1, sizeof scratch, f);
        if (std::ferror(f)) {
            std::perror("Read error");
            break;
        }
        count += got;
        if (count > kMaxCount) return kTooLarge;
        if (std::feof(f)) break;
    }
    if (count == 0) return kEmpty;
    if (std::fseek(f, 0, SEEK_SET) != 0) return kRewindFailed;

    // Allocate before releasing: a failed allocation keeps the old image.
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[count + 1]);
    if (!buffer) return kNoMemory;
    const auto new_size = static_cast<std::uint32_t>(std::fread(buffer.get(), 1, static_cast<std::size_t>(count), f));
    if (new_size > protocol::kIdBlockOffset + protocol::kIdLength) copy_id(buffer.get(), id, capacity);
    buffer_ = std::move(buffer);
    size_ = new_size;
    return kLoaded;
}

std::int32_t FirmwareImage::load(const char* path, char* id, std::uint32_t capacity) {
    return load_from(File(platform::open_for_reading(path)), id, capacity);
}

std::int32_t FirmwareImage::load_utf16(const char16_t* path, char16_t* id, std::uint32_t capacity) {
    return load_from(File(platform::open_for_reading_utf16(path)), id, capacity);
}

std::int32_t FirmwareImage::load_file(const std::filesystem::path& path, char* id, std::uint32_t capacity) {
    return load_from(File(platform::open_for_reading(path)), id, capacity);
}

std::int32_t FirmwareImage::load_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return kEmpty;
    if (bytes.size() > kMaxCount) return kTooLarge;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bytes.size() + 1]);
    if (!buffer) return kNoMemory;
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    buffer_ = std::move(buffer);
    size_ = static_cast<std::uint32_t>(bytes.size());
    return kLoaded;
}

}  // namespace krm

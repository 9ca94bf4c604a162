// One firmware image held in memory: a whole *.BIN file, or bytes a program
// made (from a HEX file, say). The bytes are never changed once loaded, so a
// copy of the object shares them: a station loads its image once and hands
// every board's session the same bytes, whatever happens to the file later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "KRM4420_MCU_Update.h"
#include "protocol.h"

namespace krm {

class FirmwareImage {
public:
    static constexpr std::int32_t kLoaded = MCU_UPDATE_LOADED;
    static constexpr std::int32_t kOpenFailed = MCU_UPDATE_LOAD_OPEN_FAILED;
    static constexpr std::int32_t kEmpty = MCU_UPDATE_LOAD_EMPTY;
    static constexpr std::int32_t kRewindFailed = MCU_UPDATE_LOAD_REWIND_FAILED;
    static constexpr std::int32_t kTooLarge = MCU_UPDATE_LOAD_TOO_LARGE;
    static constexpr std::int32_t kNoMemory = MCU_UPDATE_LOAD_NO_MEMORY;

    // Reads the whole file into a new buffer and, when the image is longer
    // than 65512 bytes, copies its ID string into id (at most capacity-1
    // bytes, then a NUL). A read error while the file is read through prints
    // "Read error: ..." on stderr and keeps the bytes read before it. On
    // every result but kLoaded the image held before stays.
    std::int32_t load(const char* path, char* id, std::uint32_t capacity);
    std::int32_t load_utf16(const char16_t* path, char16_t* id, std::uint32_t capacity);
    // As load, for a path in the system's own characters (UTF-16 on Windows).
    std::int32_t load_file(const std::filesystem::path& path, char* id, std::uint32_t capacity);
    // The bytes as they are; kEmpty for none, kTooLarge for 4 GiB or more.
    std::int32_t load_bytes(std::span<const std::uint8_t> bytes);

    // Lets go of the bytes (freed when no copy holds them any more); the size
    // keeps its last value.
    void release() { buffer_.reset(); }

    // The image bytes, or null when none is loaded.
    const std::uint8_t* data() const { return buffer_.get(); }
    // Bytes read by the last successful load.
    std::uint32_t size() const { return size_; }
    // The image as a view (empty when none is loaded), valid until the next
    // load or release.
    std::span<const std::uint8_t> bytes() const {
        if (!buffer_) return {};
        return {buffer_.get(), size_};
    }

private:
    template <typename File, typename Char>
    std::int32_t load_from(File file, Char* id, std::uint32_t capacity);

    std::shared_ptr<const std::uint8_t[]> buffer_;
    std::uint32_t size_ = 0;
};

}  // namespace krm

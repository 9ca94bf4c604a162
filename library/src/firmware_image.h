// The one firmware image the library holds: a whole *.BIN file in memory.
#pragma once

#include <cstdint>

namespace krm::image {

inline constexpr std::int32_t kLoaded = 1;
inline constexpr std::int32_t kOpenFailed = 0;
inline constexpr std::int32_t kEmpty = -1;
inline constexpr std::int32_t kRewindFailed = -2;
inline constexpr std::int32_t kTooLarge = -3;
inline constexpr std::int32_t kNoMemory = -4;

inline constexpr std::uint32_t kIdOffset = 0xFFE0;
inline constexpr std::uint32_t kIdLength = 8;
inline constexpr std::uint32_t kIdBlockLength = 16;
inline constexpr std::uint32_t kLoaderAreaSize = 0x10000;

std::int32_t load(const char* path, char* id, std::uint32_t capacity);
std::int32_t load_utf16(const char16_t* path, char16_t* id, std::uint32_t capacity);

// Frees the buffer; the size keeps its last value.
void release();

// The image bytes, or null when none is loaded.
const std::uint8_t* data();
// Bytes read by the last successful load.
std::uint32_t size();

}  // namespace krm::image

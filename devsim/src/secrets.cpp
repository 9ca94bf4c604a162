// The build's unlock key and finish pattern, from the CMake cache. They must
// equal what the library sends; they are never printed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device.h"

#ifndef KRM4420_UNLOCK_KEY_HEX
#error "KRM4420_UNLOCK_KEY_HEX must be defined by the build"
#endif
#ifndef KRM4420_FINISH_PATTERN_HEX
#error "KRM4420_FINISH_PATTERN_HEX must be defined by the build"
#endif

namespace krm::devsim {
namespace {

constexpr std::uint8_t nibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw "not a hex digit";  // unreachable at run time: checked when compiling
}

template <std::size_t N>
constexpr std::array<std::uint8_t, N> from_hex(std::string_view hex) {
    if (hex.size() != 2 * N) throw "wrong number of hex digits";
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return out;
}

constexpr auto kUnlockKey = from_hex<6>(KRM4420_UNLOCK_KEY_HEX);
constexpr auto kFinishPattern = from_hex<16>(KRM4420_FINISH_PATTERN_HEX);

}  // namespace

std::array<std::uint8_t, 6> default_unlock_key() {
    return kUnlockKey;
}
std::array<std::uint8_t, 16> default_finish_pattern() {
    return kFinishPattern;
}

}  // namespace krm::devsim

#include "device_secrets.h"

#include <cstdlib>
#include <cstring>

#ifndef KRM4420_UNLOCK_KEY_HEX
#error "KRM4420_UNLOCK_KEY_HEX must be set by the build"
#endif
#ifndef KRM4420_FINISH_PATTERN_HEX
#error "KRM4420_FINISH_PATTERN_HEX must be set by the build"
#endif

namespace krm::secrets {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_hex(const char* text, std::uint8_t* out, std::size_t n) {
    if (text == nullptr || std::strlen(text) != 2 * n) return false;
    std::uint8_t parsed[64];
    if (n > sizeof parsed) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        parsed[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    std::memcpy(out, parsed, n);
    return true;
}

std::array<std::uint8_t, 6> unlock_key() {
    std::array<std::uint8_t, 6> key{};
    if (!parse_hex(std::getenv("KRM4420_UNLOCK_KEY"), key.data(), key.size())) {
        parse_hex(KRM4420_UNLOCK_KEY_HEX, key.data(), key.size());
    }
    return key;
}

KeySource unlock_key_source() {
    const char* text = std::getenv("KRM4420_UNLOCK_KEY");
    if (text == nullptr) return KeySource::BuiltIn;
    std::uint8_t key[6];
    return parse_hex(text, key, sizeof key) ? KeySource::Environment : KeySource::EnvironmentIgnored;
}

std::array<std::uint8_t, 16> finish_pattern() {
    std::array<std::uint8_t, 16> pattern{};
    parse_hex(KRM4420_FINISH_PATTERN_HEX, pattern.data(), pattern.size());
    return pattern;
}

}  // namespace krm::secrets

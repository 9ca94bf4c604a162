// SHA-256, so that the updater can name exactly which image it sends. Written
// out here because the Windows build links statically with MinGW-w64 and has
// no packaged crypto library to take it from.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace krm {

// 64 lowercase hex digits, as sha256sum prints them.
std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace krm

// How much `read --length` reads, from what the operator typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krm::cli {

// "256K", "256KiB", "1M", "65536", "0x40000" -> bytes; nullopt with a reason otherwise.
std::optional<std::uint32_t> parse_length(const std::string& text, std::string* error);

}  // namespace krm::cli

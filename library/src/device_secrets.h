// The two fixed values the loader insists on. Neither is ever printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace krm::secrets {

// The unlock key: KRM4420_UNLOCK_KEY from the environment when it is exactly
// 12 hex digits, otherwise the value the library was built with.
std::array<std::uint8_t, 6> unlock_key();

// Where unlock_key() takes the key from. A program tells its user when a
// KRM4420_UNLOCK_KEY it was given is being ignored.
enum class KeySource { BuiltIn, Environment, EnvironmentIgnored };
KeySource unlock_key_source();

std::array<std::uint8_t, 16> finish_pattern();

// Parses exactly 2*N hex digits into out. False (out untouched) otherwise.
bool parse_hex(const char* text, std::uint8_t* out, std::size_t n);

}  // namespace krm::secrets

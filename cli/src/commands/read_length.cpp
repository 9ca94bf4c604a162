#include "read_length.h"

#include <cctype>
#include <cstdlib>

#include "protocol.h"

namespace krm::cli {

std::optional<std::uint32_t> parse_length(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<std::uint32_t> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    if (text.empty()) return fail("empty");
    std::string digits = text;
    std::uint64_t unit = 1;
    // The character n places from the end, in upper case.
    auto upper_at = [&](std::size_t n) -> char {
        if (digits.size() < n) return '\0';
        return static_cast<char>(std::toupper(static_cast<unsigned char>(digits[digits.size() - n])));
    };
    // K or M, spelt out as KiB or MiB if one likes.
    if (upper_at(1) == 'B' && upper_at(2) == 'I' && (upper_at(3) == 'K' || upper_at(3) == 'M'))
        digits.resize(digits.size() - 2);
    const char last = upper_at(1);
    if (last == 'K' || last == 'M') {
        unit = last == 'K' ? 1024 : 1024 * 1024;
        digits.pop_back();
    }
    const bool hex = digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0;
    const std::string number = hex ? digits.substr(2) : digits;
    if (number.empty() || number.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return fail("\"" + text + "\" is not a length (a number of bytes, with K or M for KiB or MiB)");
    if (number.size() > 10) return fail("\"" + text + "\" is too large");
    const std::uint64_t value = std::strtoull(number.c_str(), nullptr, hex ? 16 : 10) * unit;
    if (value == 0) return fail("the length must be more than 0");
    // The application area begins at 0x08010000; past 4 GiB there is no flash.
    if (value > 0xFFFFFFFFull - protocol::kApplicationAddress) return fail("\"" + text + "\" reaches past 4 GiB");
    return static_cast<std::uint32_t>(value);
}

}  // namespace krm::cli

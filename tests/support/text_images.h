// Intel HEX and S-record files of a test image, written as a build system
// writes them (the ID block and the application area, nothing else), and
// the raw layout they stand for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "device.h"
#include "test_image.h"

namespace krm::test {

// A copy of the flash in an image's layout: the loader area erased but for
// the ID block, then `length` bytes of the application area.
inline Bytes image_layout(const Bytes& flash, std::size_t length) {
    Bytes copy(kApp + length, 0xFF);
    std::copy(flash.begin() + devsim::kIdOffset, flash.begin() + devsim::kIdOffset + devsim::kIdSize,
              copy.begin() + devsim::kIdOffset);
    std::copy(flash.begin() + kApp, flash.begin() + kApp + static_cast<std::ptrdiff_t>(length), copy.begin() + kApp);
    return copy;
}

// What a text file of the image converts to: erased flash but for the ID
// block and the application area.
inline Bytes raw_layout(const Bytes& image) {
    return image_layout(image, image.size() - kApp);
}

inline std::string hex_byte(unsigned value, bool upper = true) {
    char text[4];
    std::snprintf(text, sizeof text, upper ? "%02X" : "%02x", value & 0xFFu);
    return text;
}

inline std::string intel_hex(const Bytes& image) {
    std::string out;
    auto record = [&](unsigned type, unsigned offset, const std::uint8_t* data, std::size_t n) {
        unsigned sum = static_cast<unsigned>(n) + (offset >> 8) + (offset & 0xFF) + type;
        out += ":" + hex_byte(static_cast<unsigned>(n)) + hex_byte(offset >> 8) + hex_byte(offset) + hex_byte(type);
        for (std::size_t i = 0; i < n; ++i) {
            out += hex_byte(data[i]);
            sum += data[i];
        }
        out += hex_byte(0x100 - (sum & 0xFF)) + "\n";
    };
    unsigned upper = 0x10000;  // none yet
    auto data = [&](std::uint32_t address, const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 16) {
            const std::uint32_t at = address + static_cast<std::uint32_t>(i);
            if ((at >> 16) != upper) {
                upper = at >> 16;
                const std::uint8_t base[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
                record(4, 0, base, 2);
            }
            record(0, at & 0xFFFF, bytes + i, std::min<std::size_t>(16, n - i));
        }
    };
    data(0x08000000 + devsim::kIdOffset, image.data() + devsim::kIdOffset, devsim::kIdSize);
    data(0x08000000 + kApp, image.data() + kApp, image.size() - kApp);
    record(1, 0, nullptr, 0);
    return out;
}

inline std::string s_records(const Bytes& image) {
    std::string out = "S00F000068656C6C6F202020202000003C\n";
    auto record = [&](char type, std::uint32_t address, const std::uint8_t* data, std::size_t n) {
        const unsigned count = static_cast<unsigned>(4 + n + 1);
        unsigned sum = count;
        out += std::string("S") + type + hex_byte(count);
        for (int shift = 24; shift >= 0; shift -= 8) {
            out += hex_byte(address >> shift);
            sum += (address >> shift) & 0xFF;
        }
        for (std::size_t i = 0; i < n; ++i) {
            out += hex_byte(data[i]);
            sum += data[i];
        }
        out += hex_byte(~sum & 0xFF) + "\n";
    };
    auto data = [&](std::uint32_t address, const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 32)
            record('3', address + static_cast<std::uint32_t>(i), bytes + i, std::min<std::size_t>(32, n - i));
    };
    data(0x08000000 + devsim::kIdOffset, image.data() + devsim::kIdOffset, devsim::kIdSize);
    data(0x08000000 + kApp, image.data() + kApp, image.size() - kApp);
    record('7', 0x08010000, nullptr, 0);
    return out;
}

// The text with the checksum of its n-th line (1-based) off by one.
inline std::string with_bad_checksum(std::string text, std::size_t n) {
    std::size_t begin = 0;
    for (std::size_t i = 1; i < n; ++i) begin = text.find('\n', begin) + 1;
    const std::size_t end = text.find('\n', begin);
    const unsigned checksum = static_cast<unsigned>(std::stoul(text.substr(end - 2, 2), nullptr, 16));
    text.replace(end - 2, 2, hex_byte(checksum + 1));
    return text;
}

inline Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace krm::test

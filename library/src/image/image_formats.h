// Firmware files as build systems write them, Intel HEX and Motorola
// S-record, turned into the raw image the updater sends: a copy of the
// device's flash from 0x08000000 on. A raw image passes through unchanged.
//
// Which format a file is in is read from its content, never from its name:
// after an optional UTF-8 byte order mark, the first line that is not blank
// decides. When that line, stripped of spaces and tabs around it, is a whole
// and valid Intel HEX record (':', hex digits, a byte count that fits, a
// known type, a correct checksum), the file is Intel HEX; likewise a valid
// S-record makes it an S-record file; anything else is raw. A raw image that
// happens to begin with ':' or 'S' is therefore not taken for text unless its
// first line is a record down to the checksum. Once a file is taken for text,
// every later fault is an error of that format; nothing falls back to raw.
//
// Both text formats:
//   - Lines end in LF, CRLF or a lone CR; hex digits may be upper or lower
//     case; spaces and tabs around a record and blank lines are ignored.
//   - Addresses are absolute device addresses. Data below 0x08000000 or
//     running past 4 GiB is refused, as are two records that put different
//     bytes at the same address (the same bytes twice are fine).
//   - The raw image runs from 0x08000000 to the highest byte written; bytes
//     no record wrote are 0xFF, the value of erased flash.
//   - The whole 16-byte ID block at 0x0800FFE0 must be written by the file;
//     what it says is left to the updater, which checks it for every format.
//   - Below 0x08010000 lies the loader area, which an update never writes:
//     there, only the ID block may hold data other than 0xFF. Anything else
//     would be silently left out, and the board that did not get it would
//     still verify as equal, so such a file is refused at its first such
//     byte. 0xFF is let through as padding: gaps read as 0xFF anyway.
//   - An end record is required (Intel HEX type 01; S7, S8 or S9), and only
//     blank lines may follow it: a file that goes on past its end is usually
//     two files joined, and flashing half of it would be worse than refusing.
//   - The raw image may be at most max_image_size bytes (16 MiB unless told
//     otherwise: sixteen times the device's 1 MiB of flash), so that one
//     stray address in a small file cannot make the updater allocate
//     gigabytes.
//
// Intel HEX: types 00 (data), 01 (end), 02 (extended segment address), 04
// (extended linear address); 03 and 05 (start addresses) are checked for
// their length and otherwise ignored. A data record after a 04 record
// continues linearly across a 64 KiB boundary.
// S-record: S0 (header, ignored), S1/S2/S3 (data, 16/24/32-bit address),
// S5/S6 (the number of data records so far, which must match), S7/S8/S9
// (end; the start address is ignored).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "krm4420/image.h"
#include "protocol.h"

namespace krm::formats {

inline constexpr std::uint32_t kFlashBase = protocol::kFlashBase;
inline constexpr std::uint32_t kIdBlockOffset = protocol::kIdBlockOffset;  // from kFlashBase
inline constexpr std::uint32_t kIdBlockSize = protocol::kIdBlockLength;
inline constexpr std::size_t kMaxImageSize = 16 * 1024 * 1024;

using Format = ImageFormat;

struct RawImage {
    std::vector<std::uint8_t> bytes;  // the raw layout: bytes[0] is device address 0x08000000
    Format format = Format::Raw;      // what the file was
};

struct ParseError {
    std::size_t line = 0;  // 1-based; 0 when the fault is the file's as a whole (no end record, no ID block)
    std::string message;
};

Format detect_format(std::span<const std::uint8_t> file);

// The file in the format its content shows.
std::variant<RawImage, ParseError> to_raw_image(std::span<const std::uint8_t> file,
                                                std::size_t max_image_size = kMaxImageSize);
// The file read as the given format whatever it looks like, for a caller
// that has been told the format. Raw passes the file through unchanged and
// without a size limit; the library that loads it has its own.
std::variant<RawImage, ParseError> to_raw_image(std::span<const std::uint8_t> file, Format format,
                                                std::size_t max_image_size = kMaxImageSize);

// "line 12: bad checksum: ..." or, for line 0, the message alone.
std::string describe(const ParseError& error);

}  // namespace krm::formats

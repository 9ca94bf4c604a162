// An image file as it is taken: a raw image, or an Intel HEX or S-record
// file turned into the raw layout, the format told by the content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "firmware_image.h"
#include "image_formats.h"

namespace krm {

struct ImageInput {
    formats::Format format = formats::Format::Raw;
    // The raw layout of a converted file; empty for a raw file, which the
    // library's own loader reads.
    std::vector<std::uint8_t> raw;
};

struct ImageInputError {
    std::string message;                    // names the file, and the line for a text format
    std::string os_error;                   // the system's reason, when reading the file failed
    std::optional<std::int32_t> load_code;  // the loader's result, when it refused a raw file
};

// The name of a file as messages show it: UTF-8 on every system.
std::string display_name(const std::filesystem::path& path);

// Reads what it takes to tell the format and, for a text format, the whole
// file. A raw file is only looked at, so that its size and its reading stay
// the loader's affair.
std::variant<ImageInput, ImageInputError> read_image_input(const std::filesystem::path& path);

// The same for a file's bytes already in memory; name is the file's name in
// messages.
std::variant<ImageInput, ImageInputError> convert_image_input(std::span<const std::uint8_t> file,
                                                              const std::string& name);

// A raw file read as the library's loader reads it, within the loader's
// limit: what `convert` passes on for a raw input is then exactly what an
// update would load, and a file without end (/dev/zero) is refused once the
// count passes the limit, without being held in memory.
std::variant<FirmwareImage, ImageInputError> read_raw_image(const std::filesystem::path& path);

}  // namespace krm

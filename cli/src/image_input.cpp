#include "image_input.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform.h"

namespace krm::cli {
namespace {

// Enough of a file to see its first line: a text record is at most a few
// hundred characters, and blank lines before it are rare.
constexpr std::size_t kHeadBytes = 64 * 1024;
// A text file for a 16 MiB image is under 50 MiB; more is not firmware.
constexpr std::size_t kMaxTextBytes = 64 * 1024 * 1024;

struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::variant<ImageInput, ImageInputError> read_image_input(const std::string& path) {
    // A file that cannot be opened or read is the library loader's to
    // report, with its own result code: pass it on as raw.
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) return ImageInput{};
    std::vector<std::uint8_t> bytes(kHeadBytes);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
    ImageInput input;
    input.format = formats::detect_format(bytes);
    if (input.format == formats::Format::Raw) return input;

    std::uint8_t chunk[1 << 16];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > kMaxTextBytes)
            return ImageInputError{path + " is a " + std::string(formats::format_name(input.format)) +
                                   " file of more than 64 MiB: too large for any image of this board"};
        if (got < sizeof chunk) break;
    }
    if (std::ferror(file.get()))
        return ImageInputError{path + ": reading it failed: " + std::strerror(errno)};
    auto converted = formats::to_raw_image(bytes, input.format);
    if (const auto* error = std::get_if<formats::ParseError>(&converted))
        return ImageInputError{path + " (" + std::string(formats::format_name(input.format)) +
                               "): " + formats::describe(*error)};
    input.raw = std::move(std::get<formats::Image>(converted).bytes);
    return input;
}

std::variant<FirmwareImage, ImageInputError> read_raw_image(const std::string& path) {
    FirmwareImage image;
    switch (image.load(path.c_str(), nullptr, 0)) {
        case FirmwareImage::kLoaded:
            return image;
        case FirmwareImage::kOpenFailed: {
            const std::string why = platform::why_file_cannot_be_opened(path);
            return ImageInputError{"cannot open " + path + (why.empty() ? "" : ": " + why)};
        }
        case FirmwareImage::kEmpty:
            return ImageInputError{path + " is empty"};
        case FirmwareImage::kRewindFailed:
            return ImageInputError{path +
                                   " cannot be read from its start again (a pipe?): the loader counts a "
                                   "file's bytes first, then reads them"};
        case FirmwareImage::kTooLarge:
            return ImageInputError{path + " holds 4 GiB or more: more than the loader takes for an image (" +
                                   std::to_string(UINT32_MAX - 1) + " bytes at most)"};
        case FirmwareImage::kNoMemory:
            return ImageInputError{path + ": not enough memory to hold it"};
        default:
            return ImageInputError{path + ": the loader could not read it"};
    }
}

}  // namespace krm::cli

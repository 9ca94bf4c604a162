/*
 * Decides from a file's content whether the library's loader should read it as it is or whether it
 * must first be converted from Intel HEX or S-record text. read_image_input starts from a path and
 * convert_image_input from bytes in memory; both detect the format, answer a raw file with an
 * empty ImageInput, and hand text to convert_text, which puts the file's name and format in front
 * of the parser's errors. read_raw_image is the separate route for raw files: it runs the loader
 * and turns its result codes into messages.
 */
#include "image_input.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "file.h"

namespace krm {
namespace {

// Enough of a file to see its first line: a text record is at most a few
// hundred characters, and blank lines before it are rare.
constexpr std::size_t kHeadBytes = 64 * 1024;
// A text file for a 16 MiB image is under 50 MiB; more is not firmware.
constexpr std::size_t kMaxTextBytes = 64 * 1024 * 1024;

// unique_ptr does not call its deleter on a null pointer, so fclose only gets a file that was
// opened, and every way out of read_image_input closes it.
struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

ImageInputError too_large(const std::string& name, formats::Format format) {
    return {name + " is a " + std::string(format_name(format)) +
                " file of more than 64 MiB: too large for any image of this board",
            {},
            std::nullopt};
}

// A whole text file in the format its first line showed.
std::variant<ImageInput, ImageInputError> convert_text(std::span<const std::uint8_t> file, formats::Format format,
                                                       const std::string& name) {
    auto converted = formats::to_raw_image(file, format);
    if (const auto* error = std::get_if<formats::ParseError>(&converted))
        return ImageInputError{
            name + " (" + std::string(format_name(format)) + "): " + formats::describe(*error), {}, std::nullopt};
    // The converted bytes are moved out of the parser's result, so an image of up to 16 MiB is not
    // held twice.
    return ImageInput{format, std::move(std::get<formats::RawImage>(converted).bytes)};
}

}  // namespace

std::string display_name(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    // u8string() yields char8_t units, which do not convert to std::string by themselves; they are
    // copied one by one, and the bytes stay UTF-8.
    return std::string(name.begin(), name.end());
}

std::variant<ImageInput, ImageInputError> read_image_input(const std::filesystem::path& path) {
    // A file that cannot be opened or read is the library loader's to
    // report, with its own result code: pass it on as raw.
    std::unique_ptr<std::FILE, Closer> file(platform::open_for_reading(path));
    if (!file) return ImageInput{};
    std::vector<std::uint8_t> bytes(kHeadBytes);
    // Cut to what fread delivered, so that the zeros the vector was filled with never reach the
    // format detection when the file is shorter than the head.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
    const formats::Format format = formats::detect_format(bytes);
    if (format == formats::Format::Raw) return ImageInput{};

    std::uint8_t chunk[1 << 16];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + got);
        // Tested after each chunk, so an endless input is given up early. The head and each full
        // chunk are 64 KiB: a file of exactly 64 MiB is complete after 1023 chunks and passes,
        // while a 1024th full chunk exceeds the limit.
        if (bytes.size() > kMaxTextBytes) return too_large(display_name(path), format);
        if (got < sizeof chunk) break;
    }
    // A short fread ends the loop both at the end of the file and on a failure; only ferror tells
    // them apart. Without it, a file cut off by a read error would be parsed as if it were whole.
    if (std::ferror(file.get())) {
        const std::string why = std::strerror(errno);
        return ImageInputError{display_name(path) + ": reading it failed: " + why, why, std::nullopt};
    }
    return convert_text(bytes, format, display_name(path));
}

std::variant<ImageInput, ImageInputError> convert_image_input(std::span<const std::uint8_t> file,
                                                              const std::string& name) {
    const formats::Format format = formats::detect_format(file);
    if (format == formats::Format::Raw) return ImageInput{};
    // Comes after the detection, so that the limit applies to text only; a raw buffer of any size
    // has already been answered above.
    if (file.size() > kMaxTextBytes) return too_large(name, format);
    return convert_text(file, format, name);
}

std::variant<FirmwareImage, ImageInputError> read_raw_image(const std::filesystem::path& path) {
    const std::string name = display_name(path);
    FirmwareImage image;
    const std::int32_t code = image.load_file(path, nullptr, 0);
    switch (code) {
        case FirmwareImage::kLoaded:
            return image;
        case FirmwareImage::kOpenFailed: {
            const std::string why = platform::why_file_cannot_be_opened(path);
            // The system's reason can be empty; the message then ends after the file name, without
            // a dangling colon.
            return ImageInputError{"cannot open " + name + (why.empty() ? "" : ": " + why), why, code};
        }
        case FirmwareImage::kEmpty:
            return ImageInputError{name + " is empty", {}, code};
        case FirmwareImage::kRewindFailed:
            return ImageInputError{name +
                                       " cannot be read from its start again (a pipe?): the loader counts a "
                                       "file's bytes first, then reads them",
                                   {},
                                   code};
        case FirmwareImage::kTooLarge:
            return ImageInputError{name + " holds 4 GiB or more: more than the loader takes for an image (" +
                                       std::to_string(UINT32_MAX - 1) + " bytes at most)",
                                   {},
                                   code};
        case FirmwareImage::kNoMemory:
            return ImageInputError{name + ": not enough memory to hold it", {}, code};
        default:
            return ImageInputError{name + ": the loader could not read it", {}, code};
    }
}

}  // namespace krm

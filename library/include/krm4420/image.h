// A firmware image as a value: loaded without a board, from a raw image or
// an Intel HEX or S-record file (told apart by content, never by name), in
// the raw layout the board's flash holds from 0x08000000 on. Its bytes are
// shared and never change, so a copy costs nothing and every board of a
// station can be given the same image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "krm4420/error.h"
#include "krm4420/image_id.h"

namespace krm {

class FirmwareImage;

enum class ImageFormat : std::uint8_t { Raw, IntelHex, SRecord };

// "raw binary", "Intel HEX", "Motorola S-record".
std::string_view format_name(ImageFormat format);

// What an image must be before a board is erased for it.
struct ImageChecks {
    bool accepted_id = true;                     // the ID at 0xFFE0 begins with "KR442"
    bool application_area = true;                // it reaches past the 0x10000-byte loader area
    std::optional<std::string> expected_sha256;  // hex, in either case, of the raw layout
};

class Image {
public:
    // The file at path, by its content, within the loader's limits. A
    // failure is Step::Load: Cause::File when the file cannot be opened or
    // read (os_error says why), Cause::Usage when it is no image (empty, too
    // large, a text file with a fault; the message names the line),
    // Cause::Internal when there is no memory for it; export_code is the
    // loader's result where the loader refused it.
    static std::variant<Image, Error> load(const std::filesystem::path& path);
    // A file's bytes already in memory, told apart as load does; name is
    // the file's name in messages.
    static std::variant<Image, Error> from_bytes(std::span<const std::uint8_t> file_bytes,
                                                 std::string name = "the image");
    // Bytes already in the raw layout, taken as they are.
    static Image from_raw(std::vector<std::uint8_t> raw, std::string name = "the image");

    // The raw layout: bytes()[0] is device address 0x08000000.
    std::span<const std::uint8_t> bytes() const;
    std::uint32_t size() const;
    ImageFormat format() const;
    std::string_view format_name() const;
    // The file it came from, as messages name it (UTF-8).
    const std::string& name() const;

    // The ID string at 0xFFE0, up to its first NUL, non-printable bytes as
    // '?'; empty when the image ends before the ID's last byte.
    std::string id() const;
    bool has_accepted_id() const;
    // SHA-256 of the raw layout, 64 lower-case hex digits; computed once.
    const std::string& sha256() const;
    // Bytes past the loader area, and the 1024-byte blocks they fill.
    std::uint32_t application_bytes() const;
    std::uint32_t blocks() const;

    // The first check the image fails, in the order of ImageChecks: an ID
    // or an application area missing is Step::CheckImage, another SHA-256
    // is Step::CheckHash, both Cause::Usage.
    std::optional<Error> check(const ImageChecks& checks = {}) const;

    // The bytes as the session's loader holds them (they are shared, not
    // copied), for giving the image to a Session.
    const FirmwareImage& firmware() const;

private:
    struct Held;
    explicit Image(std::shared_ptr<const Held> held);
    std::shared_ptr<const Held> held_;
};

}  // namespace krm

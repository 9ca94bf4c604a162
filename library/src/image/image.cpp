/*
 * Turns a firmware file or a buffer of bytes into an image that copies can share, and answers
 * questions about its ID, size and hash. Both load and from_bytes first have the input classified:
 * a raw input keeps its own bytes, while converted text goes through hold into the loader's
 * buffer. Failures from below become an Error through load_error. The finished Image owns a
 * pointer to a const Held, in which only the hash may still change, made once under a once_flag.
 */
#include "krm4420/image.h"

#include <cctype>
#include <mutex>
#include <new>

#include "firmware_image.h"
#include "image_input.h"
#include "protocol.h"
#include "sha256.h"

namespace krm {

// The loader's bytes and what is known of where they came from. The hash
// is made on first use, once, whichever thread asks first.
struct Image::Held {
    // Copying a FirmwareImage copies a shared pointer, so the assignments in load and from_bytes
    // don't duplicate the image bytes.
    FirmwareImage firmware;
    ImageFormat format = ImageFormat::Raw;
    std::string name;
    // Mutable because held_ points to a const Held. A once_flag can be neither copied nor moved,
    // so a Held is built in place by make_shared.
    mutable std::once_flag hashed;
    mutable std::string sha256;
};

namespace {

// The ID as the loader's export copies it: only from an image that holds
// all of its 8 bytes.
constexpr std::uint32_t kIdEnd = protocol::kIdBlockOffset + protocol::kIdLength;

// Two hex strings that spell the same number, whatever the letters' case.
bool same_hex(const std::string& a, const std::string& b) {
    // Equal lengths are what let the loop index b with a's positions.
    if (a.size() != b.size()) return false;
    // The casts matter: tolower on a negative char is undefined.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A system error text decides first, then the loader's code. An input refused without any code,
// such as a malformed record, is the caller's to correct and counts as Usage, as do the empty and
// too large results.
Cause load_cause(const ImageInputError& error) {
    if (!error.os_error.empty()) return Cause::File;
    if (!error.load_code) return Cause::Usage;
    switch (*error.load_code) {
        case FirmwareImage::kOpenFailed:
        case FirmwareImage::kRewindFailed:
            return Cause::File;
        case FirmwareImage::kNoMemory:
            return Cause::Internal;
        default:
            return Cause::Usage;
    }
}

Error load_error(const ImageInputError& input) {
    Error error = make_error(Step::Load, load_cause(input), input.message);
    error.os_error = input.os_error;
    error.export_code = input.load_code;
    return error;
}

// The text is appended straight to the image's name, hence the leading space or colon. The default
// stands for kTooLarge, the one failure of load_bytes not listed above it.
std::string_view refusal(std::int32_t code) {
    switch (code) {
        case FirmwareImage::kEmpty:
            return " is empty";
        case FirmwareImage::kNoMemory:
            return ": not enough memory to hold it";
        default:
            return " holds 4 GiB or more: more than the loader takes for an image";
    }
}

// Raw-layout bytes into the loader's buffer; the loader's own limits apply.
std::variant<FirmwareImage, Error> hold(std::span<const std::uint8_t> raw, const std::string& name) {
    FirmwareImage firmware;
    const std::int32_t code = firmware.load_bytes(raw);
    if (code == FirmwareImage::kLoaded) return firmware;
    return load_error({name + std::string(refusal(code)), {}, code});
}

}  // namespace

// Raw leaves the switch for the last return, which also serves a value outside the enum.
std::string_view format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::IntelHex:
            return "Intel HEX";
        case ImageFormat::SRecord:
            return "Motorola S-record";
        case ImageFormat::Raw:
            break;
    }
    return "raw binary";
}

Image::Image(std::shared_ptr<const Held> held) : held_(std::move(held)) {}

// The name is set first because hold puts it in its messages. A raw file's bytes come from
// read_raw_image, and converted.raw is used only for the text formats.
std::variant<Image, Error> Image::load(const std::filesystem::path& path) {
    auto held = std::make_shared<Held>();
    held->name = display_name(path);
    auto input = read_image_input(path);
    if (const auto* error = std::get_if<ImageInputError>(&input)) return load_error(*error);
    ImageInput& converted = std::get<ImageInput>(input);
    held->format = converted.format;
    if (converted.format == ImageFormat::Raw) {
        auto raw = read_raw_image(path);
        if (const auto* error = std::get_if<ImageInputError>(&raw)) return load_error(*error);
        held->firmware = std::get<FirmwareImage>(raw);
    } else {
        auto firmware = hold(converted.raw, held->name);
        if (auto* error = std::get_if<Error>(&firmware)) return std::move(*error);
        held->firmware = std::get<FirmwareImage>(firmware);
    }
    return Image(std::move(held));
}

// The name must reach convert_image_input before it is moved into held, and later messages take it
// from there. load_bytes copies the bytes, so the caller's buffer need not outlive this call.
std::variant<Image, Error> Image::from_bytes(std::span<const std::uint8_t> file_bytes, std::string name) {
    auto input = convert_image_input(file_bytes, name);
    if (const auto* error = std::get_if<ImageInputError>(&input)) return load_error(*error);
    const ImageInput& converted = std::get<ImageInput>(input);
    auto held = std::make_shared<Held>();
    held->name = std::move(name);
    held->format = converted.format;
    // A raw file is its own raw layout.
    auto firmware = hold(converted.format == ImageFormat::Raw ? file_bytes : std::span(converted.raw), held->name);
    if (auto* error = std::get_if<Error>(&firmware)) return std::move(*error);
    held->firmware = std::get<FirmwareImage>(firmware);
    return Image(std::move(held));
}

// Takes bytes already in raw layout: nothing is detected or converted, and the format stays Raw.
Image Image::from_raw(std::vector<std::uint8_t> raw, std::string name) {
    auto held = std::make_shared<Held>();
    held->name = std::move(name);
    // Only an allocation failure is left to fail here; it is thrown as any
    // other would be.
    if (held->firmware.load_bytes(raw) == FirmwareImage::kNoMemory) throw std::bad_alloc();
    return Image(std::move(held));
}

// The view stays valid while any Image sharing this Held is alive.
std::span<const std::uint8_t> Image::bytes() const {
    return held_->firmware.bytes();
}

// Counted from the view and not from FirmwareImage::size, so it is 0 when no bytes are held.
std::uint32_t Image::size() const {
    return static_cast<std::uint32_t>(bytes().size());
}

ImageFormat Image::format() const {
    return held_->format;
}

std::string_view Image::format_name() const {
    return krm::format_name(held_->format);
}

const std::string& Image::name() const {
    return held_->name;
}

// The text ends at the first NUL or after 8 bytes, and an unprintable byte shows as '?', so it is
// fit for messages but not for comparing.
std::string Image::id() const {
    std::string text;
    if (size() <= kIdEnd) return text;
    for (std::uint32_t i = protocol::kIdBlockOffset; i < kIdEnd && bytes()[i] != 0; ++i) {
        const unsigned char c = bytes()[i];
        text += std::isprint(c) ? static_cast<char>(c) : '?';
    }
    return text;
}

// Tests the stored bytes, not the text of id(), and passes the length because nothing guarantees a
// NUL after them.
bool Image::has_accepted_id() const {
    if (size() <= kIdEnd) return false;
    return has_accepted_image_id(reinterpret_cast<const char*>(bytes().data()) + protocol::kIdBlockOffset,
                                 protocol::kIdLength);
}

// Threads that arrive during the first call wait for it, so the string returned is complete. If
// hashing throws, the flag stays unset and the next call tries again.
const std::string& Image::sha256() const {
    std::call_once(held_->hashed, [this] { held_->sha256 = sha256_hex(bytes()); });
    return held_->sha256;
}

// The comparison guards an unsigned subtraction that would wrap for a short image. 0x10000 bytes
// give 0, and 0x10001 give 1.
std::uint32_t Image::application_bytes() const {
    return size() > protocol::kLoaderAreaSize ? size() - protocol::kLoaderAreaSize : 0;
}

// Rounds up: one byte beyond a full block needs another block, and no application bytes give 0.
std::uint32_t Image::blocks() const {
    return (application_bytes() + protocol::kBlockSize - 1) / protocol::kBlockSize;
}

// Runs only the checks asked for and returns the first failure. The hash comes last, so it isn't
// computed for an image already refused.
std::optional<Error> Image::check(const ImageChecks& checks) const {
    if (checks.accepted_id && !has_accepted_id()) {
        const std::string found = size() <= kIdEnd ? name() + " is " + std::to_string(size()) +
                                                         " bytes, too short to hold an ID at offset 0xFFE0"
                                                   : name() + " has the ID \"" + id() + "\" at offset 0xFFE0";
        return make_error(Step::CheckImage, Cause::Usage,
                          found + "; a KRM4420 image's ID begins with \"" + std::string(kAcceptedIdPrefix) + "\"");
    }
    if (checks.application_area && application_bytes() == 0) {
        return make_error(Step::CheckImage, Cause::Usage,
                          name() + " is " + std::to_string(size()) +
                              " bytes: it ends within the 0x10000-byte loader area and holds no application");
    }
    if (checks.expected_sha256 && !same_hex(*checks.expected_sha256, sha256())) {
        return make_error(
            Step::CheckHash, Cause::Usage,
            "the image's SHA-256 (of its raw layout) is " + sha256() + ", not the expected " + *checks.expected_sha256);
    }
    return std::nullopt;
}

const FirmwareImage& Image::firmware() const {
    return held_->firmware;
}

}  // namespace krm

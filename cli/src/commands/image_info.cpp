#include "image_info.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <variant>
#include <vector>

#include "exit_codes.h"
#include "failure.h"
#include "format.h"
#include "json_text.h"
#include "krm4420/image.h"
#include "sha256.h"

namespace krm::cli {
namespace {

// The library takes a text image of at most 64 MiB. Reading it again stops
// a little past that, so that a file that grew meanwhile (or never ends) is
// caught without being held whole.
constexpr std::size_t kMostToReread = 65u * 1024 * 1024;

struct FileFacts {
    std::uint64_t size = 0;
    std::string sha256;
};

// A raw image is its own file. A text image's file is read a second time
// for its own hash, and must still be the image that was loaded: a hash of
// another file's bytes beside this image's facts would mislead.
std::variant<FileFacts, std::string> file_facts(const std::string& path, const Image& image) {
    if (image.format() == ImageFormat::Raw) return FileFacts{image.size(), image.sha256()};
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::vector<std::uint8_t> bytes;
    char chunk[64 * 1024];
    while (in && bytes.size() <= kMostToReread) {
        in.read(chunk, sizeof chunk);
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    }
    if (!in.eof()) return image.name() + " could not be read again for its own SHA-256";
    const auto again = Image::from_bytes(bytes, image.name());
    const auto* reread = std::get_if<Image>(&again);
    if (reread == nullptr || reread->sha256() != image.sha256())
        return image.name() + " changed while it was read; run again once it is written";
    return FileFacts{bytes.size(), sha256_hex(bytes)};
}

void print_text(const Image& image, const FileFacts& file, std::ostream& out) {
    out << "File            " << image.name() << '\n'
        << "Format          " << image.format_name() << '\n'
        << "ID              " << (image.id().empty() ? "(none: the image ends before it)" : image.id()) << '\n'
        << "File size       " << file.size << " bytes\n"
        << "Raw layout      " << image.size() << " bytes from 0x08000000; application area "
        << format_size(image.application_bytes()) << " in " << image.blocks() << " blocks\n"
        << "SHA-256 raw     " << image.sha256() << "  (what --expect-sha256 and the reports name)\n"
        << "SHA-256 file    " << file.sha256 << "  (what sha256sum prints)\n";
}

// The names of an update record's "image" object, and the file's own.
void print_json(const Image& image, const FileFacts& file, const std::optional<Error>& refusal, std::ostream& out) {
    JsonObject facts;
    facts["path"] = image.name();
    facts["format"] = image.format_name();
    facts["id"] = image.id();
    facts["size"] = image.size();
    facts["application_bytes"] = image.application_bytes();
    facts["blocks"] = image.blocks();
    facts["sha256"] = image.sha256();
    facts["file_size"] = file.size;
    facts["file_sha256"] = file.sha256;
    facts["accepted"] = !refusal.has_value();
    facts["refusal"] = refusal ? JsonObject(refusal->message) : JsonObject(nullptr);
    out << json_dump(facts) << '\n';
}

}  // namespace

int run_image_info(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
    const auto loaded = Image::load(path);
    if (const auto* error = std::get_if<Error>(&loaded)) {
        err << kProgramName << ": " << error->message << '\n';
        return static_cast<int>(ExitCode::Load);
    }
    const Image& image = std::get<Image>(loaded);
    const auto file = file_facts(path, image);
    if (const auto* problem = std::get_if<std::string>(&file)) {
        err << kProgramName << ": " << *problem << '\n';
        return static_cast<int>(ExitCode::Load);
    }
    const std::optional<Error> refusal = image.check();
    if (json) {
        print_json(image, std::get<FileFacts>(file), refusal, out);
    } else {
        print_text(image, std::get<FileFacts>(file), out);
    }
    if (!refusal) return 0;
    err << kProgramName << ": an update would refuse it: " << refusal->message << '\n';
    return static_cast<int>(ExitCode::WrongId);
}

}  // namespace krm::cli

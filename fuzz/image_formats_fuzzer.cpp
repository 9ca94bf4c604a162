// The firmware file reader fed arbitrary files. Whatever it accepts is
// compared with a plain model that decodes the same records on its own: the
// same bytes at the same places, 0xFF elsewhere, the ID block written,
// nothing but 0xFF in the rest of the loader area, the size limit kept. The image is then written out again as Intel
// HEX and as S-records by encoders of this file's own, and both must read back to the same bytes. A raw file must come
// back untouched, and an error must name a line the file has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image_formats.h"

namespace {

namespace formats = krm::formats;
using Bytes = std::vector<std::uint8_t>;

// Small enough that an image at the limit costs little to build, model and
// encode twice; large enough for the ID block and some application.
constexpr std::size_t kLimit = 0x40000;
constexpr std::uint32_t kBase = 0x08000000;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "image formats check failed: %s\n", what);
    std::abort();
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// LF, CRLF and a lone CR each end a line; text after the last end is a line too.
std::size_t count_lines(std::string_view text) {
    std::size_t lines = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            ++lines;
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    const std::size_t last_end = text.find_last_of("\r\n");
    if (last_end == std::string_view::npos ? !text.empty() : last_end + 1 < text.size()) ++lines;
    return lines;
}

std::vector<std::string_view> record_lines(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        if (end == text.size()) break;
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes unhex(std::string_view digits) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        check(nibble(digits[i]) >= 0 && nibble(digits[i + 1]) >= 0, "accepted file has hex digits only");
        out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) * 16 + nibble(digits[i + 1])));
    }
    return out;
}

// What a correct reader makes of an accepted file: -1 where nothing was written.
struct Model {
    std::vector<int> cells = std::vector<int>(kLimit, -1);
    void put(std::uint64_t address, std::uint8_t value) {
        check(address >= kBase && address - kBase < kLimit, "accepted data lies within the limit");
        int& cell = cells[address - kBase];
        check(cell < 0 || cell == value, "accepted overlaps agree");
        cell = value;
    }
};

Model model_hex(const std::string& text) {
    Model m;
    std::uint64_t base = 0;
    for (const std::string_view line : record_lines(text)) {
        const Bytes r = unhex(line.substr(1));
        check(r.size() >= 5 && r.size() == r[0] + 5u, "accepted record length");
        const std::uint8_t type = r[3];
        const std::uint32_t offset = r[1] << 8 | r[2];
        if (type == 0x00)
            for (std::size_t i = 0; i < r[0]; ++i) m.put(base + offset + i, r[4 + i]);
        if (type == 0x02) base = (r[4] << 8 | r[5]) << 4;
        if (type == 0x04) base = std::uint64_t(r[4] << 8 | r[5]) << 16;
        if (type == 0x01) break;
    }
    return m;
}

Model model_srec(const std::string& text) {
    Model m;
    for (const std::string_view line : record_lines(text)) {
        const char type = line[1];
        const Bytes r = unhex(line.substr(2));
        if (type >= '7' && type <= '9') break;
        if (type < '1' || type > '3') continue;
        const std::size_t address_size = static_cast<std::size_t>(type - '1') + 2;
        std::uint64_t address = 0;
        for (std::size_t i = 0; i < address_size; ++i) address = address << 8 | r[1 + i];
        for (std::size_t i = 1 + address_size; i + 1 < r.size(); ++i) m.put(address++, r[i]);
    }
    return m;
}

void check_against_model(const Model& m, const Bytes& image) {
    const auto last = std::find_if(m.cells.rbegin(), m.cells.rend(), [](int c) { return c >= 0; });
    check(image.size() == static_cast<std::size_t>(m.cells.rend() - last), "image ends at the last byte written");
    for (std::size_t i = 0; i < image.size(); ++i)
        check(image[i] == (m.cells[i] < 0 ? 0xFF : m.cells[i]), "image byte is the record's, or 0xFF in a gap");
    for (std::uint32_t i = 0; i < formats::kIdBlockSize; ++i)
        check(m.cells[formats::kIdBlockOffset + i] >= 0, "the whole ID block was written");
    // An update never writes the loader area: data there other than the ID
    // block would be left out without a word.
    for (std::size_t i = 0; i < std::min<std::size_t>(image.size(), krm::protocol::kLoaderAreaSize); ++i) {
        const bool id_block = i >= formats::kIdBlockOffset && i < formats::kIdBlockOffset + formats::kIdBlockSize;
        check(id_block || image[i] == 0xFF, "an accepted file holds nothing but 0xFF in the loader area");
    }
}

std::string hex_digits(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::string hex_record(std::uint8_t type, std::uint16_t offset, const Bytes& data) {
    Bytes r = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
               static_cast<std::uint8_t>(offset), type};
    r.insert(r.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const std::uint8_t b : r) sum += b;
    r.push_back(static_cast<std::uint8_t>(-sum));
    return ":" + hex_digits(r) + "\n";
}

std::string s_record(char type, std::uint32_t address, const Bytes& data) {
    Bytes r = {static_cast<std::uint8_t>(data.size() + 5), static_cast<std::uint8_t>(address >> 24),
               static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
               static_cast<std::uint8_t>(address)};
    if (type == '5') r = {3, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    r.insert(r.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const std::uint8_t b : r) sum += b;
    r.push_back(static_cast<std::uint8_t>(~sum));
    return std::string("S") + type + hex_digits(r) + "\n";
}

// Chunks of erased bytes are left out, except the last, which fixes the length.
template <typename Emit>
void for_each_chunk(const Bytes& image, std::size_t chunk, Emit emit) {
    for (std::size_t at = 0; at < image.size(); at += chunk) {
        const std::size_t n = std::min(chunk, image.size() - at);
        const Bytes data(image.begin() + static_cast<std::ptrdiff_t>(at),
                         image.begin() + static_cast<std::ptrdiff_t>(at + n));
        const bool erased = std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xFF; });
        if (!erased || at + n == image.size()) emit(kBase + static_cast<std::uint32_t>(at), data);
    }
}

std::string encode_hex(const Bytes& image) {
    std::string text;
    std::uint32_t upper = 0xFFFFFFFF;
    for_each_chunk(image, 24, [&](std::uint32_t address, const Bytes& data) {
        // 24 does not divide 64 KiB: some chunks cross a boundary, which the
        // reader has to continue linearly.
        if (address >> 16 != upper) {
            upper = address >> 16;
            text += hex_record(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
        }
        text += hex_record(0x00, static_cast<std::uint16_t>(address), data);
    });
    return text + hex_record(0x01, 0, {});
}

std::string encode_srec(const Bytes& image) {
    std::string text = "S00600004844521B\n";
    std::uint32_t records = 0;
    for_each_chunk(image, 64, [&](std::uint32_t address, const Bytes& data) {
        text += s_record('3', address, data);
        ++records;
    });
    if (records <= 0xFFFF) text += s_record('5', records, {});
    return text + s_record('7', kBase, {});
}

void check_reads_back(const std::string& text, formats::Format format, const Bytes& image) {
    check(formats::detect_format(bytes_of(text)) == format, "re-encoded file is detected as its format");
    const auto again = formats::to_raw_image(bytes_of(text), kLimit);
    check(std::holds_alternative<formats::RawImage>(again), "re-encoded image is accepted");
    check(std::get<formats::RawImage>(again).bytes == image, "re-encoded image reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const formats::Format format = formats::detect_format(file);
    const auto result = formats::to_raw_image(file, kLimit);

    if (const auto* error = std::get_if<formats::ParseError>(&result)) {
        check(format != formats::Format::Raw, "a raw file is never refused");
        check(!error->message.empty(), "an error says what is wrong");
        check(error->line <= count_lines(text), "an error names a line the file has");
        const bool whole_file =
            error->message.starts_with("no end record") || error->message.starts_with("no ID block");
        check((error->line == 0) == whole_file, "only faults of the whole file have no line");
        return 0;
    }

    const formats::RawImage& image = std::get<formats::RawImage>(result);
    check(image.format == format, "the image says the detected format");
    if (format == formats::Format::Raw) {
        check(image.bytes.size() == size && std::equal(image.bytes.begin(), image.bytes.end(), data),
              "a raw file passes through unchanged");
        return 0;
    }
    check(image.bytes.size() <= kLimit, "image within the size limit");
    check(image.bytes.size() >= formats::kIdBlockOffset + formats::kIdBlockSize, "image holds the ID block");
    check_against_model(format == formats::Format::IntelHex ? model_hex(text) : model_srec(text), image.bytes);
    check_reads_back(encode_hex(image.bytes), formats::Format::IntelHex, image.bytes);
    check_reads_back(encode_srec(image.bytes), formats::Format::SRecord, image.bytes);
    return 0;
}

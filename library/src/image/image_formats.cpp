#include "image_formats.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace krm::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Result = std::variant<RawImage, ParseError>;

// One past the last 32-bit address. It needs 64 bits, as do the range ends compared with it: a
// byte at 0xFFFFFFFF ends at 0x100000000.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

// Always "0x" and two digits, which parse_hex_record relies on when it cuts off the prefix to name
// a record type.
std::string hex_byte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

// Pads to eight digits but prints more if the address needs them. "0x", 16 digits and the NUL take
// 19 of the 24 characters.
std::string hex_address(std::uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(address));
    return text;
}

// One line of a text file, without its line end and without the spaces and
// tabs around it. `column` is where `text` starts in the line, so that a
// message can point at a character the way an editor counts.
struct Line {
    // Counts from 1 once a line is read, blank lines included, which leaves 0 free to mean "no
    // line" in ParseError and in the parsers' end_line.
    std::size_t number = 0;
    std::size_t column = 1;
    // Points into the file's bytes, so it lives only as long as they do.
    std::string_view text;
};

// Walks the file line by line without copying it. LF, CR LF and a lone CR all end a line.
class Lines {
public:
    explicit Lines(std::span<const std::uint8_t> file)
        : text_(reinterpret_cast<const char*>(file.data()), file.size()) {
        // Editors on Windows like to start a text file with a UTF-8 BOM.
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    // Blank lines are returned too, with empty text, so that line numbers stay true; callers skip
    // them. A line end at the very end of the file doesn't start another line.
    bool next(Line& line) {
        if (pos_ >= text_.size()) return false;
        std::size_t end = text_.find_first_of("\r\n", pos_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view raw = text_.substr(pos_, end - pos_);
        pos_ = end;
        // CR LF is skipped as a pair, otherwise it would count as two lines. Without a line end,
        // pos_ is already at the end and must stay there.
        if (pos_ < text_.size()) pos_ += text_.compare(pos_, 2, "\r\n") == 0 ? 2 : 1;

        const std::size_t first = raw.find_first_not_of(" \t");
        line.number = ++number_;
        if (first == std::string_view::npos) {
            line.column = 1;
            line.text = {};
            return true;
        }
        const std::size_t last = raw.find_last_not_of(" \t");
        // Columns count from 1: two spaces before ':' give first = 2 and column 3.
        line.column = first + 1;
        line.text = raw.substr(first, last - first + 1);
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t number_ = 0;
};

// Returns -1 for anything but a hex digit. decode_hex tests for that before it combines digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Quotes a visible character, names a space, and shows the rest as a number, so a stray tab reads
// as 0x09.
std::string describe_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
    if (u == ' ') return "a space";
    return hex_byte(u);
}

// The bytes spelled by `digits`, which start at `column` of their line.
std::optional<std::string> decode_hex(std::string_view digits, std::size_t column, Bytes& out) {
    // All characters are checked before the length, so a stray character is reported with its
    // column and not as an odd digit count. For a ':' in column 1 the digits start at column 2,
    // and a bad first digit is reported there.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (hex_value(digits[i]) < 0)
            return "non-hex character " + describe_char(digits[i]) + " at column " + std::to_string(column + i);
    }
    if (digits.size() % 2 != 0) return "odd number of hex digits (" + std::to_string(digits.size()) + ")";
    out.clear();
    // The length is even here, so i + 1 stays in range. "3F" becomes 3 << 4 | 15, which is 0x3F.
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(hex_value(digits[i]) << 4 | hex_value(digits[i + 1])));
    return std::nullopt;
}

// Only the low byte of the sum is kept, as both checksums need: 0xFF + 0x02 gives 0x01.
std::uint8_t sum_of(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

// Holds at most 4 bytes, and callers pass 2 to 4. The bytes 08 04 give 0x0804.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (const std::uint8_t b : bytes) value = value << 8 | b;
    return value;
}

// --- Intel HEX records -------------------------------------------------

enum HexType : std::uint8_t {
    kHexData = 0x00,
    kHexEnd = 0x01,
    kHexSegmentBase = 0x02,
    kHexSegmentStart = 0x03,
    kHexLinearBase = 0x04,
    kHexLinearStart = 0x05,
};

// Reused for each line. Its data is good only until the next record is decoded into the same
// buffer, so the builder copies what it keeps.
struct HexRecord {
    std::uint8_t type = 0;
    std::uint16_t offset = 0;
    std::span<const std::uint8_t> data;  // into the buffer given to parse_hex_record
};

// Returns a message on failure and nullopt on success; record may be used only after success. The
// decoded bytes are count, address high, address low, type, data and checksum.
std::optional<std::string> parse_hex_record(const Line& line, Bytes& buffer, HexRecord& record) {
    if (!line.text.starts_with(':')) return "not an Intel HEX record: it does not begin with ':'";
    if (auto error = decode_hex(line.text.substr(1), line.column + 1, buffer)) return error;
    // count, 2 address bytes, type, checksum
    if (buffer.size() < 5)
        return "record too short: " + std::to_string(buffer.size()) + " bytes, a record has at least 5";
    // The check for 5 bytes above comes first so that the subtraction in the message below can't
    // wrap.
    const std::size_t count = buffer[0];
    if (buffer.size() != count + 5)
        return "wrong byte count: " + hex_byte(buffer[0]) + " announces " + std::to_string(count) +
               " data bytes, the record holds " + std::to_string(buffer.size() - 5);
    // The checksum makes the whole record sum to 0 modulo 256. For ":00000001FF" the bytes before
    // it sum to 1, and 0x100 - 1 is 0xFF. A sum of 0 gives 0x100, which the cast turns into 0.
    const auto expected = static_cast<std::uint8_t>(0x100 - sum_of(std::span(buffer).first(buffer.size() - 1)));
    if (buffer.back() != expected)
        return "bad checksum: expected " + hex_byte(expected) + ", found " + hex_byte(buffer.back());
    record.type = buffer[3];
    record.offset = static_cast<std::uint16_t>(buffer[1] << 8 | buffer[2]);
    record.data = std::span(buffer).subspan(4, count);

    // Data records may have any length, even 0, and return at once. The other types have a fixed
    // one, and the main loop shifts their data without checking it again.
    std::size_t required = 0;
    switch (record.type) {
        case kHexData:
            return std::nullopt;
        case kHexEnd:
            required = 0;
            break;
        case kHexSegmentBase:
        case kHexLinearBase:
            required = 2;
            break;
        case kHexSegmentStart:
        case kHexLinearStart:
            required = 4;
            break;
        default:
            return "unknown record type " + hex_byte(record.type);
    }
    if (count != required)
        return "wrong byte count: a type " + hex_byte(record.type).substr(2) + " record holds " +
               std::to_string(required) + " data bytes, this one " + std::to_string(count);
    return std::nullopt;
}

// --- S-records ---------------------------------------------------------

struct SRecord {
    char type = '0';  // the digit after 'S'
    // For S5 and S6 this field holds the record count instead, and for S7 to S9 a start address.
    std::uint32_t address = 0;
    std::span<const std::uint8_t> data;
};

// Bytes of address of each type, 0 where the digit names no record.
constexpr std::size_t kSAddressSize[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

bool is_data(char type) {
    return type >= '1' && type <= '3';
}
bool is_end(char type) {
    return type >= '7' && type <= '9';
}

// Returns a message on failure and fills record only once every check has passed. After the type
// digit come a count byte, the address, the data and a checksum, and the count covers all that
// follows it.
std::optional<std::string> parse_s_record(const Line& line, Bytes& buffer, SRecord& record) {
    if (!line.text.starts_with('S')) return "not an S-record: it does not begin with 'S'";
    if (line.text.size() < 2) return "record type missing after 'S'";
    const char type = line.text[1];
    // The range test must come first, since it keeps the table index within 0 to 9. S4 has size 0
    // in the table and is refused here.
    if (type < '0' || type > '9' || kSAddressSize[type - '0'] == 0)
        return "unknown record type: 'S' followed by " + describe_char(type);
    if (auto error = decode_hex(line.text.substr(2), line.column + 2, buffer)) return error;
    if (buffer.empty()) return "record too short: no byte count";
    const std::size_t count = buffer[0];
    if (buffer.size() != count + 1)
        return "wrong byte count: " + hex_byte(buffer[0]) + " announces " + std::to_string(count) +
               " bytes after it, the record holds " + std::to_string(buffer.size() - 1);
    const std::size_t address_size = kSAddressSize[type - '0'];
    const std::string name = std::string("S") + type;
    // Makes sure the address and checksum fit, so that count - address_size - 1 can't wrap in the
    // lines below.
    if (count < address_size + 1)
        return "wrong byte count: " + hex_byte(buffer[0]) + " leaves no room for an " + name + " record's " +
               std::to_string(address_size) + "-byte address and checksum";
    // The checksum is the complement of the sum's low byte. For "S9030000FC" the sum is 3, and its
    // complement is 0xFC.
    const auto expected = static_cast<std::uint8_t>(~sum_of(std::span(buffer).first(buffer.size() - 1)));
    if (buffer.back() != expected)
        return "bad checksum: expected " + hex_byte(expected) + ", found " + hex_byte(buffer.back());
    // S0 may carry header text and S1 to S3 carry data. The rest hold nothing after their address
    // or count field.
    if (type != '0' && !is_data(type) && count != address_size + 1)
        return "wrong byte count: an " + name + " record holds only its " + std::to_string(address_size) +
               "-byte field and the checksum, this one has " + std::to_string(count - address_size - 1) + " bytes more";
    record.type = type;
    // The address starts after the count byte. An S1 record with count 5 has 2 address bytes and 5
    // - 2 - 1 = 2 data bytes, which begin at buffer[3].
    record.address = big_endian(std::span(buffer).subspan(1, address_size));
    record.data = std::span(buffer).subspan(1 + address_size, count - address_size - 1);
    return std::nullopt;
}

// --- The image ---------------------------------------------------------

// The first byte that the file puts in the loader area outside the ID
// block, where an update never writes: flashing such a file and verifying
// it would both pass while the board keeps its own bytes there. 0xFF says no
// more than a gap does (gaps read as 0xFF too), so padding is let through.
std::optional<std::uint64_t> first_unwritten_loader_byte(std::uint64_t address, std::span<const std::uint8_t> data) {
    const std::uint64_t id_begin = std::uint64_t{kFlashBase} + kIdBlockOffset;
    const std::uint64_t id_end = id_begin + kIdBlockSize;
    const std::uint64_t loader_end = std::uint64_t{kFlashBase} + protocol::kLoaderAreaSize;
    // Bytes from the end of the loader area on aren't looked at, so a record may straddle that
    // border. At offset 0xFFDF only 0xFF passes, 0xFFE0 to 0xFFEF may hold anything, and from
    // 0xFFF0 the rule applies again.
    for (std::size_t i = 0; i < data.size() && address + i < loader_end; ++i) {
        const std::uint64_t at = address + i;
        if ((at < id_begin || at >= id_end) && data[i] != protocol::kErasedByte) return at;
    }
    return std::nullopt;
}

// Collects data records as they come, refusing what cannot be part of an
// image, and lays them out at the end. Each record is kept once; a map of
// disjoint address ranges, each naming the record that wrote it first, finds
// overlaps without an array the size of the image.
class ImageBuilder {
public:
    // The limit is on the finished image, measured from the flash base with its gaps, not on the
    // number of data bytes given.
    explicit ImageBuilder(std::size_t max_size) : max_size_(max_size) {}

    // `hint` explains, for data below the flash, why a record of this kind
    // lands there.
    std::optional<std::string> add(std::uint64_t address, std::span<const std::uint8_t> data, std::size_t line,
                                   std::string_view hint) {
        // A record without data is accepted whatever its address, and leaves no trace in the
        // image.
        if (data.empty()) return std::nullopt;
        if (address < kFlashBase)
            return "data at " + hex_address(address) + " lies below the flash at " + hex_address(kFlashBase) +
                   std::string(hint);
        // Exclusive, and computed in 64 bits so that data near the top of the address space can't
        // wrap round to a small end.
        const std::uint64_t end = address + data.size();
        if (end > kAddressSpace)
            return "data at " + hex_address(address) + " (" + std::to_string(data.size()) +
                   " bytes) runs past the 4 GiB address space";
        // The address is known to be at or above the flash base by now, so the subtraction can't
        // go negative.
        if (end - kFlashBase > max_size_)
            return "image too large: data up to " + hex_address(end - 1) + " makes a raw image of " +
                   std::to_string(end - kFlashBase) + " bytes, more than the limit of " + std::to_string(max_size_);
        if (const auto stray = first_unwritten_loader_byte(address, data))
            return "data at " + hex_address(*stray) + " lies in the loader area (" + hex_address(kFlashBase) + " to " +
                   hex_address(kFlashBase + protocol::kLoaderAreaSize - 1) +
                   "), which an update never writes: only the ID block from " +
                   hex_address(kFlashBase + kIdBlockOffset) + " to " +
                   hex_address(kFlashBase + kIdBlockOffset + kIdBlockSize - 1) + " may be given there";

        // pool_.size() is read before the bytes are appended, so it is the offset at which they
        // will start.
        const Chunk chunk{address, data.size(), line, pool_.size()};
        // The last check, made before anything is stored: a refused record leaves the builder as
        // it was.
        if (auto error = check_overlaps(chunk, data)) return error;
        chunks_.push_back(chunk);
        pool_.insert(pool_.end(), data.begin(), data.end());
        // Must follow the push_back, because ranges name a chunk by its index, which stays valid
        // when the vector grows.
        claim_free_ranges(chunks_.size() - 1);
        // Records may come in any order, so the highest end isn't necessarily the latest one.
        end_ = std::max(end_, end);
        return std::nullopt;
    }

    // Tells whether records wrote all of [from, to), whatever the values; written 0xFF bytes
    // count. It starts at the last range beginning at or before from and goes on while the next
    // one leaves no gap. For 0 to 16, ranges [0,8) and [8,16) succeed, but [0,8) and [9,16) stop
    // at 8.
    bool covers(std::uint64_t from, std::uint64_t to) const {
        auto it = ranges_.upper_bound(from);
        if (it == ranges_.begin()) return false;
        --it;
        for (std::uint64_t pos = from; it != ranges_.end() && it->first <= pos; ++it) {
            pos = std::max(pos, it->second.end);
            if (pos >= to) return true;
        }
        return false;
    }

    // Overlapping chunks hold equal bytes where they meet, as add made sure, so the copying order
    // doesn't matter. No data gives an empty image.
    Bytes build() const {
        Bytes image(end_ > kFlashBase ? end_ - kFlashBase : 0, 0xFF);
        for (const Chunk& c : chunks_)
            std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(c.pool_offset), c.size,
                        image.begin() + static_cast<std::ptrdiff_t>(c.address - kFlashBase));
        return image;
    }

private:
    // One data record as given. Its bytes lie in pool_ from pool_offset, and line is kept for
    // overlap messages.
    struct Chunk {
        std::uint64_t address;
        std::size_t size;
        std::size_t line;
        std::size_t pool_offset;
        std::uint64_t end() const { return address + size; }
    };
    // The value for a range whose start is the map key. The end is exclusive, and chunk is an
    // index into chunks_.
    struct Range {
        std::uint64_t end;
        std::size_t chunk;
    };

    // The first range that ends after `address`.
    std::map<std::uint64_t, Range>::const_iterator first_after(std::uint64_t address) const {
        // Ranges are disjoint, so only the one just before can reach past the address. With [0,16)
        // and [32,48), address 8 finds the first, while 16 finds the second because ends are
        // exclusive.
        auto it = ranges_.upper_bound(address);
        if (it != ranges_.begin() && std::prev(it)->second.end > address) --it;
        return it;
    }

    // Writing the same bytes twice is allowed; only a differing byte is an error. Comparing with
    // the first writer is enough, since later writers of that address had to agree with it.
    std::optional<std::string> check_overlaps(const Chunk& chunk, std::span<const std::uint8_t> data) const {
        for (auto it = first_after(chunk.address); it != ranges_.end() && it->first < chunk.end(); ++it) {
            const Chunk& other = chunks_[it->second.chunk];
            const std::uint64_t from = std::max(chunk.address, it->first);
            const std::uint64_t to = std::min(chunk.end(), it->second.end);
            for (std::uint64_t a = from; a < to; ++a) {
                const std::uint8_t mine = data[a - chunk.address];
                // Counted from the other chunk's own address, not from the start of the range: a
                // range may be just a part of its chunk.
                const std::uint8_t theirs = pool_[other.pool_offset + (a - other.address)];
                if (mine != theirs)
                    return "overlaps line " + std::to_string(other.line) + " with different data: " + hex_address(a) +
                           " is " + hex_byte(theirs) + " there, " + hex_byte(mine) + " here";
            }
        }
        return std::nullopt;
    }

    // Records the parts of the chunk that no earlier record wrote.
    void claim_free_ranges(std::size_t index) {
        // Walks the existing ranges and notes the holes between them. With [4,8) taken, a chunk
        // over [0,12) claims [0,4) and [8,12); one lying wholly inside taken ranges claims
        // nothing. The holes are inserted after the walk, so it meets only earlier records'
        // ranges.
        const Chunk& chunk = chunks_[index];
        std::vector<std::pair<std::uint64_t, std::uint64_t>> free;
        std::uint64_t pos = chunk.address;
        for (auto it = first_after(chunk.address); it != ranges_.end() && it->first < chunk.end(); ++it) {
            if (pos < it->first) free.emplace_back(pos, it->first);
            pos = std::max(pos, it->second.end);
        }
        if (pos < chunk.end()) free.emplace_back(pos, chunk.end());
        for (const auto& [from, to] : free) ranges_.emplace(from, Range{to, index});
    }

    std::size_t max_size_;
    std::vector<Chunk> chunks_;
    // The data of all records, end to end in file order. Chunks refer to it by offset because
    // growing may move the bytes.
    Bytes pool_;
    std::map<std::uint64_t, Range> ranges_;
    std::uint64_t end_ = 0;
};

// What both text formats require once every line has been read.
Result finish(const ImageBuilder& builder, bool ended, std::string_view end_records, Format format) {
    // Tested before the ID block, so a file that was cut short is reported as such even if its ID
    // block is missing too.
    if (!ended)
        return ParseError{
            0, "no end record: the file stops without " + std::string(end_records) + ", so it may have been cut short"};
    const std::uint64_t id = std::uint64_t{kFlashBase} + kIdBlockOffset;
    if (!builder.covers(id, id + kIdBlockSize))
        return ParseError{0, "no ID block: the file does not write all 16 bytes from " + hex_address(id) + " to " +
                                 hex_address(id + kIdBlockSize - 1)};
    return RawImage{builder.build(), format};
}

// Blank lines may follow the end record, but nothing else may, not even a second end record.
std::optional<ParseError> after_end(const Line& line, std::size_t end_line) {
    if (line.text.empty()) return std::nullopt;
    return ParseError{line.number, "data after the end record on line " + std::to_string(end_line)};
}

// Reads to the end of the file even after the end record, so that trailing data is noticed. The
// first error stops the parse and no partial image is returned.
Result parse_intel_hex(std::span<const std::uint8_t> file, std::size_t max_size) {
    ImageBuilder builder(max_size);
    Lines lines(file);
    Line line;
    Bytes buffer;
    HexRecord record;
    // Applies to all data records until another base record replaces it.
    std::uint64_t base = 0;
    // Used only to choose the hint for data that lands below the flash; it has no part in the
    // address.
    std::uint8_t base_type = kHexData;  // which record set `base`; kHexData for none yet
    std::size_t end_line = 0;
    while (lines.next(line)) {
        if (end_line != 0) {
            if (auto error = after_end(line, end_line)) return *error;
            continue;
        }
        if (line.text.empty()) continue;
        if (auto error = parse_hex_record(line, buffer, record)) return ParseError{line.number, *error};
        switch (record.type) {
            case kHexData: {
                // A segment address reaches at most 0x0010FFEF, below the
                // flash, so such a record is only ever refused; its offset's
                // wrap within the segment never has to be modelled.
                const std::string_view hint =
                    base_type == kHexData          ? " (no extended linear address record, type 04, came before it)"
                    : base_type == kHexSegmentBase ? " (a type 02 segment address reaches only 0x0010FFEF)"
                                                   : "";
                // The sum is made in 64 bits. The highest base, 0xFFFF0000, plus offset 0xFFFF
                // gives 0xFFFFFFFF, and data running past that is refused by add.
                if (auto error = builder.add(base + record.offset, record.data, line.number, hint))
                    return ParseError{line.number, *error};
                break;
            }
            case kHexEnd:
                end_line = line.number;
                break;
            case kHexSegmentBase:
                // A segment counts in units of 16 bytes: 0x1000 gives base 0x10000.
                base = std::uint64_t{big_endian(record.data)} << 4;
                base_type = kHexSegmentBase;
                break;
            case kHexLinearBase:
                // The two bytes are the upper half of the address: 0x0804 gives base 0x08040000.
                // Widening comes before the shift, as in the segment case.
                base = std::uint64_t{big_endian(record.data)} << 16;
                base_type = kHexLinearBase;
                break;
            default:  // start addresses mean nothing to a loader that reboots the board itself
                break;
        }
    }
    return finish(builder, end_line != 0, "an end record (type 01)", Format::IntelHex);
}

// Each S-record carries its full address, so unlike Intel HEX there is no base to carry from line
// to line. S0 matches none of the branches, and its header text is dropped once its form has been
// checked.
Result parse_s_records(std::span<const std::uint8_t> file, std::size_t max_size) {
    ImageBuilder builder(max_size);
    Lines lines(file);
    Line line;
    Bytes buffer;
    SRecord record;
    std::uint64_t data_records = 0;
    std::size_t end_line = 0;
    while (lines.next(line)) {
        if (end_line != 0) {
            if (auto error = after_end(line, end_line)) return *error;
            continue;
        }
        if (line.text.empty()) continue;
        if (auto error = parse_s_record(line, buffer, record)) return ParseError{line.number, *error};
        if (is_data(record.type)) {
            // Counts records, not bytes, so a data record without data counts too.
            ++data_records;
            // S1 addresses end at 0xFFFF and S2 addresses at 0xFFFFFF, which may be why the data
            // falls below the flash. S3 has all 32 bits and needs no such hint.
            const std::string hint = record.type == '3' ? std::string()
                                                        : std::string(" (an S") + record.type + " record has a " +
                                                              (record.type == '1' ? "16" : "24") + "-bit address)";
            if (auto error = builder.add(record.address, record.data, line.number, hint))
                return ParseError{line.number, *error};
        } else if (record.type == '5' || record.type == '6') {
            // Compared with the data records read so far, so a lost or repeated line before the
            // count record shows up here.
            if (record.address != data_records)
                return ParseError{line.number, "record count says " + std::to_string(record.address) +
                                                   " data records, the file has " + std::to_string(data_records) +
                                                   " before it"};
        } else if (is_end(record.type)) {
            end_line = line.number;
        }
    }
    return finish(builder, end_line != 0, "an end record (S7, S8 or S9)", Format::SRecord);
}

// The first line with anything on it decides.
std::optional<Line> first_record_line(std::span<const std::uint8_t> file) {
    // The Line returned views the file and not this local reader, so it stays valid after the
    // return.
    Lines lines(file);
    Line line;
    while (lines.next(line))
        if (!line.text.empty()) return line;
    return std::nullopt;
}

}  // namespace

// A leading ':' or 'S' isn't enough: the first line must parse as a whole record, checksum
// included. A binary that merely begins with one of these characters is thus taken as raw, and so
// is a file that is empty or blank.
Format detect_format(std::span<const std::uint8_t> file) {
    const std::optional<Line> first = first_record_line(file);
    if (!first) return Format::Raw;
    Bytes buffer;
    if (first->text.starts_with(':')) {
        HexRecord record;
        // The parsers return nullopt when the record is good, so the negation means success.
        if (!parse_hex_record(*first, buffer, record)) return Format::IntelHex;
    } else if (first->text.starts_with('S')) {
        SRecord record;
        if (!parse_s_record(*first, buffer, record)) return Format::SRecord;
    }
    return Format::Raw;
}

std::variant<RawImage, ParseError> to_raw_image(std::span<const std::uint8_t> file, std::size_t max_image_size) {
    return to_raw_image(file, detect_format(file), max_image_size);
}

// The size limit is applied only while a text format is being built. Raw input is copied through
// byte for byte, and its length isn't compared with the limit.
std::variant<RawImage, ParseError> to_raw_image(std::span<const std::uint8_t> file, Format format,
                                                std::size_t max_image_size) {
    switch (format) {
        case Format::IntelHex:
            return parse_intel_hex(file, max_image_size);
        case Format::SRecord:
            return parse_s_records(file, max_image_size);
        case Format::Raw:
            break;
    }
    return RawImage{Bytes(file.begin(), file.end()), Format::Raw};
}

std::string describe(const ParseError& error) {
    if (error.line == 0) return error.message;
    return "line " + std::to_string(error.line) + ": " + error.message;
}

}  // namespace krm::formats

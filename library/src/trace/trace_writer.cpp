#include "krm4420/trace.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "frame_codec.h"
#include "protocol.h"

namespace krm {
namespace {

using Clock = std::chrono::steady_clock;
namespace query = protocol::query;
namespace control = protocol::control;

// A 1 MiB update traced in full is about 6 MiB of text: with this buffer
// that is some 25 writes to the system, not one per line.
constexpr std::size_t kFileBufferSize = 256 * 1024;

// Room for the longest line the link can cause: the hex of the longest
// frame (4096 raw bytes with start and end byte), the decoding of a text
// answer that long with every byte as \xNN, and the rest of the line.
constexpr std::size_t kLongestFrame = frame::kMaxRawBody + 2;
constexpr std::size_t kLineCapacity = 3 * kLongestFrame + 4 * frame::kMaxRawBody + 512;

constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// Appends to a fixed buffer. Text that does not fit is dropped and the line
// ends in a mark that says so, rather than overrunning the buffer.
class Line {
public:
    Line(char* buffer, std::size_t capacity) : buffer_(buffer), limit_(capacity - kTailRoom) {}

    void text(std::string_view s) {
        if (!room(s.size())) return;
        for (const char c : s) buffer_[length_++] = c;
    }
    void hex_byte(std::uint8_t b) {
        if (!room(2)) return;
        put_hex(b);
    }
    // " f1 03 02": each byte with a space before it.
    void hex_bytes(const std::uint8_t* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!room(3)) return;
            buffer_[length_++] = ' ';
            put_hex(bytes[i]);
        }
    }
    void hex8(std::uint8_t value) {
        text("0x");
        hex_byte(value);
    }
    void hex32(std::uint32_t value) {
        text("0x");
        for (int shift = 24; shift >= 0; shift -= 8) hex_byte(static_cast<std::uint8_t>(value >> shift));
    }
    void decimal(std::uint64_t value, std::size_t min_width = 1, char pad = ' ') {
        char digits[20];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (!room(n < min_width ? min_width : n)) return;
        for (std::size_t i = n; i < min_width; ++i) buffer_[length_++] = pad;
        while (n > 0) buffer_[length_++] = digits[--n];
    }
    // Printable ASCII as it is, every other byte (and the quote and the
    // backslash, so that the text stays unambiguous) as \xNN.
    void quoted(const std::uint8_t* bytes, std::size_t count) {
        text("\"");
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t b = bytes[i];
            if (b >= 0x20 && b <= 0x7E && b != '"' && b != '\\') {
                if (!room(1)) return;
                buffer_[length_++] = static_cast<char>(b);
            } else {
                text("\\x");
                hex_byte(b);
            }
        }
        text("\"");
    }

    // Ends the line; returns its length, newline included.
    std::size_t finish() {
        if (cut_) {
            for (const char c : kCutMark) buffer_[length_++] = c;
        }
        buffer_[length_++] = '\n';
        return length_;
    }

private:
    static constexpr std::string_view kCutMark = " [line cut]";
    static constexpr std::size_t kTailRoom = kCutMark.size() + 1;

    bool room(std::size_t n) {
        if (cut_ || n > limit_ - length_) {
            cut_ = true;
            return false;
        }
        return true;
    }
    void put_hex(std::uint8_t b) {
        buffer_[length_++] = kLowerHexDigits[b >> 4];
        buffer_[length_++] = kLowerHexDigits[b & 0x0F];
    }

    char* buffer_;
    std::size_t limit_;
    std::size_t length_ = 0;
    bool cut_ = false;
};

// "   12.345678": seconds with microseconds, right-aligned so that the
// columns line up for the first 27 hours.
void put_time(Line& line, Clock::duration elapsed) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    const auto total = static_cast<std::uint64_t>(us < 0 ? 0 : us);
    line.decimal(total / 1'000'000, 5);
    line.text(".");
    line.decimal(total % 1'000'000, 6, '0');
}

// One frame as far as it could be read. The body is unescaped from the wire
// here rather than taken from the link: the observer sees only the bytes.
struct Frame {
    int result = frame::kBadEscapeOrShort;
    const std::uint8_t* body = nullptr;
    std::size_t body_length = 0;  // bytes unescaped, the CRC included
    // The header's three bytes, when the wire carried them readably.
    bool has_header = false;
    std::size_t header_wire_end = 0;  // wire index just past the command byte
    std::uint8_t address = 0;
    std::uint8_t group = 0;
    std::uint8_t command = 0;
    // Valid when result is frame::kOk.
    const std::uint8_t* params = nullptr;
    std::uint32_t param_count = 0;
};

// Unescapes as much of the raw body as it can into body (kMaxRawBody
// bytes); what came before a bad escape is kept, so that a broken frame's
// header can still be recognised.
int unescape(const std::uint8_t* raw, std::size_t raw_length, std::uint8_t* body, std::size_t& length,
             std::size_t& raw_after_header) {
    length = 0;
    const std::size_t usable = raw_length < frame::kMaxRawBody ? raw_length : frame::kMaxRawBody;
    for (std::size_t i = 0; i < usable; ++i) {
        std::uint8_t b = raw[i];
        if (b == frame::kEscape) {
            if (i + 1 >= usable || raw[i + 1] > 0x03) return frame::kBadEscapeOrShort;
            b = static_cast<std::uint8_t>(frame::kEscape + raw[++i]);
        }
        body[length++] = b;
        if (length == 3) raw_after_header = i + 1;
    }
    return raw_length > frame::kMaxRawBody ? frame::kOverflow : frame::kOk;
}

// A received frame's verdict is the link's (decode_result). A sent frame is
// only unescaped: it comes from the codec, and checking its CRC again would
// cost more than the rest of its line.
Frame read_frame(const std::uint8_t* wire, std::size_t length, bool sent, int decode_result, std::uint8_t* body) {
    Frame f;
    const bool framed = length >= 2 && wire[0] == frame::kStart && wire[length - 1] == frame::kEnd;
    const std::size_t skip = framed ? 1 : 0;
    const std::size_t raw_length = framed ? length - 2 : length;
    std::size_t raw_after_header = 0;
    const int own = unescape(wire + skip, raw_length, body, f.body_length, raw_after_header);
    f.body = body;
    if (f.body_length >= 3) {
        f.has_header = true;
        f.header_wire_end = skip + raw_after_header;
        f.address = body[0];
        f.group = body[1];
        f.command = body[2];
    }
    if (sent) {
        f.result = own != frame::kOk ? own : f.body_length < 3 ? frame::kBadEscapeOrShort : frame::kOk;
    } else {
        // Not what the link said only if the bytes cannot say it.
        f.result = decode_result == frame::kOk && (own != frame::kOk || f.body_length < 3) ? frame::kBadEscapeOrShort
                                                                                           : decode_result;
    }
    if (f.result == frame::kOk) {
        // As the codec counts: the CRC is the last byte.
        f.params = body + 3;
        f.param_count = f.body_length == 3 ? 0 : static_cast<std::uint32_t>(f.body_length - 4);
    }
    return f;
}

// Key and Pattern: an Unlock or FinishUpdate frame, whose parameters are
// the secret. Found: another frame in which the secrets' bytes were found.
enum class Secret { None, Key, Pattern, Found };

// Whether the frame may carry the unlock key or the finish pattern. The
// address is not looked at, and a frame that does not decode counts too: a
// request echoed back by a looped line, damaged or not, still carries the
// secret. Only a decoded answer with its one status byte is known to be free
// of it.
Secret secret_in(const Frame& f, bool sent) {
    if (!f.has_header || f.group != protocol::kGroupControl) return Secret::None;
    if (f.command != control::kUnlock && f.command != control::kFinishUpdate) return Secret::None;
    if (!sent && f.result == frame::kOk && f.param_count == 1) return Secret::None;
    return f.command == control::kUnlock ? Secret::Key : Secret::Pattern;
}

// A frame that decoded, to our address, as a command of the protocol: a
// secret in it, if any, is whole.
bool is_well_formed(const Frame& f) {
    return f.result == frame::kOk && f.address == protocol::kAddress &&
           protocol::command_name(f.group, f.command) != "?";
}

void hex_column(Line& line, const std::uint8_t* wire, std::size_t length, bool full) {
    if (full || length <= TraceWriter::kHeadBytes + TraceWriter::kTailBytes) {
        line.hex_bytes(wire, length);
        return;
    }
    line.hex_bytes(wire, TraceWriter::kHeadBytes);
    line.text(" ...");
    line.hex_bytes(wire + length - TraceWriter::kTailBytes, TraceWriter::kTailBytes);
    line.text(" (");
    line.decimal(length);
    line.text(" bytes)");
}

// A wire byte's placeholder, or nullptr for a byte shown as it is.
const char* placeholder(WireMark mark) {
    switch (mark) {
        case WireMark::Clear:
            return nullptr;
        case WireMark::Key:
            return " <key>";
        case WireMark::Pattern:
            return " <pattern>";
        case WireMark::Crc:
            return " <crc>";
        case WireMark::NotSearched:
            break;
    }
    return " <not searched>";
}

// wire[from, to) with each run of marked bytes as one placeholder.
void marked_bytes(Line& line, const std::uint8_t* wire, std::size_t from, std::size_t to, const SecretFinder& found) {
    for (std::size_t i = from; i < to; ++i) {
        const WireMark mark = found.at(i);
        if (mark == WireMark::Clear) {
            line.hex_bytes(wire + i, 1);
        } else if (i == from || found.at(i - 1) != mark) {
            line.text(placeholder(mark));
        }
    }
}

// As hex_column, with the secrets' bytes and the CRC replaced, and without
// the byte count of a long frame: escapes within a secret would make it
// tell how many of the secret's bytes lie in 0xF0..0xF3.
void found_hex_column(Line& line, const std::uint8_t* wire, std::size_t length, bool full, const SecretFinder& found) {
    if (full || length <= TraceWriter::kHeadBytes + TraceWriter::kTailBytes) {
        marked_bytes(line, wire, 0, length, found);
        return;
    }
    marked_bytes(line, wire, 0, TraceWriter::kHeadBytes, found);
    line.text(" ...");
    marked_bytes(line, wire, length - TraceWriter::kTailBytes, length, found);
}

// The header as it went over the wire, then placeholders. Neither the
// number of wire bytes nor where escapes fell is shown: both tell which of
// the secret's bytes lie in 0xF0..0xF3.
void hidden_hex_column(Line& line, const std::uint8_t* wire, std::size_t length, const Frame& f, Secret secret) {
    line.hex_bytes(wire, f.header_wire_end);
    line.text(secret == Secret::Key ? " <key" : " <pattern");
    if (f.result == frame::kOk) {
        line.text(": ");
        line.decimal(f.param_count);
        line.text(" bytes> <crc>");
    } else {
        line.text(" and crc>");
    }
    if (length > f.header_wire_end && wire[length - 1] == frame::kEnd) line.hex_bytes(wire + length - 1, 1);
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void unexpected_count(Line& line, std::uint32_t count, std::string_view expected) {
    line.text(" (");
    line.decimal(count);
    line.text(" parameter bytes, ");
    line.text(expected);
    line.text(" expected)");
}

// Text without the NUL padding that fills fixed-width fields.
void quoted_trimmed(Line& line, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0 && bytes[count - 1] == 0) --count;
    line.quoted(bytes, count);
}

void describe_request(Line& line, const Frame& f) {
    const std::uint32_t n = f.param_count;
    const std::uint8_t* p = f.params;
    if (f.group == protocol::kGroupControl && f.command == control::kUnlock) {
        line.text(" key=<hidden>");
    } else if (f.group == protocol::kGroupControl && f.command == control::kFinishUpdate) {
        line.text(" pattern=<hidden>");
    } else if (f.group == protocol::kGroupQuery && f.command == query::kReadMemory) {
        if (n != 8) return unexpected_count(line, n, "8");
        line.text(" addr=");
        line.hex32(get_u32(p));
        line.text(" count=");
        line.decimal(get_u32(p + 4));
    } else if (f.group == protocol::kGroupControl && f.command == control::kWriteMemory) {
        if (n < 8) return unexpected_count(line, n, "at least 8");
        const std::uint32_t count = get_u32(p + 4);
        line.text(" addr=");
        line.hex32(get_u32(p));
        line.text(" count=");
        line.decimal(count);
        if (n - 8 != count) {
            line.text(" (carries ");
            line.decimal(n - 8);
            line.text(" data bytes)");
        }
    } else if (n != 0) {
        unexpected_count(line, n, "none");
    }
}

void describe_info_record(Line& line, const std::uint8_t* p, std::uint32_t n) {
    std::uint32_t at = 0;
    for (const std::uint32_t width : protocol::kInfoFieldWidths) {
        if (at >= n) break;
        const std::uint32_t take = n - at < width ? n - at : width;
        line.text(" ");
        quoted_trimmed(line, p + at, take);
        at += take;
    }
    std::uint32_t record = 0;
    for (const std::uint32_t width : protocol::kInfoFieldWidths) record += width;
    if (n > record) {
        line.text(" +");
        quoted_trimmed(line, p + record, n - record);
    }
    if (n != record) {
        line.text(" (");
        line.decimal(n);
        line.text(" bytes, ");
        line.decimal(record);
        line.text(" expected)");
    }
}

void describe_answer(Line& line, const Frame& f) {
    const std::uint32_t n = f.param_count;
    const std::uint8_t* p = f.params;
    if (f.group == protocol::kGroupControl) {
        if (n != 1) return unexpected_count(line, n, "1");
        line.text(" status=");
        line.hex8(p[0]);
        line.text(p[0] == protocol::kStatusOk ? " ok" : " refused");
        return;
    }
    switch (f.command) {
        case query::kGetMode:
            if (n != 1) return unexpected_count(line, n, "1");
            line.text(" mode=");
            line.decimal(p[0]);
            line.text(p[0] == protocol::kModeApplication ? " (application)"
                      : p[0] == protocol::kModeUpdate    ? " (update)"
                                                         : " (unknown)");
            break;
        case query::kGetInfoRecord:
            describe_info_record(line, p, n);
            break;
        case query::kGetInfoText:
            line.text(" ");
            quoted_trimmed(line, p, n);
            break;
        case query::kReadMemory:
            if (n < 4) return unexpected_count(line, n, "at least 4");
            line.text(" addr=");
            line.hex32(get_u32(p));
            line.text(" data=");
            line.decimal(n - 4);
            line.text(" bytes");
            break;
        case query::kGetFinishStatus:
            if (n != 1) return unexpected_count(line, n, "1");
            line.text(" status=");
            line.hex8(p[0]);
            break;
        default:
            break;
    }
}

void describe_failure(Line& line, const Frame& f, Secret secret) {
    switch (f.result) {
        case frame::kBadCrc:
            if (secret != Secret::None) {
                line.text("bad CRC (values not shown: the frame may carry a secret)");
            } else if (f.body_length >= 2) {
                line.text("bad CRC: computed ");
                line.hex8(frame::crc8(f.body, static_cast<std::int32_t>(f.body_length - 1)));
                line.text(" carried ");
                line.hex8(f.body[f.body_length - 1]);
            } else {
                line.text("bad CRC");
            }
            break;
        case frame::kBadEscapeOrShort:
            line.text("bad escape or too short");
            break;
        case frame::kOverflow:
            line.text("overflow (more than ");
            line.decimal(frame::kMaxRawBody);
            line.text(" raw bytes)");
            break;
        default:
            line.text("not decoded (");
            line.text(f.result < 0 ? "-" : "");
            line.decimal(static_cast<std::uint64_t>(f.result < 0 ? -static_cast<std::int64_t>(f.result) : f.result));
            line.text(")");
            break;
    }
}

void describe(Line& line, const Frame& f, bool sent, Secret secret) {
    if (f.result != frame::kOk) return describe_failure(line, f, secret);
    if (f.address != protocol::kAddress) {
        line.text("address ");
        line.hex8(f.address);
        line.text(" is not ours");
        return;
    }
    if (f.group != protocol::kGroupQuery && f.group != protocol::kGroupControl) {
        line.text("group ");
        line.hex8(f.group);
        line.text(" unknown");
        return;
    }
    const std::string_view name = protocol::command_name(f.group, f.command);
    if (name == "?") {
        line.text("command ");
        line.hex8(f.command);
        line.text(" unknown in group ");
        line.hex8(f.group);
        return;
    }
    line.text(name);
    if (secret == Secret::Found) {
        line.text(" (parameters not shown: they hold a secret)");
    } else if (sent) {
        describe_request(line, f);
    } else {
        describe_answer(line, f);
    }
}

// The header's free text (a port name may hold anything) on one line.
void put_printable(Line& line, std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b >= 0x20 && b <= 0x7E) {
            line.text(std::string_view(&c, 1));
        } else {
            line.text("\\x");
            line.hex_byte(b);
        }
    }
}

// "2026-12-17T09:14:02.118Z"
void put_utc_now(Line& line) {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    line.decimal(static_cast<std::uint64_t>(static_cast<int>(date.year())), 4, '0');
    line.text("-");
    line.decimal(static_cast<unsigned>(date.month()), 2, '0');
    line.text("-");
    line.decimal(static_cast<unsigned>(date.day()), 2, '0');
    line.text("T");
    line.decimal(static_cast<std::uint64_t>(time.hours().count()), 2, '0');
    line.text(":");
    line.decimal(static_cast<std::uint64_t>(time.minutes().count()), 2, '0');
    line.text(":");
    line.decimal(static_cast<std::uint64_t>(time.seconds().count()), 2, '0');
    line.text(".");
    line.decimal(static_cast<std::uint64_t>(time.subseconds().count()), 3, '0');
    line.text("Z");
}

std::string reason(int error_number) {
    if (error_number == 0) return "the write failed";
    return std::generic_category().message(error_number);
}

}  // namespace

TraceWriter::Opened TraceWriter::open(const std::string& path, const TraceHeader& header, TraceOptions options) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        const int error_number = errno;
        return {nullptr, "cannot create " + path + ": " + reason(error_number)};
    }
    std::unique_ptr<TraceWriter> writer;
    try {
        writer.reset(new TraceWriter(file, path, options));
    } catch (...) {
        std::fclose(file);
        throw;
    }
    writer->write_header(header);
    return {std::move(writer), {}};
}

TraceWriter::TraceWriter(std::FILE* file, std::string path, TraceOptions options)
    : path_(std::move(path)),
      options_(options),
      start_(Clock::now()),
      file_(file),
      file_buffer_(new char[kFileBufferSize]),
      line_(new char[kLineCapacity]),
      body_(new std::uint8_t[frame::kMaxRawBody]),
      secrets_(options.unlock_key, options.finish_pattern) {
    std::setvbuf(file_, file_buffer_.get(), _IOFBF, kFileBufferSize);
}

TraceWriter::~TraceWriter() {
    close();
}

void TraceWriter::write_header(const TraceHeader& header) {
    std::lock_guard lock(mutex_);
    Line line(line_.get(), kLineCapacity);
    line.text("# ");
    put_printable(line, header.program);
    line.text(" ");
    put_printable(line, header.version);
    line.text(" protocol trace, started ");
    put_utc_now(line);
    line.text(", port ");
    put_printable(line, header.port);
    write_line(line.finish());

    Line legend(line_.get(), kLineCapacity);
    legend.text("# seconds since start, -> host to device / <- device to host, bytes on the wire | meaning");
    if (!options_.full_frames) {
        legend.text("; frames over ");
        legend.decimal(kHeadBytes + kTailBytes);
        legend.text(" bytes: first ");
        legend.decimal(kHeadBytes);
        legend.text(" ... last ");
        legend.decimal(kTailBytes);
    }
    write_line(legend.finish());
}

void TraceWriter::on_sent(const std::uint8_t* wire, std::size_t length) {
    trace(true, wire, length, frame::kOk);
}

void TraceWriter::on_received(const std::uint8_t* wire, std::size_t length, int decode_result) {
    trace(false, wire, length, decode_result);
}

void TraceWriter::trace(bool sent, const std::uint8_t* wire, std::size_t length, int decode_result) {
    if (wire == nullptr) length = 0;
    std::lock_guard lock(mutex_);
    if (file_ == nullptr || failed_) return;
    // Taken under the lock, so that the times in the file never go back.
    const auto elapsed = Clock::now() - start_;

    const Frame f = read_frame(wire, length, sent, decode_result, body_.get());
    Secret secret = secret_in(f, sent);
    if (secret == Secret::None && secrets_.mark(wire, length, !is_well_formed(f))) secret = Secret::Found;
    Line line(line_.get(), kLineCapacity);
    put_time(line, elapsed);
    line.text(sent ? " ->" : " <-");
    if (secret == Secret::None) {
        hex_column(line, wire, length, options_.full_frames);
    } else if (secret == Secret::Found) {
        found_hex_column(line, wire, length, options_.full_frames, secrets_);
    } else {
        hidden_hex_column(line, wire, length, f, secret);
    }
    line.text(" | ");
    describe(line, f, sent, secret);
    write_line(line.finish());
}

void TraceWriter::write_line(std::size_t length) {
    if (file_ == nullptr || failed_) return;
    if (std::fwrite(line_.get(), 1, length, file_) != length) note_error(errno);
}

void TraceWriter::note_error(int error_number) {
    if (failed_) return;
    failed_ = true;
    error_number_ = error_number;
}

bool TraceWriter::flush() {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr && !failed_ && std::fflush(file_) != 0) note_error(errno);
    return !failed_;
}

bool TraceWriter::close() {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) return !failed_;
    if (!failed_ && std::fflush(file_) != 0) note_error(errno);
    if (std::fclose(file_) != 0) note_error(errno);
    file_ = nullptr;
    return !failed_;
}

std::optional<std::string> TraceWriter::error() const {
    std::lock_guard lock(mutex_);
    if (!failed_) return std::nullopt;
    return "writing " + path_ + ": " + reason(error_number_);
}

}  // namespace krm

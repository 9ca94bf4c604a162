// The protocol trace: every frame fed to it comes out as one whole line
// with its bytes and its meaning; the unlock key and the finish pattern never
// reach the file in any form; write failures are reported; and against a
// real session on the simulated device, the trace holds exactly the frames
// that crossed the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device.h"
#include "device_secrets.h"
#include "frame_codec.h"
#include "krm4420/trace.h"
#include "protocol.h"
#include "krm4420/session.h"
#include "test_image.h"

namespace krm {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::TempDir;
namespace query = protocol::query;
namespace control = protocol::control;
// The group is the second byte of a body, between the address and the command. GetMode goes out as
// f1 03 02 01 66 f2, where 02 is this group, 01 the command and 66 the CRC.
constexpr std::uint8_t kQuery = protocol::kGroupQuery;
constexpr std::uint8_t kControl = protocol::kGroupControl;

// --- frames -----------------------------------------------------------------

Bytes escaped(const Bytes& body_with_crc) {
    // The caller supplies the CRC, right or wrong, and this function just frames the bytes. That
    // is how the tests build damaged frames, which encoded() cannot do because the codec computes
    // the CRC there.
    Bytes wire{frame::kStart};
    for (const std::uint8_t b : body_with_crc) {
        // These four values are reserved on the wire. A data byte 0xF2 goes out as the escape byte
        // followed by 02; sent as it is, it would be taken for the end of the frame.
        if (b >= 0xF0 && b <= 0xF3) {
            wire.push_back(frame::kEscape);
            wire.push_back(static_cast<std::uint8_t>(b - 0xF0));
        } else {
            wire.push_back(b);
        }
    }
    wire.push_back(frame::kEnd);
    return wire;
}

// Uses the real encoder, so an ordinary frame in these tests has the CRC and escapes the link
// itself would produce. The address is a parameter for the row that needs a frame meant for
// another device.
Bytes encoded(std::uint8_t address, std::uint8_t group, std::uint8_t command, const Bytes& params = {}) {
    Bytes body{address, group, command};
    body.insert(body.end(), params.begin(), params.end());
    const std::size_t length = body.size();
    // The length is taken before this byte is added and is what encode() receives. For GetMode the
    // body has three bytes and the buffer four; without the fourth the codec would write past the
    // end.
    body.push_back(0);  // the codec puts the CRC here
    // How many bytes need escaping is not known beforehand, so the buffer starts at the largest
    // possible size and is then cut to the length encode() returns.
    Bytes wire(frame::max_encoded_size(length));
    wire.resize(frame::encode(body.data(), length, wire.data()));
    return wire;
}

Bytes ours(std::uint8_t group, std::uint8_t command, const Bytes& params = {}) {
    return encoded(protocol::kAddress, group, command, params);
}

// What the link's decoder says of a whole frame.
int decode_result(const Bytes& wire) {
    Bytes body(frame::kMaxRawBody);
    frame::Decoded decoded;
    // The decoder takes what lies between the start and end bytes, so f1 03 02 01 66 f2 is passed
    // as the four bytes in the middle. A frame must have at least two bytes, or the length would
    // wrap around.
    return frame::decode(wire.data() + 1, wire.size() - 2, body.data(), decoded);
}

// Least significant byte first, built with shifts so that the host's own byte order plays no part:
// 0x08010000 becomes 00 00 01 08.
Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Pads with zeros up to the width, and cuts a text that is longer. "KRM4420" in a field of 8 is
// seven letters and one zero.
Bytes text_field(const std::string& text, std::size_t width) {
    Bytes b(text.begin(), text.end());
    b.resize(width, 0);
    return b;
}

// The step of 13 is odd, so 256 bytes pass before the sequence repeats and each value comes up
// once in them. A block of 1024 thus holds every reserved byte four times, and its frame contains
// escapes.
Bytes data_block(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

// The count field is taken from the data, so the two agree here. The row in which they disagree
// has to put its parameters together by hand.
Bytes write_request(std::uint32_t address, const Bytes& data) {
    return ours(kControl, control::kWriteMemory,
                joined({le32(address), le32(static_cast<std::uint32_t>(data.size())), data}));
}

// --- the trace as text --------------------------------------------------------

std::string hex_of(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        // The space goes before each byte except the first, so the column has no trailing blank
        // that would spoil an exact comparison.
        if (i > 0) out += ' ';
        out += two;
    }
    return out;
}
std::string hex_of(const Bytes& b) {
    return hex_of(b.data(), b.size());
}

// The hex column of a frame as the trace shows it by default.
std::string shown_hex(const Bytes& wire) {
    constexpr std::size_t head = TraceWriter::kHeadBytes;
    constexpr std::size_t tail = TraceWriter::kTailBytes;
    // The limits are 32 bytes at the head and 8 at the tail. A frame of 40 is shown whole; one of
    // 41 loses its 33rd byte and gains the total length in brackets.
    if (wire.size() <= head + tail) return hex_of(wire);
    return hex_of(wire.data(), head) + " ... " + hex_of(wire.data() + wire.size() - tail, tail) + " (" +
           std::to_string(wire.size()) + " bytes)";
}

// Binary mode keeps each byte as written. The search for secrets depends on this, because it also
// looks for their raw bytes.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TraceLine {
    double seconds = 0;
    bool sent = false;
    std::string hex;
    std::string meaning;
};

// "   12.345678 -> f1 03 02 01 66 f2 | GetMode"; nullopt for anything else.
std::optional<TraceLine> parse(const std::string& line) {
    const std::size_t digits = line.find_first_not_of(' ');
    const std::size_t dot = line.find('.');
    if (digits == std::string::npos || dot == std::string::npos || dot <= digits) return std::nullopt;
    // Skips the dot and six decimals. In the example above, the digits start at 3, the dot is at 5
    // and the arrow at 12.
    const std::size_t arrow = dot + 7;
    // Makes room for the arrow before anything is indexed: both the digit loop and the four
    // characters of the direction stay inside a line that passes this test.
    if (line.size() < arrow + 4) return std::nullopt;
    for (std::size_t i = digits; i < arrow; ++i)
        if (i != dot && (line[i] < '0' || line[i] > '9')) return std::nullopt;
    TraceLine t;
    // The loop above has let through nothing but digits and the one dot, with at least one digit
    // in front, so the conversion does not meet text it would reject.
    t.seconds = std::stod(line.substr(digits, arrow - digits));
    const std::string direction = line.substr(arrow, 4);
    if (direction != " -> " && direction != " <- ") return std::nullopt;
    t.sent = direction == " -> ";
    // The first bar after the arrow ends the hex column, so a bar inside the meaning would do no
    // harm. In the example the bar is found at 33, and 33 - 12 - 4 gives the 17 characters of the
    // hex.
    const std::size_t bar = line.find(" | ", arrow + 4);
    if (bar == std::string::npos) return std::nullopt;
    t.hex = line.substr(arrow + 4, bar - arrow - 4);
    t.meaning = line.substr(bar + 3);
    return t;
}

struct Trace {
    std::vector<std::string> header;  // the lines that start with '#'
    std::vector<std::string> frames;  // every other line
    // Splitting into lines drops the newlines, after which a last line that was cut short looks
    // like any other. This flag keeps the difference.
    bool ends_with_newline = false;
};

Trace read_trace(const std::string& path) {
    const std::string text = file_text(path);
    Trace t;
    t.ends_with_newline = !text.empty() && text.back() == '\n';
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a newline is still taken, and end + 1 then lies past the text and
        // ends the loop. An empty line in the middle would land among the frames, where it upsets
        // the count and is refused by parse().
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        (line.rfind("#", 0) == 0 ? t.header : t.frames).push_back(line);
        at = end + 1;
    }
    return t;
}

// A writer on a fresh file, for one test.
class TraceFile {
public:
    explicit TraceFile(TraceOptions options = {}) : path_((dir_.path() / "session.trace").string()) {
        auto opened = TraceWriter::open(path_, {"krm4420-update", "9.8.7.6", "/dev/ttyUSB0"}, options);
        // An EXPECT, because a constructor cannot contain GoogleTest's ASSERT macros: they return
        // from the function with a value expression. The error text from open() is kept in the
        // failure.
        EXPECT_TRUE(opened.writer) << opened.error;
        writer_ = std::move(opened.writer);
    }
    TraceWriter& writer() { return *writer_; }
    const std::string& path() const { return path_; }
    // Closes the writer and reads what it wrote.
    Trace finish() {
        // Closing comes before reading because the writer buffers its lines; a file read earlier
        // could lack the last of them. A failed close is reported along with the writer's own
        // reason.
        EXPECT_TRUE(writer_->close()) << writer_->error().value_or("");
        return read_trace(path_);
    }

private:
    // The order of these members matters. path_ is built from dir_ and so must follow it, and
    // writer_ comes last so that it is destroyed first, while the directory object still exists.
    TempDir dir_;
    std::string path_;
    std::unique_ptr<TraceWriter> writer_;
};

// The result matters for received frames alone: it is what the link's decoder made of them. A sent
// frame was built by the host, so on_sent() takes no verdict.
void feed(TraceWriter& writer, bool sent, const Bytes& wire, int result) {
    if (sent) {
        writer.on_sent(wire.data(), wire.size());
    } else {
        writer.on_received(wire.data(), wire.size(), result);
    }
}

// --- the header -------------------------------------------------------------

TEST(TraceHeader, NamesProgramVersionStartAndPort) {
    TraceFile file;
    const Trace t = file.finish();
    ASSERT_EQ(t.header.size(), 2u);
    const std::string& h = t.header[0];
    // Searching backwards from position 0 can match at the very beginning or not at all, which
    // makes this a test of how the line starts.
    EXPECT_EQ(h.rfind("# krm4420-update 9.8.7.6 protocol trace, started ", 0), 0u) << h;
    EXPECT_EQ(h.substr(h.size() - std::string(", port /dev/ttyUSB0").size()), ", port /dev/ttyUSB0") << h;
    // "2026-12-17T09:14:02.118Z"
    const std::size_t at = h.find("started ") + 8;
    const std::string stamp = h.substr(at, 24);
    // A d stands for any digit and every other character for itself. The time is the moment of the
    // run, so its form can be checked but not its value.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    ASSERT_EQ(stamp.size(), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? stamp[i] >= '0' && stamp[i] <= '9' : stamp[i] == shape[i]) << stamp;
    EXPECT_TRUE(t.frames.empty());
    EXPECT_TRUE(t.ends_with_newline);
}

TEST(TraceHeader, AnOddPortNameStaysOnItsLine) {
    TempDir dir;
    const std::string path = (dir.path() / "t.trace").string();
    // The length of 12 counts the newline and the final 01 byte. Written raw, that newline would
    // start a line without a '#', and read_trace() would count it as a frame; written as \x0a it
    // leaves the header at two lines.
    auto opened = TraceWriter::open(path, {"krm4420-update", "1", std::string("/dev/tty\nS5\x01", 12)});
    ASSERT_TRUE(opened.writer) << opened.error;
    ASSERT_TRUE(opened.writer->close());
    const Trace t = read_trace(path);
    ASSERT_EQ(t.header.size(), 2u);
    EXPECT_NE(t.header[0].find("port /dev/tty\\x0aS5\\x01"), std::string::npos) << t.header[0];
    EXPECT_TRUE(t.frames.empty());
}

// --- one frame, one line ------------------------------------------------------

struct DecodeCase {
    std::string name;
    bool sent = false;
    Bytes wire;
    int result = frame::kOk;  // what the link reports for a received frame
    std::string meaning;
    std::string hex;  // the hex column
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

DecodeCase sent(std::string name, Bytes wire, std::string meaning, std::string hex = {}) {
    // The default is the ordinary hex column. Rows whose secret must be hidden pass their own
    // text, and this line has to run before the frame is moved away in the return.
    if (hex.empty()) hex = shown_hex(wire);
    return {std::move(name), true, std::move(wire), frame::kOk, std::move(meaning), std::move(hex)};
}
DecodeCase received(std::string name, Bytes wire, std::string meaning) {
    // The verdict comes from the real decoder, not from the row, so a row cannot claim a result
    // the link would not report. It is taken, like the hex, before the frame is moved from.
    const int result = decode_result(wire);
    std::string hex = shown_hex(wire);
    return {std::move(name), false, std::move(wire), result, std::move(meaning), std::move(hex)};
}

std::string hex8(std::uint8_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", v);
    return text;
}

DecodeCase bad_crc_case() {
    Bytes body{protocol::kAddress, kQuery, query::kGetMode, 0x01};
    const std::uint8_t computed = frame::crc8(body.data(), static_cast<std::int32_t>(body.size()));
    // XOR with a value other than zero changes the byte whatever the CRC is, so the carried CRC is
    // wrong for certain. It may land on a reserved value, hence the call to escaped() below.
    const auto carried = static_cast<std::uint8_t>(computed ^ 0x5A);
    body.push_back(carried);
    return received("BadCrc", escaped(body), "bad CRC: computed " + hex8(computed) + " carried " + hex8(carried));
}

DecodeCase overflow_case() {
    // Three more than the limit: a start byte, an end byte and one raw byte too many between them.
    // With the 4096 of the message, that is 4097 raw bytes in a frame of 4099.
    Bytes wire(frame::kMaxRawBody + 3, 0x11);
    wire.front() = frame::kStart;
    wire.back() = frame::kEnd;
    // The overflow result is stated here instead of being asked from decode_result(), whose body
    // buffer holds just the permitted maximum.
    return {"Overflow", false, wire, frame::kOverflow, "overflow (more than 4096 raw bytes)", shown_hex(wire)};
}

std::vector<DecodeCase> decode_cases() {
    // The fields add up to 8 + 8 + 16 + 16 + 16 = 64 bytes, the length that the short-record row
    // below names as expected.
    const Bytes record = joined({text_field("KRM4420", 8), text_field("LOADER", 8), text_field("1.0.0", 16),
                                 text_field("DEVSIM", 16), text_field("SN-0000-0001", 16)});
    // These rows run with a TraceFile that is not told this key or the pattern below. Both must be
    // hidden because of the command they belong to, not because their bytes are recognized.
    const Bytes key{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const Bytes pattern = data_block(16, 0x21);
    return {
        // The eleven requests.
        sent("GetModeRequest", ours(kQuery, query::kGetMode), "GetMode"),
        sent("GetInfoRecordRequest", ours(kQuery, query::kGetInfoRecord), "GetInfoRecord"),
        sent("GetInfoTextRequest", ours(kQuery, query::kGetInfoText), "GetInfoText"),
        sent("ReadMemoryRequest", ours(kQuery, query::kReadMemory, joined({le32(0x08010000), le32(1024)})),
             "ReadMemory addr=0x08010000 count=1024"),
        sent("GetFinishStatusRequest", ours(kQuery, query::kGetFinishStatus), "GetFinishStatus"),
        sent("EnterUpdateModeRequest", ours(kControl, control::kEnterUpdateMode), "EnterUpdateMode"),
        sent("UnlockRequest", ours(kControl, control::kUnlock, key), "Unlock key=<hidden>",
             "f1 03 03 02 <key: 6 bytes> <crc> f2"),
        sent("EraseFlashRequest", ours(kControl, control::kEraseFlash), "EraseFlash"),
        sent("WriteMemoryRequest", write_request(0x0800FFE0, data_block(16, 0x40)),
             "WriteMemory addr=0x0800ffe0 count=16"),
        sent("WriteMemoryBlockRequest", write_request(0x08010400, data_block(1024, 0x03)),
             "WriteMemory addr=0x08010400 count=1024"),
        sent("FinishUpdateRequest", ours(kControl, control::kFinishUpdate, pattern), "FinishUpdate pattern=<hidden>",
             "f1 03 03 05 <pattern: 16 bytes> <crc> f2"),
        sent("RebootRequest", ours(kControl, control::kReboot), "Reboot"),
        // The eleven answers.
        received("GetModeAnswerUpdate", ours(kQuery, query::kGetMode, {1}), "GetMode mode=1 (update)"),
        received("GetModeAnswerApplication", ours(kQuery, query::kGetMode, {0}), "GetMode mode=0 (application)"),
        received("GetModeAnswerOther", ours(kQuery, query::kGetMode, {7}), "GetMode mode=7 (unknown)"),
        received("GetInfoRecordAnswer", ours(kQuery, query::kGetInfoRecord, record),
                 R"(GetInfoRecord "KRM4420" "LOADER" "1.0.0" "DEVSIM" "SN-0000-0001")"),
        received("GetInfoTextAnswer", ours(kQuery, query::kGetInfoText, text_field("Boot \x01\"Q\\\xF1", 16)),
                 R"(GetInfoText "Boot \x01\x22Q\x5c\xf1")"),
        received("ReadMemoryAnswer", ours(kQuery, query::kReadMemory, joined({le32(0x08010000), data_block(1024, 9)})),
                 "ReadMemory addr=0x08010000 data=1024 bytes"),
        received("GetFinishStatusAnswer", ours(kQuery, query::kGetFinishStatus, {0x01}), "GetFinishStatus status=0x01"),
        received("EnterUpdateModeAnswer", ours(kControl, control::kEnterUpdateMode, {0x01}),
                 "EnterUpdateMode status=0x01 ok"),
        received("UnlockAnswerRefused", ours(kControl, control::kUnlock, {0x02}), "Unlock status=0x02 refused"),
        received("EraseFlashAnswer", ours(kControl, control::kEraseFlash, {0x01}), "EraseFlash status=0x01 ok"),
        received("WriteMemoryAnswerRefused", ours(kControl, control::kWriteMemory, {0x05}),
                 "WriteMemory status=0x05 refused"),
        received("FinishUpdateAnswer", ours(kControl, control::kFinishUpdate, {0x01}), "FinishUpdate status=0x01 ok"),
        received("RebootAnswer", ours(kControl, control::kReboot, {0x01}), "Reboot status=0x01 ok"),
        // Frames that decode but do not fit their command.
        sent("ReadMemoryRequestShort", ours(kQuery, query::kReadMemory, {1, 2, 3}),
             "ReadMemory (3 parameter bytes, 8 expected)"),
        sent("WriteMemoryCountDisagrees",
             ours(kControl, control::kWriteMemory, joined({le32(0x08010000), le32(1024), data_block(4, 1)})),
             "WriteMemory addr=0x08010000 count=1024 (carries 4 data bytes)"),
        sent("GetModeRequestWithParameters", ours(kQuery, query::kGetMode, {9, 9}),
             "GetMode (2 parameter bytes, none expected)"),
        received("GetModeAnswerTooLong", ours(kQuery, query::kGetMode, {1, 1}),
                 "GetMode (2 parameter bytes, 1 expected)"),
        received("ControlAnswerEmpty", ours(kControl, control::kEraseFlash),
                 "EraseFlash (0 parameter bytes, 1 expected)"),
        received("ReadMemoryAnswerShort", ours(kQuery, query::kReadMemory, {0, 0, 1}),
                 "ReadMemory (3 parameter bytes, at least 4 expected)"),
        received("GetInfoRecordAnswerShort", ours(kQuery, query::kGetInfoRecord, text_field("KRM4420", 10)),
                 R"(GetInfoRecord "KRM4420" "" (10 bytes, 64 expected))"),
        // Frames the link drops.
        bad_crc_case(),
        received("BadEscape", {frame::kStart, 0x03, 0x02, frame::kEscape, 0x07, frame::kEnd},
                 "bad escape or too short"),
        received("LoneEscapeAtEnd", {frame::kStart, 0x03, 0x02, 0x01, frame::kEscape, frame::kEnd},
                 "bad escape or too short"),
        received("TooShort", {frame::kStart, 0x03, frame::kEnd}, "bad escape or too short"),
        overflow_case(),
        received("AnotherAddress", encoded(0x04, kQuery, query::kGetMode, {1}), "address 0x04 is not ours"),
        received("UnknownGroup", encoded(protocol::kAddress, 0x05, 0x01, {1}), "group 0x05 unknown"),
        received("UnknownCommand", encoded(protocol::kAddress, kQuery, 0x09, {1}),
                 "command 0x09 unknown in group 0x02"),
    };
}

class DecodedLine : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodedLine, ShowsBytesAndMeaning) {
    const DecodeCase& c = GetParam();
    TraceFile file;
    feed(file.writer(), c.sent, c.wire, c.result);
    const Trace t = file.finish();
    // An ASSERT, since the next line takes the first element. It also holds the rule itself: one
    // frame in, one line out, however odd the frame.
    ASSERT_EQ(t.frames.size(), 1u);
    const auto line = parse(t.frames[0]);
    ASSERT_TRUE(line) << t.frames[0];
    EXPECT_EQ(line->sent, c.sent);
    EXPECT_EQ(line->meaning, c.meaning);
    EXPECT_EQ(line->hex, c.hex);
}

INSTANTIATE_TEST_SUITE_P(Frames, DecodedLine, testing::ValuesIn(decode_cases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// --- long frames ----------------------------------------------------------------

// A WriteMemory frame of exactly `length` bytes on the wire.
Bytes frame_of_length(std::size_t length) {
    // The length is searched for, not computed, because escapes can lengthen a frame: a count or
    // CRC byte may fall on a reserved value. Without escapes the framing costs 14 bytes, so 1038
    // on the wire is a block of 1024.
    for (std::size_t count = 0; count < 2048; ++count) {
        Bytes wire = write_request(0x08010000, Bytes(count, 0x11));
        if (wire.size() == length) return wire;
    }
    // Some lengths may not exist if an escape makes the size jump by two. The empty result then
    // fails the caller's size check and stops the test there.
    ADD_FAILURE() << "no WriteMemory frame of " << length << " bytes";
    return {};
}

struct LengthCase {
    std::string name;
    std::size_t length;
    bool full_frames;
    bool abbreviated;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class LongFrame : public testing::TestWithParam<LengthCase> {};

TEST_P(LongFrame, IsAbbreviatedUnlessFullFramesAreAsked) {
    const LengthCase& c = GetParam();
    const Bytes wire = frame_of_length(c.length);
    ASSERT_EQ(wire.size(), c.length);
    TraceFile file(TraceOptions{.full_frames = c.full_frames});
    file.writer().on_sent(wire.data(), wire.size());
    const Trace t = file.finish();
    ASSERT_EQ(t.frames.size(), 1u);
    const auto line = parse(t.frames[0]);
    ASSERT_TRUE(line) << t.frames[0];
    if (c.abbreviated) {
        // The 32 and 8 are written out here, while shown_hex() takes the writer's constants. If
        // those constants change, the rows that use shown_hex() follow along and this test is the
        // one that fails.
        EXPECT_EQ(line->hex, hex_of(wire.data(), 32) + " ... " + hex_of(wire.data() + wire.size() - 8, 8) + " (" +
                                 std::to_string(c.length) + " bytes)");
    } else {
        EXPECT_EQ(line->hex, hex_of(wire));
    }
    EXPECT_EQ(line->meaning.rfind("WriteMemory addr=0x08010000 count=", 0), 0u) << line->meaning;
}

// 40 is the longest frame still shown whole and 41 the shortest one cut, so an error of one at the
// limit shows. The full-frame rows repeat the two lengths that would otherwise be shortened.
INSTANTIATE_TEST_SUITE_P(Lengths, LongFrame,
                         testing::Values(LengthCase{"Forty", 40, false, false}, LengthCase{"FortyOne", 41, false, true},
                                         LengthCase{"Block", 1038, false, true},
                                         LengthCase{"FortyOneFull", 41, true, false},
                                         LengthCase{"BlockFull", 1038, true, false}),
                         [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// --- secrets --------------------------------------------------------------------

// Secrets whose bytes include all four that must be escaped on the wire,
// and a backslash and a quote that the text form would escape.
const Bytes kKey{0xF0, 0xA7, 0xF3, 0x5C, 0xF1, 0xF2};
// Seven of the 16 bytes are reserved, two of them side by side, so the pattern takes 23 bytes on
// the wire. The placeholder still says 16 bytes: it counts the secret, not its escaped form.
const Bytes kPattern{0xF2, 0x9B, 0xF0, 0xF0, 0x22, 0xF3, 0xC4, 0xF1, 0x6D, 0xE8, 0xF3, 0x0B, 0xB7, 0xF1, 0x3E, 0xD9};

struct SecretCase {
    std::string name;
    bool sent = false;
    Bytes wire;
    int result = frame::kOk;
    std::string hex;
    std::string meaning;
};

void PrintTo(const SecretCase& c, std::ostream* os) {
    *os << c.name;
}

// The frame with its last byte before the end byte replaced.
Bytes damaged(Bytes wire, std::uint8_t last) {
    // The end byte is the last one, so this is the CRC or the second half of its escape pair. The
    // frame is a copy, and the caller's stays as it was.
    wire[wire.size() - 2] = last;
    return wire;
}

std::vector<SecretCase> secret_cases() {
    const Bytes unlock = ours(kControl, control::kUnlock, kKey);
    const Bytes finish = ours(kControl, control::kFinishUpdate, kPattern);
    const Bytes unlock_answer = ours(kControl, control::kUnlock, {0x01});
    Bytes body = joined({{protocol::kAddress, kControl, control::kUnlock}, kKey});
    // The CRC is first computed over the intact Unlock body and then altered, so the header and
    // the key are right and the CRC alone is wrong.
    body.push_back(static_cast<std::uint8_t>(frame::crc8(body.data(), static_cast<std::int32_t>(body.size())) ^ 0x5A));
    const Bytes unlock_bad_crc = escaped(body);
    // In an intact frame the secret and the CRC are hidden separately. If decoding fails, the
    // border between them is not certain, and one placeholder covers both. The CRC is hidden too
    // because it is computed from the secret. An echoed Unlock is judged as an answer, which
    // explains the one expected byte.
    return {
        {"UnlockSent", true, unlock, frame::kOk, "f1 03 03 02 <key: 6 bytes> <crc> f2", "Unlock key=<hidden>"},
        {"FinishUpdateSent", true, finish, frame::kOk, "f1 03 03 05 <pattern: 16 bytes> <crc> f2",
         "FinishUpdate pattern=<hidden>"},
        // A looped line hands the host its own request back.
        {"UnlockEchoed", false, unlock, frame::kOk, "f1 03 03 02 <key: 6 bytes> <crc> f2",
         "Unlock (6 parameter bytes, 1 expected)"},
        {"UnlockEchoedBadCrc", false, unlock_bad_crc, decode_result(unlock_bad_crc), "f1 03 03 02 <key and crc> f2",
         "bad CRC (values not shown: the frame may carry a secret)"},
        {"FinishUpdateEchoedBadEscape", false, damaged(finish, 0xF0), decode_result(damaged(finish, 0xF0)),
         "f1 03 03 05 <pattern and crc> f2", "bad escape or too short"},
        // The device's one status byte is no secret and is shown whole.
        {"UnlockAnswer", false, unlock_answer, frame::kOk, hex_of(unlock_answer), "Unlock status=0x01 ok"},
    };
}

// --- secrets in other frames -----------------------------------------------------

// The trace is told the secrets above, as a session tells it its own.
TraceOptions with_test_secrets(bool full_frames = false) {
    TraceOptions options;
    options.full_frames = full_frames;
    // The copy writes into space the options already have and does not make them longer, so the
    // test key must keep its 6 bytes and the pattern its 16.
    std::copy(kKey.begin(), kKey.end(), options.unlock_key.begin());
    std::copy(kPattern.begin(), kPattern.end(), options.finish_pattern.begin());
    return options;
}

// The body of a frame as sent, CRC included.
Bytes body_of(std::uint8_t group, std::uint8_t command, const Bytes& params) {
    // Returned without escapes, so a test can damage a chosen byte: index 0 is the address, 1 the
    // group, 2 the command, and the parameters start at 3. Damage done afterwards leaves the CRC
    // out of date, as on a disturbed line.
    Bytes body = joined({{protocol::kAddress, group, command}, params});
    body.push_back(frame::crc8(body.data(), static_cast<std::int32_t>(body.size())));
    return body;
}

Bytes with_bit_flipped(Bytes body, std::size_t index, std::uint8_t bit) {
    // The body came in by value, so the intact one can be used for further rows. Bit 0x04 at index
    // 1 turns the group from 03 into 07, which no longer looks like a control frame.
    body[index] ^= bit;
    return body;
}

Bytes without(Bytes body, std::size_t index) {
    // The bytes behind the gap move up by one, so the rest of a secret is no longer where its
    // command would have it.
    body.erase(body.begin() + static_cast<std::ptrdiff_t>(index));
    return body;
}

// A frame's last eight wire bytes with the CRC (one byte, or an escape
// pair) hidden: "11 11 11 11 11 11 <crc> f2".
std::string tail_with_hidden_crc(const Bytes& wire) {
    // An escape byte in this place can belong to nothing but the CRC: an escape that is data goes
    // out as a pair, and the second byte of a pair is 0 to 3.
    const std::size_t crc_bytes = wire[wire.size() - 3] == frame::kEscape ? 2 : 1;
    const std::size_t from = wire.size() - TraceWriter::kTailBytes;
    // Of the eight bytes, the end byte and the CRC are not printed as hex here. A CRC of one byte
    // leaves six to show, an escaped one leaves five.
    return hex_of(wire.data() + from, TraceWriter::kTailBytes - 1 - crc_bytes) + " <crc> f2";
}

// A line that loops the host's requests back (RS-485, a test jig) hands the
// host its own Unlock or FinishUpdate, perhaps damaged on the way; a device
// may send flash or text that holds a secret; an image may hold one and go
// out in a WriteMemory. Wherever the bytes appear, the trace hides them.
SecretCase found(std::string name, bool sent, Bytes wire, std::string hex, std::string meaning) {
    const int result = sent ? frame::kOk : decode_result(wire);
    return {std::move(name), sent, std::move(wire), result, std::move(hex), std::move(meaning)};
}

std::vector<SecretCase> found_secret_cases() {
    // Even the computed and carried CRC are left out of this message. The computed one is a
    // function of the bytes received, the secret among them.
    const std::string bad_crc = "bad CRC (values not shown: the frame may carry a secret)";
    const Bytes unlock = body_of(kControl, control::kUnlock, kKey);
    const Bytes finish = body_of(kControl, control::kFinishUpdate, kPattern);

    // The key sits at data byte 100, past the 32 bytes at the head and well before the 8 at the
    // tail. The shortened line would not show it in any case, yet the CRC and the parameters are
    // still expected to be withheld.
    Bytes read_data(1024, 0x11);
    std::copy(kKey.begin(), kKey.end(), read_data.begin() + 100);
    const Bytes read_answer = ours(kQuery, query::kReadMemory, joined({le32(0x08010000), read_data}));
    // The key's escaped bytes from wire byte 30 on, across the end of the
    // part a long line shows.
    Bytes write_data(1024, 0x11);
    // Start byte, header, address and count take 1 + 3 + 8 = 12 bytes, so data byte 18 is wire
    // byte 30. The escaped key fills bytes 30 to 39, and the shown part would end after two of
    // them; the placeholder replaces the key from its first byte.
    std::copy(kKey.begin(), kKey.end(), write_data.begin() + 18);
    const Bytes write = write_request(0x08010000, write_data);
    // A key byte turned into a start byte: the receiver starts over there,
    // and the frame it gets begins inside the key.
    const Bytes restarted = escaped(Bytes(unlock.begin() + 5, unlock.end()));

    // Most of these frames no longer say Unlock or FinishUpdate, so the writer has to find the
    // secret by its bytes, even when one of them is changed or lost. In the row with a lost byte,
    // six bytes before the CRC are hidden, and the command byte 02 goes with the five that remain
    // of the key.
    return {
        found("UnlockEchoedWithAGroupBitFlipped", false, escaped(with_bit_flipped(unlock, 1, 0x04)),
              "f1 03 07 02 <key> <crc> f2", bad_crc),
        found("UnlockEchoedWithACommandBitFlipped", false, escaped(with_bit_flipped(unlock, 2, 0x01)),
              "f1 03 03 03 <key> <crc> f2", bad_crc),
        // The header still says Unlock: hidden as an Unlock frame is.
        found("UnlockEchoedWithAnAddressBitFlipped", false, escaped(with_bit_flipped(unlock, 0, 0x10)),
              "f1 13 03 02 <key and crc> f2", bad_crc),
        found("FinishUpdateEchoedWithAGroupBitFlipped", false, escaped(with_bit_flipped(finish, 1, 0x04)),
              "f1 03 07 05 <pattern> <crc> f2", bad_crc),
        found("UnlockEchoedWithAKeyByteChangedToo", false,
              escaped(with_bit_flipped(with_bit_flipped(unlock, 1, 0x04), 5, 0x80)), "f1 03 07 02 <key> <crc> f2",
              bad_crc),
        found("UnlockEchoedWithAKeyByteLost", false, escaped(without(with_bit_flipped(unlock, 1, 0x04), 5)),
              "f1 03 07 <key> <crc> f2", bad_crc),
        found("UnlockEchoStartingInsideTheKey", false, restarted, "f1 <key> <crc> f2", bad_crc),
        found("KeyInAReadMemoryAnswer", false, read_answer,
              hex_of(read_answer.data(), TraceWriter::kHeadBytes) + " ... " + tail_with_hidden_crc(read_answer),
              "ReadMemory (parameters not shown: they hold a secret)"),
        found("KeyInAWriteMemoryRequestAcrossTheShownPart", true, write,
              hex_of(write.data(), 30) + " <key> ... " + tail_with_hidden_crc(write),
              "WriteMemory (parameters not shown: they hold a secret)"),
        found("PatternInAnInfoText", false, ours(kQuery, query::kGetInfoText, kPattern),
              "f1 03 02 03 <pattern> <crc> f2", "GetInfoText (parameters not shown: they hold a secret)"),
    };
}

class SecretFrame : public testing::TestWithParam<SecretCase> {};

TEST_P(SecretFrame, HidesTheSecretBehindAPlaceholder) {
    const SecretCase& c = GetParam();
    // The writer is told the test secrets, since a key inside flash data or an info text can be
    // recognized by its value alone.
    TraceFile file(with_test_secrets());
    feed(file.writer(), c.sent, c.wire, c.result);
    const Trace t = file.finish();
    ASSERT_EQ(t.frames.size(), 1u);
    const auto line = parse(t.frames[0]);
    ASSERT_TRUE(line) << t.frames[0];
    EXPECT_EQ(line->hex, c.hex);
    EXPECT_EQ(line->meaning, c.meaning);
}

INSTANTIATE_TEST_SUITE_P(Frames, SecretFrame, testing::ValuesIn(secret_cases()),
                         [](const testing::TestParamInfo<SecretCase>& info) { return info.param.name; });
// A second set of rows for the same test. Its prefix differs from the one above, so the names of
// the cases could overlap without clashing.
INSTANTIATE_TEST_SUITE_P(OtherFrames, SecretFrame, testing::ValuesIn(found_secret_cases()),
                         [](const testing::TestParamInfo<SecretCase>& info) { return info.param.name; });

// Every way a secret could be written down: its bytes as they are (which is
// also its text), its hex with and without spaces in either case, its
// escaped wire form, and the trace's own \xNN text form.
std::vector<std::string> forms_of(const Bytes& secret) {
    std::string raw(secret.begin(), secret.end());
    std::string spaced = hex_of(secret);
    std::string upper = spaced;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char ch) { return static_cast<char>(std::toupper(ch)); });
    std::string packed, packed_upper;
    for (const char ch : spaced)
        if (ch != ' ') packed += ch;
    for (const char ch : upper)
        if (ch != ' ') packed_upper += ch;
    // Escaping a secret on its own gives the same bytes as escaping it inside a frame, as each
    // byte is treated by itself. The start and end bytes that escaped() adds are cut off on the
    // next line, because they would not surround the secret in a real frame.
    Bytes wire = escaped(secret);
    const std::string escaped_hex = hex_of(wire.data() + 1, wire.size() - 2);
    std::string backslashed;
    char four[8];
    for (const std::uint8_t b : secret) {
        std::snprintf(four, sizeof four, "\\x%02x", b);
        backslashed += four;
    }
    return {raw, spaced, upper, packed, packed_upper, escaped_hex, backslashed};
}

// Each form is searched for as a plain substring of the whole file, header included. A failure
// names the form that was found, which tells whether the hex column or the text let it through.
void expect_no_secret(const std::string& text, const Bytes& secret, const char* what) {
    for (const std::string& form : forms_of(secret))
        EXPECT_EQ(text.find(form), std::string::npos) << what << " appears in the trace as \"" << form << "\"";
}

// In every frame above, with long frames shown whole too.
TEST(SecretFrames, NoFormOfKeyOrPatternReachesTheFile) {
    std::vector<SecretCase> cases = secret_cases();
    for (const SecretCase& c : found_secret_cases()) cases.push_back(c);
    for (const bool full_frames : {false, true}) {
        SCOPED_TRACE(full_frames ? "full frames" : "long frames shortened");
        TraceFile file(with_test_secrets(full_frames));
        for (const SecretCase& c : cases) feed(file.writer(), c.sent, c.wire, c.result);
        const std::string path = file.path();
        const Trace t = file.finish();
        // One line for each frame. Without this check a writer that dropped the difficult frames
        // would pass the searches below, as would an empty file.
        ASSERT_EQ(t.frames.size(), cases.size());
        const std::string text = file_text(path);
        expect_no_secret(text, kKey, "the key");
        expect_no_secret(text, kPattern, "the pattern");
        // Nor a pair of their bytes next to each other in a hex column.
        for (const Bytes* secret : {&kKey, &kPattern}) {
            // A part of a secret is also too much: for the key, "f0 a7" is searched for first,
            // then "a7 f3", and so on. This catches a placeholder that starts late or ends early.
            for (std::size_t i = 0; i + 1 < secret->size(); ++i)
                EXPECT_EQ(text.find(hex_of(secret->data() + i, 2)), std::string::npos) << hex_of(secret->data() + i, 2);
        }
        // The placeholders must be there, which proves that the secrets went through the writer
        // and were hidden.
        EXPECT_NE(text.find("<key: 6 bytes>"), std::string::npos);
        EXPECT_NE(text.find("<pattern: 16 bytes>"), std::string::npos);
    }
}

// --- threads ------------------------------------------------------------------

TEST(TraceThreads, LinesStayWholeWhenBothThreadsWrite) {
    constexpr int kEach = 3000;
    const Bytes request = write_request(0x08010000, data_block(1024, 0x77));
    const Bytes answer = ours(kControl, control::kWriteMemory, {0x01});
    TraceFile file(TraceOptions{.full_frames = true});  // long lines: a torn one would show
    // Each thread reports ready and then spins until go is set. Without this the first could
    // finish its 3000 frames before the second had started, and the lines would not compete.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto run = [&](bool is_sender) {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) feed(file.writer(), is_sender, is_sender ? request : answer, frame::kOk);
    };
    std::thread sender(run, true);
    std::thread receiver(run, false);
    while (ready.load() < 2) std::this_thread::yield();
    go.store(true);
    // Both threads must have ended before finish() closes the writer; a frame that arrives after
    // the close is dropped and would be missing from the count.
    sender.join();
    receiver.join();

    const Trace t = file.finish();
    ASSERT_EQ(t.frames.size(), 2u * kEach);
    int sent_lines = 0;
    int received_lines = 0;
    double last = 0;
    for (const std::string& text : t.frames) {
        const auto line = parse(text);
        ASSERT_TRUE(line) << text.substr(0, 120);
        if (line->sent) {
            ++sent_lines;
            EXPECT_EQ(line->hex, hex_of(request));
            EXPECT_EQ(line->meaning, "WriteMemory addr=0x08010000 count=1024");
        } else {
            ++received_lines;
            EXPECT_EQ(line->hex, hex_of(answer));
            EXPECT_EQ(line->meaning, "WriteMemory status=0x01 ok");
        }
        // The order of lines in the file must agree with their times. That fails if a thread takes
        // its time and is then overtaken before its line is written. Equal times are accepted, as
        // two frames may fall into the same microsecond.
        EXPECT_GE(line->seconds, last) << "times go back";
        last = line->seconds;
    }
    EXPECT_EQ(sent_lines, kEach);
    EXPECT_EQ(received_lines, kEach);
}

// --- failures -------------------------------------------------------------------

TEST(TraceFailure, CreatingTheFileFailsWithTheReason) {
    TempDir dir;
    // The parent directory is left out on purpose: open() is expected to report the failure and
    // not to create directories on its way.
    const std::string path = (dir.path() / "missing" / "t.trace").string();
    auto opened = TraceWriter::open(path, {"krm4420-update", "1", "/dev/ttyS5"});
    EXPECT_FALSE(opened.writer);
    EXPECT_EQ(opened.error, "cannot create " + path + ": No such file or directory");
}

enum class Ending { Close, FlushThenClose };

struct FullDiskCase {
    std::string name;
    Ending ending;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
    *os << c.name;
}

class FullDisk : public testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, WriteFailureIsReported) {
    // On Linux this device can be opened like a file, but every write to it fails as if the disk
    // were full. Opening succeeds here although a header is due, because the header is still in
    // the buffer.
    auto opened = TraceWriter::open("/dev/full", {"krm4420-update", "1", "/dev/ttyS5"});
    ASSERT_TRUE(opened.writer) << opened.error;
    TraceWriter& writer = *opened.writer;
    const Bytes request = ours(kQuery, query::kGetMode);
    writer.on_sent(request.data(), request.size());
    // Buffered: nothing has reached the device yet, so nothing has failed.
    EXPECT_FALSE(writer.error());
    // After a failed flush the error is known before the close. One more frame is then fed in, to
    // show that later calls neither hide the failure nor replace its reason.
    if (GetParam().ending == Ending::FlushThenClose) {
        EXPECT_FALSE(writer.flush());
        ASSERT_TRUE(writer.error());
        writer.on_sent(request.data(), request.size());
    }
    EXPECT_FALSE(writer.close());
    ASSERT_TRUE(writer.error());
    EXPECT_EQ(*writer.error(), "writing /dev/full: No space left on device");
    EXPECT_FALSE(writer.close()) << "a second close tells the same";
}

INSTANTIATE_TEST_SUITE_P(Endings, FullDisk,
                         testing::Values(FullDiskCase{"Close", Ending::Close},
                                         FullDiskCase{"FlushThenClose", Ending::FlushThenClose}),
                         [](const testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

TEST(TraceFailure, AHealthyTraceClosesWithoutError) {
    TraceFile file;
    const Bytes request = ours(kQuery, query::kGetMode);
    file.writer().on_sent(request.data(), request.size());
    EXPECT_TRUE(file.writer().flush());
    EXPECT_TRUE(file.writer().close());
    EXPECT_FALSE(file.writer().error());
    // After close, frames are dropped rather than written to a closed file.
    file.writer().on_sent(request.data(), request.size());
    // Two frames were fed and one is expected: the first, which was flushed before the close.
    EXPECT_EQ(read_trace(file.path()).frames.size(), 1u);
}

// --- a real session -------------------------------------------------------------

SessionTimings quick_waits() {
    // The two waits are cut to 10 ms because the simulated device does not need a real one's time
    // to switch mode or erase. The other timings keep their defaults.
    SessionTimings timings;
    timings.waits.mode_switch = 10ms;
    timings.waits.after_erase = 10ms;
    return timings;
}

std::string name_of(const std::string& meaning) {
    // A meaning without a space is returned whole, because the search then yields npos: "GetMode"
    // stays as it is, and "GetMode mode=1 (update)" becomes "GetMode".
    return meaning.substr(0, meaning.find(' '));
}

TEST(TraceSession, HoldsEveryFrameOfAnUpdateAndNoSecret) {
    devsim::Options options;
    options.initial_mode = protocol::kModeApplication;  // so that EnterUpdateMode is traced too
    devsim::Device device(options);
    TempDir dir;
    // Three blocks of 1 KiB beyond kApp, which is why do_update() and do_check() are each called
    // three times below.
    const std::string image_path = dir.write("fw.bin", test::make_image(test::kApp + 3 * 1024));
    const std::string trace_path = (dir.path() / "update.trace").string();

    Session session(platform::os_port_opener(), quick_waits());
    ASSERT_FALSE(session.connect(device.slave_path()));
    char id[11] = {};
    ASSERT_EQ(session.image().load(image_path.c_str(), id, sizeof id), 1);
    auto opened = TraceWriter::open(trace_path, {"krm4420-update", "test", device.slave_path()});
    ASSERT_TRUE(opened.writer) << opened.error;
    // Attached after connect(), so the trace starts with the first frame of the passes. The
    // session gets a plain pointer and the test keeps the writer, which must therefore outlive its
    // use as observer.
    session.set_frame_observer(opened.writer.get());

    UpdatePasses& passes = session.passes();
    ASSERT_EQ(passes.enter_update_mode_and_erase_flash(), 1);
    ASSERT_EQ(passes.start_update(), 1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(passes.do_update(), 1);
    ASSERT_EQ(passes.start_check(), 1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(passes.do_check(), 1);
    ASSERT_EQ(passes.finish(), 1);
    ASSERT_EQ(passes.reboot(), 1);
    // The host can have an answer before the device has counted it as written. The comparison with
    // the counters near the end would then be off by one now and then, so the test waits until the
    // device has caught up.
    ASSERT_TRUE(device.wait_until(
        [](const devsim::Status& s) { return s.counters.answers_written == s.counters.answers; }, 5s));
    // Detached before the close, so that the link's threads have no observer to call while the
    // file is being closed.
    session.set_frame_observer(nullptr);
    ASSERT_TRUE(opened.writer->close()) << opened.writer->error().value_or("");

    const Trace t = read_trace(trace_path);
    const std::vector<std::string> commands = {
        "GetMode",    "EnterUpdateMode", "GetMode",      "GetInfoRecord",   "GetInfoText", "Unlock",
        "EraseFlash", "WriteMemory",     "WriteMemory",  "WriteMemory",     "ReadMemory",  "ReadMemory",
        "ReadMemory", "WriteMemory",     "FinishUpdate", "GetFinishStatus", "Reboot"};
    std::vector<std::string> expected;
    // Each command must appear as a request directly followed by its answer. The 17 commands make
    // 34 lines, and a repeated or extra frame would shift the list and fail the comparison.
    for (const std::string& c : commands) {
        expected.push_back("-> " + c);
        expected.push_back("<- " + c);
    }
    std::vector<std::string> seen;
    for (const std::string& text : t.frames) {
        const auto line = parse(text);
        ASSERT_TRUE(line) << text;
        seen.push_back((line->sent ? "-> " : "<- ") + name_of(line->meaning));
        // GetFinishStatus also prints a status, but as a query its text carries no "ok", so it is
        // kept out of this check.
        const bool control_answer = !line->sent && line->meaning.find("status=") != std::string::npos &&
                                    name_of(line->meaning) != "GetFinishStatus";
        if (control_answer) {
            EXPECT_NE(line->meaning.find("status=0x01 ok"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(seen, expected);

    const devsim::Counters c = device.counters();
    EXPECT_EQ(c.frames, c.requests) << "every frame the device took was a valid request";
    // The device's own count is the independent witness: 17 frames taken and 17 answers written
    // must equal the lines in the trace, so no frame is missing and none is invented.
    EXPECT_EQ(t.frames.size(), c.frames + c.answers_written);

    const std::string text = file_text(trace_path);
    // The session sends its real secrets and this trace was opened with default options, so the
    // search must use the real values and not the test ones.
    const auto key = secrets::unlock_key();
    const auto pattern = secrets::finish_pattern();
    expect_no_secret(text, Bytes(key.begin(), key.end()), "the unlock key");
    expect_no_secret(text, Bytes(pattern.begin(), pattern.end()), "the finish pattern");
    EXPECT_NE(text.find("<key: 6 bytes>"), std::string::npos);
    EXPECT_NE(text.find("<pattern: 16 bytes>"), std::string::npos);
}

// --- cost (run by hand: --gtest_also_run_disabled_tests) ---------------------------

double seconds_since(std::chrono::steady_clock::time_point t0) {
    // The steady clock does not jump when the system time is set, so a difference of two readings
    // is a true duration.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The frames of one block transaction of each pass: WriteMemory request and
// its status answer; ReadMemory request and its 1 KiB answer.
TEST(TraceCost, DISABLED_PerFrame) {
    const Bytes write = write_request(0x08010000, data_block(1024, 0x31));
    const Bytes status = ours(kControl, control::kWriteMemory, {0x01});
    const Bytes read = ours(kQuery, query::kReadMemory, joined({le32(0x08010000), le32(1024)}));
    const Bytes data = ours(kQuery, query::kReadMemory, joined({le32(0x08010000), data_block(1024, 0x31)}));
    constexpr int kTransactions = 25'000;  // of each pass
    for (const bool full : {false, true}) {
        TraceFile file(TraceOptions{.full_frames = full});
        TraceWriter& w = file.writer();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kTransactions; ++i) {
            w.on_sent(write.data(), write.size());
            w.on_received(status.data(), status.size(), frame::kOk);
            w.on_sent(read.data(), read.size());
            w.on_received(data.data(), data.size(), frame::kOk);
        }
        // The close is inside the measured time, because lines still in the buffer would otherwise
        // be left out of the cost.
        ASSERT_TRUE(w.close());
        const double elapsed = seconds_since(t0);
        // Each turn of the loop is four frames and two transactions, which is where the divisors
        // come from: 100,000 frames and 50,000 transactions in all.
        std::printf("full_frames=%d: %d frames in %.3f s, %.2f us per frame, %.2f us per transaction\n", full,
                    4 * kTransactions, elapsed, elapsed / (4.0 * kTransactions) * 1e6,
                    elapsed / (2.0 * kTransactions) * 1e6);
        EXPECT_EQ(read_trace(file.path()).frames.size(), 4u * kTransactions);
    }
}

// Times every call into the writer, on the link's own threads: the trace's
// cost where it is paid, which the load of other processes on the machine
// blurs far less than the difference of two whole runs.
class TimedObserver final : public FrameObserver {
public:
    // Room for the expected number of calls is set aside at the start, so the vector need not grow
    // during the run. The inner observer is referenced, not owned, and must live longer than this
    // object.
    explicit TimedObserver(FrameObserver& inner, std::size_t capacity) : inner_(inner) { calls_.reserve(capacity); }
    void on_sent(const std::uint8_t* wire, std::size_t length) override {
        const auto t0 = std::chrono::steady_clock::now();
        inner_.on_sent(wire, length);
        note(t0);
    }
    void on_received(const std::uint8_t* wire, std::size_t length, int decode_result) override {
        const auto t0 = std::chrono::steady_clock::now();
        inner_.on_received(wire, length, decode_result);
        note(t0);
    }
    // Sorted durations in microseconds.
    std::vector<double> sorted() const {
        // Sorts a copy and takes no lock, so call it once the session has let go of the observer,
        // as the benchmark does.
        std::vector<double> us = calls_;
        std::sort(us.begin(), us.end());
        return us;
    }

private:
    void note(std::chrono::steady_clock::time_point t0) {
        // The time is read before the lock is taken, so waiting for the other thread at this mutex
        // does not count as cost of the writer.
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        std::lock_guard lock(mutex_);
        calls_.push_back(us);
    }
    FrameObserver& inner_;
    std::mutex mutex_;
    std::vector<double> calls_;
};

// Program and verify passes over an unpaced pty, with the trace off and on,
// alternating, so that a change of load hits both alike; in the traced runs
// each call into the writer is timed as well.
TEST(TraceCost, DISABLED_UnpacedUpdate) {
    // Each block is one write and one read transaction, so a run has 1800 transactions and 3600
    // frames. The capacity of the observer and the checks after a traced run use the same 4 *
    // kBlocks.
    constexpr std::uint32_t kBlocks = 900;  // nearly the whole application area
    constexpr int kRounds = 20;
    devsim::Options options;
    options.initial_mode = protocol::kModeUpdate;
    devsim::Device device(options);
    TempDir dir;
    const std::string image_path = dir.write("fw.bin", test::make_image(test::kApp + kBlocks * 1024));
    const std::string trace_path = (dir.path() / "cost.trace").string();
    Session session(platform::os_port_opener(), quick_waits());
    ASSERT_FALSE(session.connect(device.slave_path()));
    char id[11] = {};
    ASSERT_EQ(session.image().load(image_path.c_str(), id, sizeof id), 1);

    std::vector<double> off, on, share;
    std::vector<double> calls;
    for (int round = 0; round < kRounds; ++round) {
        const bool traced = round % 2 == 1;
        // The writer is opened in untraced rounds too, so both kinds of round are prepared alike.
        // Each traced round finds exactly its own frames in the file, which requires that opening
        // starts it afresh.
        auto opened = TraceWriter::open(trace_path, {"bench", "0", device.slave_path()});
        ASSERT_TRUE(opened.writer);
        TimedObserver timed(*opened.writer, 4 * kBlocks);
        UpdatePasses& p = session.passes();
        ASSERT_EQ(p.enter_update_mode_and_erase_flash(), 1);
        // Attached after the erase and before the clock starts. The frames of entering update mode
        // would otherwise be counted and break the 4 * kBlocks checks below.
        session.set_frame_observer(traced ? &timed : nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(p.start_update(), 1);
        for (std::uint32_t i = 0; i < kBlocks; ++i) ASSERT_EQ(p.do_update(), 1);
        ASSERT_EQ(p.start_check(), 1);
        for (std::uint32_t i = 0; i < kBlocks; ++i) ASSERT_EQ(p.do_check(), 1);
        const double elapsed = seconds_since(t0);
        session.set_frame_observer(nullptr);
        ASSERT_TRUE(opened.writer->close());
        (traced ? on : off).push_back(elapsed);
        if (!traced) continue;
        EXPECT_EQ(read_trace(trace_path).frames.size(), 4u * kBlocks);
        const std::vector<double> us = timed.sorted();
        ASSERT_EQ(us.size(), 4u * kBlocks);
        double total = 0;
        for (const double u : us) total += u;
        // Microseconds become seconds, then a share of the run in percent. With 3600 calls of 5
        // us, 0.018 s are spent in the writer; in a run of 0.9 s that is 2 %.
        share.push_back(total / 1e6 / elapsed * 100);
        calls.insert(calls.end(), us.begin(), us.end());
    }
    std::sort(off.begin(), off.end());
    std::sort(on.begin(), on.end());
    std::sort(share.begin(), share.end());
    std::sort(calls.begin(), calls.end());
    double sum = 0;
    for (const double u : calls) sum += u;
    // The median of a sorted list. With ten runs of each kind this is element 5, the upper of the
    // two in the middle; unlike the mean, it is hardly moved by one slow run.
    const double median_off = off[off.size() / 2];
    const double median_on = on[on.size() / 2];
    std::printf("program + verify of %u blocks (%u transactions), %d runs each:\n", kBlocks, 2 * kBlocks, kRounds / 2);
    std::printf(
        "  whole run, median: trace off %.3f s (%.0f transactions/s), on %.3f s (%.0f transactions/s): %+.1f %%\n",
        median_off, 2 * kBlocks / median_off, median_on, 2 * kBlocks / median_on, (median_on / median_off - 1) * 100);
    // Ten traced runs give 36,000 calls, so the 99th percentile is element 35,640 of the sorted
    // list. The product is formed before the division, which keeps the integer arithmetic exact.
    std::printf("  per frame in the session (%zu frames): median %.2f us, mean %.2f us, 99th percentile %.2f us\n",
                calls.size(), calls[calls.size() / 2], sum / static_cast<double>(calls.size()),
                calls[calls.size() * 99 / 100]);
    std::printf("  time inside the writer, share of the traced run: median %.1f %%, highest %.1f %%\n",
                share[share.size() / 2], share.back());
}

}  // namespace
}  // namespace krm

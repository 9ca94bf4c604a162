/*
 * Checks the frame codec in both directions: known bodies must become exact wire bytes, and wire
 * bytes, whole or damaged, must give the expected result code. The encode helper builds a frame
 * from a body without its CRC; feed pushes received bytes through an Assembler and hands the
 * collected raw bytes to decode, so a round trip uses both. The CRC has tests of its own, because
 * the frame examples depend on it. The tests at the end cover the size limit of a raw body and the
 * recovery after an overflow.
 */
#include "frame_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using krm::frame::Assembler;

std::uint8_t crc_of(const Bytes& b) { return krm::frame::crc8(b.data(), static_cast<std::int32_t>(b.size())); }

Bytes encode(Bytes body) {
    body.push_back(0);  // room for the CRC
    // Sized for the worst case with the CRC byte counted in, then cut to the length that encode
    // returns, so comparisons see nothing but the frame. The length passed to encode leaves the
    // CRC's byte out.
    Bytes out(krm::frame::max_encoded_size(body.size()));
    out.resize(krm::frame::encode(body.data(), body.size() - 1, out.data()));
    return out;
}

// Feeds wire bytes through the assembler and decodes the first frame that
// completes. Returns the result code (1, -7, -8, -9) or 0 if nothing completed.
struct Feed {
    int result = 0;
    krm::frame::Decoded frame;
    Bytes params;
};
Feed feed(const Bytes& wire) {
    static Assembler assembler;
    // The assembler is static and outlives the call: without the reset, a frame left unfinished by
    // one feed would run on into the next.
    assembler.reset();
    static std::uint8_t body[krm::frame::kMaxRawBody];
    Feed f;
    for (std::uint8_t b : wire) {
        const auto step = assembler.push(b);
        if (step == Assembler::Step::Overflow) {
            f.result = krm::frame::kOverflow;
            return f;
        }
        if (step == Assembler::Step::Complete) {
            f.result = krm::frame::decode(assembler.raw(), assembler.raw_length(), body, f.frame);
            // Copied out because the static body buffer is used again by the next feed. After a
            // failed decode params stays empty.
            if (f.result == 1) f.params.assign(f.frame.params, f.frame.params + f.frame.param_count);
            return f;
        }
    }
    return f;
}

// The zero for empty input shows that the register starts at 0 with nothing XORed in at the end.
// It follows that a leading 0x00 leaves the CRC at 0.
TEST(Crc8, CheckValues) {
    const std::string digits = "123456789", abc = "abc";
    EXPECT_EQ(crc_of(Bytes(digits.begin(), digits.end())), 0xC6);
    EXPECT_EQ(crc_of(Bytes(abc.begin(), abc.end())), 0xDE);
    EXPECT_EQ(crc_of({}), 0x00);
    EXPECT_EQ(crc_of({0x00}), 0x00);
}

// The nibble table must agree with the bitwise definition on every byte
// following every register value.
TEST(Crc8, MatchesBitwiseDefinition) {
    // Highest bit first, with the cast dropping the bit shifted out. For example, 0x01 on a zero
    // register moves up to 0x80 in seven shifts, and the eighth gives 0x100 ^ 0x5A, cut to 0x5A.
    auto bitwise = [](std::uint8_t crc, std::uint8_t a) {
        crc ^= a;
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x5A : crc << 1);
        return crc;
    };
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const Bytes two{static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)};
            ASSERT_EQ(crc_of(two), bitwise(bitwise(0, two[0]), two[1])) << first << "," << second;
        }
    }
}

// The polynomial 0x5A has no x^0 term, so the CRC cannot see every
// single-byte error: XORing any one byte with 0xAD leaves it unchanged. Over
// a full WriteMemory body (address, group, command, 4-byte address, 4-byte
// count, 1024 data bytes: 1035 bytes) that is one error in 255 per byte, and
// no other single-byte error escapes. The README's case for verifying by
// default rests on these figures.
TEST(Crc8, SingleByteErrorsThatPassAreExactlyTheXorsWith0xAD) {
    Bytes body(11 + 1024);
    std::uint32_t x = 0x1234567u;
    // A fixed seed gives the same body on every run. The byte comes from bits 16 to 23 because the
    // low bits of such a generator repeat after short periods.
    for (auto& b : body) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    const std::uint8_t good = crc_of(body);
    int errors = 0, unseen = 0;
    for (std::size_t at = 0; at < body.size(); ++at) {
        const std::uint8_t original = body[at];
        for (int e = 1; e < 256; ++e) {
            body[at] = static_cast<std::uint8_t>(original ^ e);
            ++errors;
            // Why 0xAD passes: its top bit is set, so the first shift gives 0x15A ^ 0x5A = 0x100,
            // which the 8-bit register cuts to 0. The CRC is linear, so a difference that has died
            // out there changes nothing later.
            if (crc_of(body) == good) {
                ++unseen;
                ASSERT_EQ(e, 0xAD) << "an error at byte " << at << " that the CRC does not see";
            }
        }
        // Put back before moving on, so that there is one wrong byte at a time.
        body[at] = original;
    }
    // 1035 positions times 255 nonzero XOR values; the unseen ones are one for each position.
    EXPECT_EQ(errors, 263925);
    EXPECT_EQ(unseen, 1035);
}

// The body starts with address, group and command and has no CRC; the frame is the whole wire form
// with start byte, escapes, CRC and end byte. The decoding test reads body[0] to body[2], so a
// body needs at least three bytes.
struct EncodeCase {
    const char* name;
    Bytes body;
    Bytes frame;
};

class EncodeExamples : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeExamples, ProducesExactWireBytes) {
    EXPECT_EQ(encode(GetParam().body), GetParam().frame);
}

TEST_P(EncodeExamples, DecodesBackToTheBody) {
    const Feed f = feed(GetParam().frame);
    ASSERT_EQ(f.result, 1);
    const Bytes& body = GetParam().body;
    EXPECT_EQ(f.frame.address, body[0]);
    EXPECT_EQ(f.frame.group, body[1]);
    EXPECT_EQ(f.frame.command, body[2]);
    EXPECT_EQ(f.params, Bytes(body.begin() + 3, body.end()));
}

// Addresses and counts go out lowest byte first: 0x0801F000 is 00 F0 01 08, and its F0 becomes F0
// 00 on the wire. The CRC is taken over the unescaped body and then escaped like any other byte,
// as in the two EscapedCrc cases, where it comes out as F0.
INSTANTIATE_TEST_SUITE_P(
    WireExamples, EncodeExamples,
    testing::Values(
        EncodeCase{"GetMode", {0x03, 0x02, 0x01}, {0xF1, 0x03, 0x02, 0x01, 0x66, 0xF2}},
        EncodeCase{"GetInfoRecord", {0x03, 0x02, 0x02}, {0xF1, 0x03, 0x02, 0x02, 0x88, 0xF2}},
        EncodeCase{"GetInfoText", {0x03, 0x02, 0x03}, {0xF1, 0x03, 0x02, 0x03, 0xD2, 0xF2}},
        EncodeCase{"GetFinishStatus", {0x03, 0x02, 0x05}, {0xF1, 0x03, 0x02, 0x05, 0x54, 0xF2}},
        EncodeCase{"ReadMemory_08010000",
                   {0x03, 0x02, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x04, 0x00, 0x00},
                   {0xF1, 0x03, 0x02, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x04, 0x00, 0x00, 0x0A, 0xF2}},
        EncodeCase{"ReadMemory_0801F000_EscapedAddress",
                   {0x03, 0x02, 0x04, 0x00, 0xF0, 0x01, 0x08, 0x00, 0x04, 0x00, 0x00},
                   {0xF1, 0x03, 0x02, 0x04, 0x00, 0xF0, 0x00, 0x01, 0x08, 0x00, 0x04, 0x00, 0x00, 0x8E, 0xF2}},
        EncodeCase{"EnterUpdateMode", {0x03, 0x03, 0x01}, {0xF1, 0x03, 0x03, 0x01, 0xB0, 0xF2}},
        EncodeCase{"EraseFlash", {0x03, 0x03, 0x03}, {0xF1, 0x03, 0x03, 0x03, 0x04, 0xF2}},
        EncodeCase{"Reboot", {0x03, 0x03, 0x06}, {0xF1, 0x03, 0x03, 0x06, 0x6C, 0xF2}},
        EncodeCase{"WriteMemoryCount0_EscapedCrc",
                   {0x03, 0x03, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00},
                   {0xF1, 0x03, 0x03, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00, 0xF2}},
        EncodeCase{"ModeAnswer_EscapedCrc", {0x03, 0x02, 0x01, 0x2F}, {0xF1, 0x03, 0x02, 0x01, 0x2F, 0xF0, 0x00, 0xF2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Encode, EscapesExactlyTheFourSpecialBytes) {
    for (int v = 0; v < 256; ++v) {
        const Bytes frame = encode({0x03, 0x02, 0x01, static_cast<std::uint8_t>(v)});
        const bool special = v >= 0xF0 && v <= 0xF3;
        // Index 4 is the parameter, after the start byte and three header bytes. A special byte
        // becomes F0 and its distance from F0, so 0xF2 goes out as F0 02.
        ASSERT_EQ(frame[4], special ? 0xF0 : v) << v;
        if (special) {
            ASSERT_EQ(frame[5], v - 0xF0) << v;
        }
    }
}

TEST(Encode, EveryByteValueRoundTrips) {
    Bytes body{0x03, 0x03, 0x04};
    for (int v = 0; v < 256; ++v) body.push_back(static_cast<std::uint8_t>(v));
    const Bytes wire = encode(body);
    // Skips the first and last byte, the real delimiters. Between them neither value may appear,
    // or the receiver would restart or end the frame too early.
    for (std::size_t i = 1; i + 1 < wire.size(); ++i) {
        ASSERT_NE(wire[i], krm::frame::kStart);
        ASSERT_NE(wire[i], krm::frame::kEnd);
    }
    const Feed f = feed(wire);
    ASSERT_EQ(f.result, 1);
    EXPECT_EQ(f.params, Bytes(body.begin() + 3, body.end()));
}

TEST(Encode, WorstCaseWriteBlockFitsTheLongBuffer) {
    Bytes body{0x03, 0x03, 0x04, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0};
    body.insert(body.end(), 1024, 0xF1);
    // 2074 is two delimiters plus 1035 body bytes and the CRC, each doubled by escaping: 2 + 2 *
    // 1036.
    EXPECT_LE(encode(body).size(), 2074u);
    // The longest payload a WriteMemory frame can carry, all escaped.
    Bytes longest{0x03, 0x03, 0x04, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0};
    longest.insert(longest.end(), 2035, 0xF1);
    EXPECT_LE(encode(longest).size(), krm::frame::kLongBuffer);
}

struct ReceiveCase {
    const char* name;
    Bytes wire;
    int result;
    Bytes params;  // for result 1
};

class ReceiveExamples : public testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveExamples, GivesTheExpectedResult) {
    const Feed f = feed(GetParam().wire);
    EXPECT_EQ(f.result, GetParam().result);
    if (GetParam().result == 1) {
        EXPECT_EQ(f.params, GetParam().params);
    }
}

// Length and CRC failures have an order: a one-byte body is -7 with no CRC check, while a two-byte
// body is -8 if the CRC is wrong and -7 if it is right (0xEE is the CRC of 0x03). A start byte
// begins a new frame even straight after an escape byte, and an end byte after one closes the
// frame, which then fails with -7. A bare F3 is accepted on receipt although the encoder escapes
// it.
INSTANTIATE_TEST_SUITE_P(
    Assembly, ReceiveExamples,
    testing::Values(
        ReceiveCase{"EmptyFrame", {0xF1, 0xF2}, -7, {}},
        ReceiveCase{"OneByteBody_NoCrcCheck", {0xF1, 0x03, 0xF2}, -7, {}},
        ReceiveCase{"TwoByteBodyBadCrc", {0xF1, 0x03, 0x01, 0xF2}, -8, {}},
        ReceiveCase{"TwoByteBodyGoodCrc", {0xF1, 0x03, 0xEE, 0xF2}, -7, {}},
        ReceiveCase{"ThreeByteBodyUnknownCommand", {0xF1, 0x03, 0x02, 0x94, 0xF2}, 1, {}},
        ReceiveCase{"BadEscapeFollower", {0xF1, 0x03, 0x02, 0x01, 0xF0, 0x04, 0xF2}, -7, {}},
        ReceiveCase{"LoneEscapeBeforeEnd", {0xF1, 0x03, 0x02, 0x01, 0x2F, 0xF0, 0xF2}, -7, {}},
        ReceiveCase{"EscapeThenStartRestarts",
                    {0xF1, 0x55, 0xF0, 0xF1, 0x03, 0x02, 0x01, 0x2F, 0xF0, 0x00, 0xF2}, 1, {0x2F}},
        ReceiveCase{"SecondStartDropsCollected",
                    {0xF1, 0xAA, 0xBB, 0xF1, 0x03, 0x02, 0x01, 0x2F, 0xF0, 0x00, 0xF2}, 1, {0x2F}},
        ReceiveCase{"NoiseAndEndBytesBeforeStart",
                    {0x00, 0xF2, 0xF0, 0xF3, 0x7E, 0xF1, 0x03, 0x02, 0x01, 0x2F, 0xF0, 0x00, 0xF2}, 1, {0x2F}},
        ReceiveCase{"RawF3IsData", {0xF1, 0x03, 0x02, 0x01, 0xF3, 0x66, 0xF2}, 1, {0xF3}},
        ReceiveCase{"EscapedCrcComparedUnescaped", {0xF1, 0x03, 0x02, 0x01, 0x2F, 0xF0, 0x00, 0xF2}, 1, {0x2F}},
        ReceiveCase{"CorruptedCrc", {0xF1, 0x03, 0x02, 0x01, 0x2F, 0x10, 0xF2}, -8, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw body of exactly 4096 bytes still decodes (here: a CRC mismatch, so
// it reached decoding); one byte more overflows.
TEST(Assembly, OverflowBoundaryAt4096RawBytes) {
    Bytes exact{0xF1};
    exact.insert(exact.end(), 4096, 0x11);
    exact.push_back(0xF2);
    EXPECT_EQ(feed(exact).result, -8);

    // The 4097th byte is already too many, so feed returns before it reaches the end byte.
    Bytes over{0xF1};
    over.insert(over.end(), 4097, 0x11);
    over.push_back(0xF2);
    EXPECT_EQ(feed(over).result, -9);
}

TEST(Assembly, ValidFrameOf4096RawBytesDecodes) {
    Bytes body{0x03, 0x02, 0x04};
    body.insert(body.end(), 4092, 0x42);  // 3 + 4092 + CRC (0x30, unescaped) = 4096 raw bytes
    const Bytes wire = encode(body);
    // Makes sure that nothing was escaped: 4096 raw bytes and two delimiters. One escape would
    // make the raw body 4097 bytes long and turn this into an overflow.
    ASSERT_EQ(wire.size(), 4098u);
    const Feed f = feed(wire);
    ASSERT_EQ(f.result, 1);
    EXPECT_EQ(f.frame.param_count, 4092u);
}

TEST(Assembly, AfterOverflowTheNextFrameIsFound) {
    Assembler a;
    a.push(0xF1);
    Assembler::Step step = Assembler::Step::Collecting;
    // The bound ends the loop if no overflow is ever reported, and the assertion below then fails.
    for (int i = 0; i < 4097 && step != Assembler::Step::Overflow; ++i) step = a.push(0x11);
    ASSERT_EQ(step, Assembler::Step::Overflow);
    // The rest of the overlong frame, its end byte included, is hunted over.
    EXPECT_EQ(a.push(0x11), Assembler::Step::Hunting);
    // While hunting, an end byte completes nothing; only a start byte begins collecting again.
    EXPECT_EQ(a.push(0xF2), Assembler::Step::Hunting);
    for (std::uint8_t b : Bytes{0xF1, 0x03, 0x02, 0x01, 0x2F, 0xF0, 0x00}) a.push(b);
    EXPECT_EQ(a.push(0xF2), Assembler::Step::Complete);
    // Raw length counts bytes as received, without the delimiters: 03 02 01 2F and the CRC still
    // escaped as F0 00 make six.
    EXPECT_EQ(a.raw_length(), 6u);
}

}  // namespace

/*
 * Turns message bodies into frames and back. encode appends the CRC, escapes and adds the markers;
 * on the way in, Assembler cuts the raw body out of the byte stream and decode unescapes and
 * checks it. Escaping keeps marker values out of the body, so a start or end byte is a frame
 * boundary wherever it appears.
 */
#include "frame_codec.h"

#include <cstring>

namespace krm::frame {
namespace {

// Entry i: the register after the value i * 16 has gone through four steps
// of the bitwise rule. Two lookups per byte, one per nibble.
constexpr std::uint8_t kNibbleTable[16] = {0x00, 0x5A, 0xB4, 0xEE, 0x32, 0x68, 0x86, 0xDC,
                                           0x64, 0x3E, 0xD0, 0x8A, 0x56, 0x0C, 0xE2, 0xB8};

bool needs_escape(std::uint8_t b) { return b >= 0xF0 && b <= 0xF3; }

}  // namespace

// High nibble first, then low. For the single byte 0x01 the first lookup gives 0, the second takes
// entry 1, and the result is 0x5A.
std::uint8_t crc8(const std::uint8_t* data, std::int32_t length) {
    std::uint8_t crc = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        const std::uint8_t a = data[i];
        const std::uint8_t t = kNibbleTable[(crc >> 4) ^ (a >> 4)] ^ static_cast<std::uint8_t>(crc << 4);
        crc = kNibbleTable[(t >> 4) ^ (a & 0x0F)] ^ static_cast<std::uint8_t>(t << 4);
    }
    return crc;
}

std::size_t encode(std::uint8_t* body, std::size_t body_length, std::uint8_t* out) {
    // The CRC goes in before escaping because it may itself need an escape; hence the loop's <=,
    // which includes it.
    body[body_length] = crc8(body, static_cast<std::int32_t>(body_length));
    std::size_t n = 0;
    out[n++] = kStart;
    for (std::size_t i = 0; i <= body_length; ++i) {
        const std::uint8_t b = body[i];
        if (needs_escape(b)) {
            out[n++] = kEscape;
            // 0xF1 goes out as F0 01; decode adds the two up again.
            out[n++] = static_cast<std::uint8_t>(b - kEscape);
        } else {
            out[n++] = b;
        }
    }
    out[n++] = kEnd;
    return n;
}

int decode(const std::uint8_t* raw, std::size_t raw_length, std::uint8_t* body, Decoded& out) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < raw_length; ++i) {
        std::uint8_t b = raw[i];
        if (b == kEscape) {
            if (i + 1 >= raw_length) return kBadEscapeOrShort;  // escape with no follower
            const std::uint8_t follower = raw[++i];
            if (follower > 0x03) return kBadEscapeOrShort;
            b = static_cast<std::uint8_t>(kEscape + follower);
        }
        body[length++] = b;
    }
    if (length < 2) return kBadEscapeOrShort;
    // The last byte is the CRC of those before it. It is checked before the length of 2 is
    // refused, so a damaged short frame reports kBadCrc.
    if (crc8(body, static_cast<std::int32_t>(length - 1)) != body[length - 1]) return kBadCrc;
    if (length == 2) return kBadEscapeOrShort;
    out.address = body[0];
    out.group = body[1];
    out.command = body[2];
    // Points into the caller's body buffer, which must outlive out and not be reused while the
    // parameters are read.
    out.params = body + 3;
    // Address, group, command and CRC take four bytes: a length of 6 leaves 2 parameters.
    out.param_count = length == 3 ? 0 : static_cast<std::uint32_t>(length - 4);
    return kOk;
}

Assembler::Step Assembler::push(std::uint8_t byte) {
    if (state_ == State::Hunting) {
        if (byte == kStart) {
            state_ = State::Collecting;
            length_ = 0;
            return Step::Collecting;
        }
        return Step::Hunting;
    }
    // A start byte in mid-frame means the earlier frame was cut short; what was collected is
    // dropped.
    if (byte == kStart) {
        length_ = 0;
        return Step::Collecting;
    }
    if (byte == kEnd) {
        // length_ is left alone, since raw_length() must still give the body's size.
        state_ = State::Hunting;
        return Step::Complete;
    }
    // Tested after the markers, so a body of exactly 4096 bytes can still be completed; one more
    // byte overflows.
    if (length_ >= kMaxRawBody) {
        state_ = State::Hunting;
        length_ = 0;
        return Step::Overflow;
    }
    raw_[length_++] = byte;
    return Step::Collecting;
}

}  // namespace krm::frame

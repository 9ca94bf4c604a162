/*
 * Walks a device's bytes once, left to right, and builds a copy fit for a terminal. Plain ASCII is
 * copied directly; for other bytes utf8_sequence_length() tells how many form one valid character.
 * A length of 0 or a C1 control goes to put_escaped(), the rest is copied whole. Each branch
 * advances by at least one byte, so the loop ends on any input.
 */
#include "device_text.h"

namespace krm {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The width is fixed at two digits, so a hex digit that follows in the text cannot be taken for
// part of the escape.
void put_escaped(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

bool is_plain_ascii(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7F && byte != '\\';
}

// U+0080..U+009F: C1 controls, which some terminals act on in UTF-8 too.
bool is_encoded_c1(std::string_view sequence) {
    // Expects a sequence already found valid, so the second byte needs no lower bound: C2 9B is
    // caught, C2 A0 is not.
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char second_min = 0x80, second_max = 0xBF;  // overlong forms and surrogates are excluded here
    // C0 and C1 could only begin overlong forms, and 80..BF are continuation bytes, so neither is
    // accepted as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_min = 0xA0;
        if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_min = 0x90;
        // F4 90 would already be U+110000, past the last code point.
        if (lead == 0xF4) second_max = 0x8F;
    } else {
        return 0;
    }
    // Besides refusing a character cut off at the end, this keeps the byte() reads below in
    // bounds.
    if (text.size() < length) return 0;
    if (byte(1) < second_min || byte(1) > second_max) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

std::string device_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (is_plain_ascii(byte)) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // After an invalid lead only one byte is consumed: E2 41 gives \xe2, then a plain A.
        const std::size_t length = byte >= 0x80 ? utf8_sequence_length(text.substr(i)) : 0;
        const std::string_view sequence = text.substr(i, length);
        if (length == 0 || is_encoded_c1(sequence)) {
            // A C1 character's two bytes are both shown, so that the text
            // still says what the device sent.
            const std::size_t shown = length == 0 ? 1 : length;
            for (std::size_t k = 0; k < shown; ++k) put_escaped(out, static_cast<unsigned char>(text[i + k]));
            i += shown;
            continue;
        }
        out.append(sequence);
        i += length;
    }
    return out;
}

}  // namespace krm

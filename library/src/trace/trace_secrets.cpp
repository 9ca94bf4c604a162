/*
 * Searches one frame for two secrets and labels its wire bytes. mark() has the escapes undone into
 * values_, labels those values, then spreads each label over the wire bytes the value came from,
 * using origins_. The buffers are allocated once and overwritten by each mark(), so at() answers
 * for the latest frame only.
 */
#include "trace_secrets.h"

#include <algorithm>
#include <cstring>

#include "frame_codec.h"

namespace krm {
namespace {

// The shortest piece of a secret looked for in a damaged frame.
constexpr std::size_t kShortestPiece = 3;

}  // namespace

SecretFinder::SecretFinder(const Key& key, const Pattern& pattern)
    : key_(key),
      pattern_(pattern),
      values_(new std::uint8_t[kCapacity]),
      origins_(new std::size_t[kCapacity + 1]),
      value_marks_(new WireMark[kCapacity]),
      wire_marks_(new WireMark[kCapacity]) {}

bool SecretFinder::mark(const std::uint8_t* wire, std::size_t length, bool damaged) {
    // A null frame counts as empty, so unescape() reads nothing through the pointer.
    length_ = wire == nullptr ? 0 : std::min(length, kCapacity);
    marked_ = false;
    unescape(wire);
    std::fill_n(value_marks_.get(), value_count_, WireMark::Clear);
    mark_whole(key_, WireMark::Key);
    mark_whole(pattern_, WireMark::Pattern);
    if (damaged) {
        mark_pieces(key_, WireMark::Key);
        mark_pieces(pattern_, WireMark::Pattern);
    }
    // The last value is taken as the CRC, unless a match already reached it; then that mark stays.
    if (marked_ && value_count_ > 0 && value_marks_[value_count_ - 1] == WireMark::Clear)
        value_marks_[value_count_ - 1] = WireMark::Crc;

    std::fill_n(wire_marks_.get(), length_, WireMark::Clear);
    for (std::size_t v = 0; v < value_count_; ++v)
        std::fill(wire_marks_.get() + origins_[v], wire_marks_.get() + origins_[v + 1], value_marks_[v]);
    // A frame beyond kCapacity also gives true, because its tail was not searched.
    return marked_ || length_ < length;
}

// The body between start and end byte with escapes undone; an escape that
// is not one counts as the byte it is, so that what follows it is still
// searched.
void SecretFinder::unescape(const std::uint8_t* wire) {
    // Start and end byte are each skipped only if present, so a frame cut short is still searched
    // up to its edges.
    std::size_t from = length_ > 0 && wire[0] == frame::kStart ? 1 : 0;
    std::size_t to = length_;
    if (to > from && wire[to - 1] == frame::kEnd) --to;
    value_count_ = 0;
    for (std::size_t i = from; i < to;) {
        origins_[value_count_] = i;
        // Such a pair becomes one value with two wire bytes, and both later get its mark. The
        // bound on i + 1 keeps an escape at the very end from pairing with the end byte.
        if (wire[i] == frame::kEscape && i + 1 < to && wire[i + 1] <= 0x03) {
            values_[value_count_++] = static_cast<std::uint8_t>(frame::kEscape + wire[i + 1]);
            i += 2;
        } else {
            values_[value_count_++] = wire[i];
            i += 1;
        }
    }
    // Closes the last value's range; the end byte lies outside it and stays Clear.
    origins_[value_count_] = to;
}

void SecretFinder::mark_whole(std::span<const std::uint8_t> secret, WireMark kind) {
    const std::size_t n = secret.size();
    // Written as a sum because value_count_ - n would wrap for a frame shorter than the secret.
    for (std::size_t at = 0; at + n <= value_count_; ++at) {
        if (values_[at] == secret[0] && std::memcmp(values_.get() + at, secret.data(), n) == 0)
            mark_values(static_cast<std::ptrdiff_t>(at), static_cast<std::ptrdiff_t>(at + n), kind);
    }
}

void SecretFinder::mark_pieces(std::span<const std::uint8_t> secret, WireMark kind) {
    const std::size_t n = secret.size();
    for (std::size_t at = 0; at + kShortestPiece <= value_count_; ++at) {
        for (std::size_t offset = 0; offset + kShortestPiece <= n; ++offset) {
            if (std::memcmp(values_.get() + at, secret.data() + offset, kShortestPiece) != 0) continue;
            // Where the secret would begin if this piece is part of it.
            const auto begin = static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(offset);
            // The range may overhang the frame on both sides, hence the signed type: a piece from
            // offset 4 found at value 1 gives begin -3, which mark_values() clips to 0.
            mark_values(begin, begin + static_cast<std::ptrdiff_t>(n), kind);
        }
    }
}

void SecretFinder::mark_values(std::ptrdiff_t from, std::ptrdiff_t to, WireMark kind) {
    const auto count = static_cast<std::ptrdiff_t>(value_count_);
    from = std::max<std::ptrdiff_t>(from, 0);
    to = std::min(to, count);
    for (std::ptrdiff_t v = from; v < to; ++v) value_marks_[v] = kind;
    if (from < to) marked_ = true;
}

}  // namespace krm

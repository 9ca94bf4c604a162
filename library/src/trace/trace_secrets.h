// Where the unlock key and the finish pattern lie in a frame as it crossed
// the line, so that the trace can leave them out. Not only Unlock and
// FinishUpdate requests carry them: a looped or RS-485 line hands the host
// its own request back, perhaps with a bit flipped in the header, cut short
// or with a byte lost; a device may answer with flash or text that holds
// them; an image may hold them and go out in a WriteMemory.
//
// Every frame is searched, sent or received, decoded or not:
//   - a whole secret, anywhere in the frame's bytes (escapes undone, as far
//     as they can be), in any frame;
//   - in a frame that is not a well-formed frame of a known command (bad
//     CRC or escape, cut short, a foreign address or an unknown command),
//     also any 3 or more bytes in a row that match the same stretch of a
//     secret: the whole width the secret would take there is marked, so
//     that a secret with a byte changed, lost or added, or cut at the
//     frame's edge, is marked whole. Shorter pieces are not looked for:
//     in a damaged frame of flash data whose content a reader may know,
//     marking every matching pair would itself give pairs of the secret away.
// In a frame with a secret the last byte (the CRC, computed over the
// secret) is marked too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "protocol.h"

namespace krm {

enum class WireMark : std::uint8_t { Clear, Key, Pattern, Crc, NotSearched };

class SecretFinder {
public:
    using Key = std::array<std::uint8_t, protocol::kUnlockKeyLength>;
    using Pattern = std::array<std::uint8_t, protocol::kFinishPatternLength>;

    // Frames up to this many bytes are searched; bytes beyond are marked
    // NotSearched. The link's longest frame is shorter.
    static constexpr std::size_t kCapacity = 2 * 4096 + 4;

    SecretFinder(const Key& key, const Pattern& pattern);

    // Marks the frame's bytes; true when any is marked. `damaged`: the frame
    // is not a well-formed frame of a known command. Allocates nothing.
    bool mark(const std::uint8_t* wire, std::size_t length, bool damaged);
    // What the last mark() found at wire[index].
    WireMark at(std::size_t index) const { return index < length_ ? wire_marks_[index] : WireMark::NotSearched; }

private:
    void unescape(const std::uint8_t* wire);
    void mark_whole(std::span<const std::uint8_t> secret, WireMark kind);
    void mark_pieces(std::span<const std::uint8_t> secret, WireMark kind);
    void mark_values(std::ptrdiff_t from, std::ptrdiff_t to, WireMark kind);

    const Key key_;
    const Pattern pattern_;
    std::size_t length_ = 0;       // wire bytes searched
    std::size_t value_count_ = 0;  // bytes after unescaping
    bool marked_ = false;
    std::unique_ptr<std::uint8_t[]> values_;
    std::unique_ptr<std::size_t[]> origins_;  // the wire index each value starts at, and one past the last
    std::unique_ptr<WireMark[]> value_marks_;
    std::unique_ptr<WireMark[]> wire_marks_;
};

}  // namespace krm

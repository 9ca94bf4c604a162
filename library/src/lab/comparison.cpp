/*
 * Builds and compares images in memory, without talking to a board. image_layout puts an ID block
 * and application bytes where a raw image has them, and compare checks such an image against what
 * was read from a board. Both treat bytes nobody supplied as erased flash.
 */
#include <algorithm>

#include "krm4420/lab.h"
#include "protocol.h"

namespace krm {

// With an empty application the result is just the loader area, which a reader can send ahead of
// the application bytes.
Bytes image_layout(const IdBlock& id_block, std::span<const std::uint8_t> application) {
    Bytes image(protocol::kLoaderAreaSize + application.size(), protocol::kErasedByte);
    std::copy(id_block.begin(), id_block.end(), image.begin() + protocol::kIdBlockOffset);
    std::copy(application.begin(), application.end(), image.begin() + protocol::kLoaderAreaSize);
    return image;
}

Comparison compare(std::span<const std::uint8_t> image, const IdBlock& board_id,
                   std::span<const std::uint8_t> board_application) {
    Comparison c;
    const auto id_begin = image.begin() + protocol::kIdBlockOffset;
    c.id_equal = image.size() >= protocol::kIdBlockOffset + protocol::kIdBlockLength &&
                 std::equal(id_begin, id_begin + protocol::kIdBlockLength, board_id.begin());
    // The sizes are unsigned, so an image no longer than the loader area must give 0 here instead
    // of wrapping round.
    const std::size_t app = image.size() > protocol::kLoaderAreaSize ? image.size() - protocol::kLoaderAreaSize : 0;
    for (std::size_t block = 0; block * protocol::kBlockSize < app; ++block) {
        const std::size_t from = block * protocol::kBlockSize;
        const std::size_t to = std::min<std::size_t>(app, from + protocol::kBlockSize);
        for (std::size_t i = from; i < to; ++i) {
            // A board read that is shorter than the image counts as erased from there on; board
            // bytes beyond the image's end are not looked at.
            const std::uint8_t board = i < board_application.size() ? board_application[i] : protocol::kErasedByte;
            if (board == image[protocol::kLoaderAreaSize + i]) continue;
            if (!c.first_difference) c.first_difference = protocol::kApplicationAddress + static_cast<std::uint32_t>(i);
            ++c.differing_blocks;
            // One difference settles the block: if bytes 5 and 9 of a block differ, it is counted
            // once, and byte 5 can become first_difference.
            break;
        }
    }
    return c;
}

// Stops at the first zero byte or after kIdLength bytes. Bytes are not filtered, so an erased
// block gives 0xFF characters; is_erased tells that case.
std::string id_text(const IdBlock& id_block) {
    std::string text;
    for (std::size_t i = 0; i < protocol::kIdLength && id_block[i] != 0; ++i) text += static_cast<char>(id_block[i]);
    return text;
}

bool is_erased(const IdBlock& id_block) {
    return std::all_of(id_block.begin(), id_block.end(), [](std::uint8_t b) { return b == protocol::kErasedByte; });
}

}  // namespace krm

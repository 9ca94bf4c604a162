/*
 * Carries out the update on the device through the command layer, taking the content from the
 * loaded image. Programming and verifying each have a cursor that starts behind the loader area:
 * the start call sets it up, each successful block call moves it on by one block, and the finish
 * query reports how far it is. A block call made before its start call finds nothing left to do.
 * Finishing writes the ID block separately from the two passes, and check_id_block() can then read
 * it back. The last finish status and the last differing address are kept for callers to look up
 * after a call.
 */
#include "update_passes.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "KRM4420_MCU_Update.h"

namespace krm {
namespace {

using protocol::kBlockSize;
using protocol::kFlashBase;
using protocol::kIdBlockAddress;
using protocol::kIdBlockLength;
using protocol::kIdBlockOffset;
using protocol::kLoaderAreaSize;

// An image must be at least this long before its ID block may be read from it.
constexpr std::uint32_t kIdBlockEnd = kIdBlockOffset + kIdBlockLength;
// A read answer may carry up to 2048 bytes: the block buffers hold them all.
constexpr std::uint32_t kBlockBufferSize = protocol::kReadMemoryMaxData;

// The device address of the first byte where the board's differs from the
// image's; empty when they are equal.
std::optional<std::uint32_t> first_difference(const std::uint8_t* image, const std::uint8_t* board,
                                              std::uint32_t length, std::uint32_t address) {
    // This form of mismatch takes no end for the second range, so the board buffer must really
    // hold length bytes. Callers check the delivered count first.
    const auto differs = std::mismatch(image, image + length, board);
    if (differs.first == image + length) return std::nullopt;
    // The index of the first differing byte becomes an address: index 5 in a block at 0x08010000
    // gives 0x08010005.
    return address + static_cast<std::uint32_t>(differs.first - image);
}

}  // namespace

// An empty pass counts as complete, which also avoids dividing by zero. Working in double keeps a
// large byte count from overflowing 32 bits when multiplied by 100.
std::int32_t progress_percent(std::uint32_t done, std::uint32_t total) {
    if (total == 0) return 100;
    return static_cast<std::int32_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

std::int32_t UpdatePasses::Cursor::start(std::uint32_t image_size) {
    image_offset = kLoaderAreaSize;
    done = 0;
    // The comparison comes first because the subtraction is unsigned: an image shorter than the
    // loader area would otherwise wrap round to a huge pass.
    remaining = total = image_size > kLoaderAreaSize ? image_size - kLoaderAreaSize : 0;
    return remaining > 0 ? MCU_UPDATE_STARTED : MCU_UPDATE_START_NO_APPLICATION;
}

std::uint32_t UpdatePasses::Cursor::block_length() const {
    return std::min(remaining, kBlockSize);
}

// The length is taken once, before remaining changes, since block_length() depends on it. This
// keeps done + remaining equal to total: a pass of 2500 bytes moves by 1024, 1024 and 452.
void UpdatePasses::Cursor::advance() {
    const std::uint32_t n = block_length();
    image_offset += n;
    remaining -= n;
    done += n;
}

// The percentage is optional, but the return value alone tells whether the pass is over. A cursor
// that was never started has nothing remaining and so reports finished with 100.
std::int32_t UpdatePasses::Cursor::report(std::int32_t* percent) const {
    if (remaining == 0) {
        if (percent) *percent = 100;
        return MCU_UPDATE_PASS_FINISHED;
    }
    if (percent) *percent = progress_percent(done, total);
    return MCU_UPDATE_PASS_RUNNING;
}

// All three are held by reference and must outlive this object. An image replaced between two
// calls is therefore seen by the next one.
UpdatePasses::UpdatePasses(Commands& commands, const FirmwareImage& image, const PassWaits& waits)
    : commands_(commands), image_(image), waits_(waits) {}

// Whether the loaded image still holds the cursor's whole block. A pass set
// up for a longer image that has since been replaced must not read past the
// end of the new one, nor pass off padding as its content.
bool UpdatePasses::image_covers(const Cursor& cursor) const {
    const std::uint32_t size = image_.size();
    // Subtracting from size, once the offset is known not to exceed it, cannot wrap. With the
    // cursor at 5000 and a new image of 4000 bytes, the first test already refuses.
    return cursor.image_offset <= size && cursor.block_length() <= size - cursor.image_offset;
}

std::int32_t UpdatePasses::enter_update_mode_and_erase_flash() {
    const std::int32_t entered = enter_update_mode_and_unlock();
    // The first half uses the same success code as the whole, although nothing has been erased at
    // this point.
    if (entered != MCU_UPDATE_ENTERED_AND_ERASED) return entered;
    return erase_flash();
}

std::int32_t UpdatePasses::enter_update_mode_and_unlock() {
    std::int32_t mode = 0;
    if (commands_.get_mode(&mode) != protocol::kCommandOk) return MCU_UPDATE_ENTER_MODE_QUERY_FAILED;
    // A board already in update mode skips the switch and its wait, so this call can be repeated
    // after a failure further down.
    if (mode == protocol::kModeApplication) {
        if (commands_.enter_update_mode() != protocol::kCommandOk) return MCU_UPDATE_ENTER_SWITCH_FAILED;
        std::this_thread::sleep_for(waits_.mode_switch);
        // The mode is asked again because an accepted switch command does not show that the board
        // has changed over. The test below judges the new answer, so a board in another mode is
        // neither unlocked nor erased.
        if (commands_.get_mode(&mode) != protocol::kCommandOk) return MCU_UPDATE_ENTER_SWITCH_FAILED;
    }
    if (mode != protocol::kModeUpdate) return MCU_UPDATE_ENTER_NOT_UPDATE_MODE;

    // The device describes itself; nothing here depends on what it says.
    char text1[16] = {}, text2[16] = {}, text3[32] = {}, text4[32] = {}, text5[32] = {};
    // The results of both queries are dropped: a board that fails to answer them still goes on to
    // be unlocked.
    commands_.get_info_record(text1, sizeof text1, text2, sizeof text2, text3, sizeof text3, text4, sizeof text4, text5,
                              sizeof text5);
    char info[32] = {};
    commands_.get_info_text(info, sizeof info);

    if (commands_.unlock() != protocol::kCommandOk) return MCU_UPDATE_ENTER_UNLOCK_FAILED;
    return MCU_UPDATE_ENTERED_AND_ERASED;
}

std::int32_t UpdatePasses::erase_flash() {
    if (commands_.erase_flash() != protocol::kCommandOk) return MCU_UPDATE_ENTER_ERASE_FAILED;
    // The wait belongs to a successful erase and is over before the caller can send the first
    // block.
    std::this_thread::sleep_for(waits_.after_erase);
    return MCU_UPDATE_ENTERED_AND_ERASED;
}

// Sends nothing to the device. It puts the cursor back to the first application block and fixes
// the total from the image's present size.
std::int32_t UpdatePasses::start_update() {
    return program_.start(image_.size());
}

std::int32_t UpdatePasses::do_update() {
    const std::uint8_t* image = image_.data();
    if (image == nullptr) return MCU_UPDATE_WRITE_NO_IMAGE;
    if (program_.remaining == 0) return MCU_UPDATE_WRITE_NOTHING_LEFT;
    // Must precede the copy below, which relies on the image still holding block_length() bytes at
    // the cursor.
    if (!image_covers(program_)) return MCU_UPDATE_WRITE_NO_IMAGE;

    std::uint8_t block[kBlockBufferSize];
    std::memset(block, 0, sizeof block);
    const std::uint32_t copied = program_.block_length();
    std::memcpy(block, image + program_.image_offset, copied);
    // A short last block is padded with what erased flash holds.
    std::memset(block + copied, protocol::kErasedByte, kBlockSize - copied);

    // The test runs on the padded block, so a short tail of 0xFF bytes is skipped too. Skipping
    // relies on the flash having been erased. The verify pass has its own cursor and still reads
    // these blocks back.
    if (skip_blank_ && std::all_of(block, block + kBlockSize, [](std::uint8_t b) { return b == protocol::kErasedByte; })) {
        ++blocks_skipped_;
        program_.advance();
        return MCU_UPDATE_BLOCK_WRITTEN;
    }
    // A whole block is sent even at the end of the image: with 452 bytes left, 572 bytes of
    // padding go along, while the cursor moves by 452.
    if (commands_.write_memory(kFlashBase + program_.image_offset, block, kBlockSize) != protocol::kCommandOk)
        return MCU_UPDATE_WRITE_FAILED;
    program_.advance();
    return MCU_UPDATE_BLOCK_WRITTEN;
}

std::int32_t UpdatePasses::is_update_finish(std::int32_t* percent) const {
    return program_.report(percent);
}

std::int32_t UpdatePasses::start_check() {
    return verify_.start(image_.size());
}

std::int32_t UpdatePasses::do_check() {
    // Cleared before the early returns, so a failed read cannot leave the address of an older
    // difference behind.
    last_difference_.reset();
    if (image_.data() == nullptr) return MCU_UPDATE_CHECK_NO_IMAGE;
    if (verify_.remaining == 0) return MCU_UPDATE_CHECK_NOTHING_LEFT;

    std::uint8_t block[kBlockBufferSize];
    std::memset(block, 0, sizeof block);
    std::uint32_t delivered = 0;
    if (commands_.read_memory(kFlashBase + verify_.image_offset, kBlockSize, block, sizeof block, &delivered) !=
        protocol::kCommandOk)
        return MCU_UPDATE_CHECK_READ_FAILED;
    // An answer that carried less than the block did not read it back: the
    // rest of the buffer is the zeros it was cleared to, not flash, and
    // comparing them would pass an image of zeros that was never written.
    if (delivered < verify_.block_length()) return MCU_UPDATE_CHECK_READ_FAILED;
    // Fetched anew after the read instead of kept from the check at the top, so that a pointer
    // from before the read is not used on an image that has since gone or shrunk.
    const std::uint8_t* image = image_.data();
    if (image == nullptr || !image_covers(verify_)) return MCU_UPDATE_CHECK_IMAGE_GONE;

    // Compares the image's own bytes and leaves out the padding of a short last block. On a
    // difference the cursor stays, so another call reads the same block again.
    last_difference_ = first_difference(image + verify_.image_offset, block, verify_.block_length(),
                                        kFlashBase + verify_.image_offset);
    if (last_difference_) return MCU_UPDATE_CHECK_DIFFERS;
    verify_.advance();
    return MCU_UPDATE_BLOCK_EQUAL;
}

std::int32_t UpdatePasses::is_check_finish(std::int32_t* percent) const {
    return verify_.report(percent);
}

// The order is fixed: ID block, finish command, status query. Each failure stops the sequence with
// its own code and leaves the status empty, and a repeated call starts again with the ID block.
std::int32_t UpdatePasses::finish() {
    finish_status_.reset();
    const std::uint8_t* image = image_.data();
    if (image == nullptr || image_.size() < kIdBlockEnd) return MCU_UPDATE_FINISH_ID_BLOCK_FAILED;
    if (commands_.write_memory(kIdBlockAddress, image + kIdBlockOffset, kIdBlockLength) != protocol::kCommandOk)
        return MCU_UPDATE_FINISH_ID_BLOCK_FAILED;
    if (commands_.finish_update() != protocol::kCommandOk) return MCU_UPDATE_FINISH_COMMAND_FAILED;
    std::uint8_t status = 0;
    if (commands_.get_finish_status(&status) != protocol::kCommandOk) return MCU_UPDATE_FINISH_STATUS_FAILED;
    finish_status_ = status;
    return MCU_UPDATE_FINISHED;
}

std::int32_t UpdatePasses::reboot() {
    return commands_.reboot() == protocol::kCommandOk ? MCU_UPDATE_REBOOTED : MCU_UPDATE_REBOOT_FAILED;
}

// Works without a cursor, so it can be repeated freely and does not disturb the verify pass's
// position. It does share last_difference_ with do_check(), replacing what that call found.
std::int32_t UpdatePasses::check_id_block() {
    last_difference_.reset();
    const std::uint8_t* image = image_.data();
    if (image == nullptr || image_.size() < kIdBlockEnd) return MCU_UPDATE_CHECK_NO_IMAGE;
    std::uint8_t block[kBlockBufferSize] = {};
    std::uint32_t delivered = 0;
    if (commands_.read_memory(kIdBlockAddress, kIdBlockLength, block, sizeof block, &delivered) != protocol::kCommandOk)
        return MCU_UPDATE_CHECK_READ_FAILED;
    // A short answer is a failed read, since the rest of the buffer holds the zeros it was
    // initialised with, not the board's bytes.
    if (delivered < kIdBlockLength) return MCU_UPDATE_CHECK_READ_FAILED;
    last_difference_ = first_difference(image + kIdBlockOffset, block, kIdBlockLength, kIdBlockAddress);
    return last_difference_ ? MCU_UPDATE_CHECK_DIFFERS : MCU_UPDATE_BLOCK_EQUAL;
}

}  // namespace krm

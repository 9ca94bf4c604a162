#include "update_passes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "commands.h"
#include "firmware_image.h"

namespace krm::passes {
namespace {

using namespace std::chrono_literals;

constexpr auto kModeSwitchWait = 5000ms;
constexpr auto kAfterEraseWait = 200ms;
constexpr std::uint32_t kIdBlockAddress = kFlashBase + image::kIdOffset;
constexpr std::uint32_t kIdBlockEnd = image::kIdOffset + image::kIdBlockLength;
constexpr std::uint32_t kReadBufferSize = 2048;  // a read answer may carry up to 2048 bytes

struct Cursor {
    std::uint32_t image_offset = kApplicationOffset;
    std::uint32_t remaining = 0;
    std::uint32_t done = 0;
    std::uint32_t total = 0;

    std::int32_t start() {
        image_offset = kApplicationOffset;
        done = 0;
        const std::uint32_t size = image::size();
        remaining = total = size > kApplicationOffset ? size - kApplicationOffset : 0;
        return remaining > 0 ? 1 : -1;
    }
    // Bytes of the current block that belong to the pass.
    std::uint32_t block_length() const { return std::min(remaining, kBlockSize); }
    void advance() {
        const std::uint32_t n = block_length();
        image_offset += n;
        remaining -= n;
        done += n;
    }
    std::int32_t report(std::int32_t* percent) const {
        if (remaining == 0) {
            if (percent) *percent = 100;
            return 1;
        }
        if (percent) *percent = progress_percent(done, total);
        return 0;
    }
};

Cursor g_program;
Cursor g_verify;

// Whether the loaded image still holds the cursor's whole block. A pass set
// up for a longer image that has since been replaced must not read past the
// end of the new one, nor pass off padding as its content.
bool image_covers(const Cursor& cursor) {
    const std::uint32_t size = image::size();
    return cursor.image_offset <= size && cursor.block_length() <= size - cursor.image_offset;
}

}  // namespace

std::int32_t progress_percent(std::uint32_t done, std::uint32_t total) {
    if (total == 0) return 100;
    return static_cast<std::int32_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

std::int32_t enter_update_mode_and_erase_flash() {
    std::int32_t mode = 0;
    if (commands::get_mode(&mode) != 1) return -1;
    if (mode == 0) {
        if (commands::enter_update_mode() != 1) return -21;
        std::this_thread::sleep_for(kModeSwitchWait);
        if (commands::get_mode(&mode) != 1) return -21;
    }
    if (mode != 1) return -24;

    // The device describes itself; nothing here depends on what it says.
    char text1[16] = {}, text2[16] = {}, text3[32] = {}, text4[32] = {}, text5[32] = {};
    commands::get_info_record(text1, sizeof text1, text2, sizeof text2, text3, sizeof text3, text4, sizeof text4,
                              text5, sizeof text5);
    char info[32] = {};
    commands::get_info_text(info, sizeof info);

    if (commands::unlock() != 1) return -23;
    if (commands::erase_flash() != 1) return -22;
    std::this_thread::sleep_for(kAfterEraseWait);
    return 1;
}

std::int32_t start_update() { return g_program.start(); }

std::int32_t do_update() {
    const std::uint8_t* image = image::data();
    if (image == nullptr) return -21;
    if (g_program.remaining == 0) return -22;
    if (!image_covers(g_program)) return -21;

    std::uint8_t block[kReadBufferSize];
    std::memset(block, 0, sizeof block);
    const std::uint32_t copied = g_program.block_length();
    std::memcpy(block, image + g_program.image_offset, copied);
    std::memset(block + copied, kPadByte, kBlockSize - copied);

    if (commands::write_memory(kFlashBase + g_program.image_offset, block, kBlockSize) != 1) return -23;
    g_program.advance();
    return 1;
}

std::int32_t is_update_finish(std::int32_t* percent) { return g_program.report(percent); }

std::int32_t start_check() { return g_verify.start(); }

std::int32_t do_check() {
    if (image::data() == nullptr) return -21;
    if (g_verify.remaining == 0) return -22;

    std::uint8_t block[kReadBufferSize];
    std::memset(block, 0, sizeof block);
    std::uint32_t delivered = 0;
    if (commands::read_memory(kFlashBase + g_verify.image_offset, kBlockSize, block, sizeof block, &delivered) != 1)
        return -25;
    // An answer that carried less than the block did not read it back: the
    // rest of the buffer is the zeros it was cleared to, not flash, and
    // comparing them would pass an image of zeros that was never written.
    if (delivered < g_verify.block_length()) return -25;
    const std::uint8_t* image = image::data();
    if (image == nullptr || !image_covers(g_verify)) return -24;

    if (std::memcmp(image + g_verify.image_offset, block, g_verify.block_length()) != 0) return -23;
    g_verify.advance();
    return 1;
}

std::int32_t is_check_finish(std::int32_t* percent) { return g_verify.report(percent); }

std::int32_t finish() {
    const std::uint8_t* image = image::data();
    if (image == nullptr || image::size() < kIdBlockEnd) return -3;
    if (commands::write_memory(kIdBlockAddress, image + image::kIdOffset, image::kIdBlockLength) != 1) return -3;
    if (commands::finish_update() != 1) return -1;
    std::uint8_t status = 0;
    if (commands::get_finish_status(&status) != 1) return -2;
    return 1;
}

std::int32_t reboot() { return commands::reboot() == 1 ? 1 : 0; }

std::int32_t check_id_block() {
    const std::uint8_t* image = image::data();
    if (image == nullptr || image::size() < kIdBlockEnd) return -21;
    std::uint8_t block[kReadBufferSize] = {};
    std::uint32_t delivered = 0;
    if (commands::read_memory(kIdBlockAddress, image::kIdBlockLength, block, sizeof block, &delivered) != 1) return -25;
    if (delivered < image::kIdBlockLength) return -25;
    return std::memcmp(block, image + image::kIdOffset, image::kIdBlockLength) == 0 ? 1 : -23;
}

}  // namespace krm::passes

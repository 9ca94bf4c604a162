// The steps of an update: enter update mode and erase, the programming pass,
// the verify pass, finish and reboot. The two passes move one 1024-byte
// block per call along their own cursor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "commands.h"
#include "firmware_image.h"
#include "protocol.h"

namespace krm {

struct PassWaits {
    std::chrono::milliseconds mode_switch = protocol::kModeSwitchWait;
    std::chrono::milliseconds after_erase = protocol::kAfterEraseWait;
};

// done / total * 100 in double, truncated: 29 of 100 gives 28.
std::int32_t progress_percent(std::uint32_t done, std::uint32_t total);

class UpdatePasses {
public:
    UpdatePasses(Commands& commands, const FirmwareImage& image, const PassWaits& waits);

    std::int32_t enter_update_mode_and_erase_flash();
    // The two halves of it, for programs that read the flash between them:
    // switch to update mode, read the device's texts and unlock (the codes
    // of enter_update_mode_and_erase_flash but -22); then erase and wait
    // (1, or -22).
    std::int32_t enter_update_mode_and_unlock();
    std::int32_t erase_flash();
    std::int32_t start_update();
    std::int32_t do_update();
    std::int32_t is_update_finish(std::int32_t* percent) const;
    std::int32_t start_check();
    std::int32_t do_check();
    std::int32_t is_check_finish(std::int32_t* percent) const;
    std::int32_t finish();
    std::int32_t reboot();
    // The status byte the last finish() read from the device (1: finished),
    // empty when it read none. finish() returns 1 whatever the byte is, as
    // the export does; a program that must know the board is finished
    // looks at it here.
    std::optional<std::uint8_t> finish_status() const { return finish_status_; }

    // Reads the ID block back from the device and compares it with the
    // image's: 1 equal, -21 no image (or one too short to hold it), -25 the
    // read failed or carried fewer than 16 bytes, -23 it differs. Not one of
    // the exports: Finish writes the ID block after the verify pass, so a
    // program that wants it verified too calls this between Finish and Reboot.
    std::int32_t check_id_block();

    // Blocks of the application area that hold nothing but 0xFF are not
    // written (erased flash already holds them) but counted. Off unless a
    // program asks; the exports never do.
    void set_skip_blank_blocks(bool skip) { skip_blank_ = skip; }
    std::uint32_t blocks_skipped() const { return blocks_skipped_; }

    // Where a pass stands: bytes done and in all since its start. A failed
    // block leaves done where the block begins.
    struct Position {
        std::uint32_t done = 0;
        std::uint32_t total = 0;
    };
    Position program_position() const { return {program_.done, program_.total}; }
    Position verify_position() const { return {verify_.done, verify_.total}; }
    // The device address of the first differing byte that the last
    // do_check() or check_id_block() found; empty unless it returned -23.
    std::optional<std::uint32_t> last_difference() const { return last_difference_; }

private:
    struct Cursor {
        std::uint32_t image_offset = protocol::kLoaderAreaSize;
        std::uint32_t remaining = 0;
        std::uint32_t done = 0;
        std::uint32_t total = 0;

        std::int32_t start(std::uint32_t image_size);
        // Bytes of the current block that belong to the pass.
        std::uint32_t block_length() const;
        void advance();
        std::int32_t report(std::int32_t* percent) const;
    };

    bool image_covers(const Cursor& cursor) const;

    Commands& commands_;
    const FirmwareImage& image_;
    const PassWaits& waits_;
    Cursor program_;
    Cursor verify_;
    bool skip_blank_ = false;
    std::uint32_t blocks_skipped_ = 0;
    std::optional<std::uint8_t> finish_status_;
    std::optional<std::uint32_t> last_difference_;
};

}  // namespace krm

// The steps of an update: enter update mode and erase, the programming pass,
// the verify pass, finish and reboot. The two passes move one 1024-byte
// block per call along their own cursor.
#pragma once

#include <cstdint>

namespace krm::passes {

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kApplicationOffset = 0x10000;
inline constexpr std::uint32_t kBlockSize = 1024;
// What fills a short last block past the image end: erased flash.
inline constexpr std::uint8_t kPadByte = 0xFF;

std::int32_t enter_update_mode_and_erase_flash();
std::int32_t start_update();
std::int32_t do_update();
std::int32_t is_update_finish(std::int32_t* percent);
std::int32_t start_check();
std::int32_t do_check();
std::int32_t is_check_finish(std::int32_t* percent);
std::int32_t finish();
std::int32_t reboot();

// Reads the ID block back from the device and compares it with the image's:
// 1 equal, -21 no image (or one too short to hold it), -25 the read failed
// or carried fewer than 16 bytes, -23 it differs. Not one of the exports:
// Finish writes the ID block after the verify pass, so a program that wants
// it verified too calls this between Finish and Reboot.
std::int32_t check_id_block();

// done / total * 100 in double, truncated: 29 of 100 gives 28.
std::int32_t progress_percent(std::uint32_t done, std::uint32_t total);

}  // namespace krm::passes

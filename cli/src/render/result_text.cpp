/*
 * Finds the sentence that explains a result code, by a linear search through one constant table.
 * The key is the pair of export and code, because a number has a meaning only for the export that
 * returned it. A pair that is not in the table gets a fixed fallback text, so a caller can print
 * the answer without testing it first.
 */
#include "result_text.h"

#include "KRM4420_MCU_Update.h"

namespace krm::cli {
namespace {

// One row of the table. The text views a string literal, which lives as long as the program, so a
// returned view may be kept.
struct Meaning {
    Export call;
    std::int32_t code;
    std::string_view text;
};

// Rows are grouped by export for the reader; the search does not depend on their order.
// MCU_UPDATE_START_NO_APPLICATION stands here twice, once for Start and once for Check_Start, each
// with its own wording. If a pair were entered twice, the first row would win.
constexpr Meaning kMeanings[] = {
    {Export::Connect, MCU_UPDATE_CONNECT_PORT_FAILED,
     "the port could not be opened or configured (missing, busy, not a serial line)"},
    {Export::Connect, MCU_UPDATE_CONNECT_THREAD_FAILED, "the receiver thread could not be created"},

    {Export::LoadBinFile, MCU_UPDATE_LOAD_OPEN_FAILED, "the file could not be opened"},
    {Export::LoadBinFile, MCU_UPDATE_LOAD_EMPTY, "the file holds no bytes, or the first read failed"},
    {Export::LoadBinFile, MCU_UPDATE_LOAD_REWIND_FAILED, "the file could not be rewound (a pipe, for instance)"},
    {Export::LoadBinFile, MCU_UPDATE_LOAD_TOO_LARGE, "the file holds 4 GiB or more"},
    {Export::LoadBinFile, MCU_UPDATE_LOAD_NO_MEMORY, "no memory for the image"},

    {Export::EnterUpdateModeAndEraseFlash, MCU_UPDATE_ENTER_MODE_QUERY_FAILED, "the first mode query failed"},
    {Export::EnterUpdateModeAndEraseFlash, MCU_UPDATE_ENTER_SWITCH_FAILED,
     "entering update mode failed, or the mode query after it failed"},
    {Export::EnterUpdateModeAndEraseFlash, MCU_UPDATE_ENTER_NOT_UPDATE_MODE,
     "the device's mode is not 1 (update mode)"},
    {Export::EnterUpdateModeAndEraseFlash, MCU_UPDATE_ENTER_UNLOCK_FAILED, "unlock refused or unanswered"},
    {Export::EnterUpdateModeAndEraseFlash, MCU_UPDATE_ENTER_ERASE_FAILED, "erase refused or unanswered"},

    {Export::Start, MCU_UPDATE_START_NO_APPLICATION, "the image has nothing beyond its 0x10000-byte loader area"},

    {Export::DoUpdate, MCU_UPDATE_WRITE_NO_IMAGE, "no image loaded, or the image is too short for this block"},
    {Export::DoUpdate, MCU_UPDATE_WRITE_NOTHING_LEFT, "nothing remaining (pass finished or never started)"},
    {Export::DoUpdate, MCU_UPDATE_WRITE_FAILED, "the device refused the write or did not answer"},

    {Export::Check_Start, MCU_UPDATE_START_NO_APPLICATION, "the image has nothing beyond its loader area"},

    {Export::DoCheck, MCU_UPDATE_CHECK_NO_IMAGE, "no image loaded"},
    {Export::DoCheck, MCU_UPDATE_CHECK_NOTHING_LEFT, "nothing remaining"},
    {Export::DoCheck, MCU_UPDATE_CHECK_READ_FAILED,
     "the read failed, was not answered, or carried less than the block"},
    {Export::DoCheck, MCU_UPDATE_CHECK_IMAGE_GONE,
     "the image was gone when the read came back, or is too short for this block"},
    {Export::DoCheck, MCU_UPDATE_CHECK_DIFFERS, "the block differs from the image"},

    {Export::Finish, MCU_UPDATE_FINISH_ID_BLOCK_FAILED,
     "no image loaded, the image is too short to hold the ID block, or the ID block write failed"},
    {Export::Finish, MCU_UPDATE_FINISH_COMMAND_FAILED, "the finish command failed"},
    {Export::Finish, MCU_UPDATE_FINISH_STATUS_FAILED, "the finish status query failed"},

    {Export::Reboot, MCU_UPDATE_REBOOT_FAILED, "the restart command failed"},
};

}  // namespace

std::string_view result_meaning(Export call, std::int32_t code) {
    // Both fields must match: Check_Start's code passed with Export::Reboot does not find the
    // Check_Start row.
    for (const auto& m : kMeanings)
        if (m.call == call && m.code == code) return m.text;
    // Reached for success codes too, since the table holds failures alone; ask after a call has
    // failed.
    return "unknown result code";
}

}  // namespace krm::cli

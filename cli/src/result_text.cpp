/*
 * Gives the printable name of a library export and the meaning of a code it returned. Both are
 * plain lookups without state, one by a switch and one by a search through a constant table. Each
 * answers with a fallback text rather than failing, and the views point at string literals, so
 * callers may keep them.
 */
#include "result_text.h"

namespace krm::cli {
namespace {

// One row: call and code together form the key, since the exports reuse the same numbers.
struct Meaning {
    Export call;
    std::int32_t code;
    std::string_view text;
};

// The same code differs by export: -22 is a failed erase for EnterUpdateModeAndEraseFlash but
// "nothing remaining" for DoUpdate. Rows stand for failures, so a success code finds none; 0 is
// listed as a failure for LoadBinFile and Reboot.
constexpr Meaning kMeanings[] = {
    {Export::Connect, -1, "the port could not be opened or configured (missing, busy, not a serial line)"},
    {Export::Connect, -5, "the receiver thread could not be created"},

    {Export::LoadBinFile, 0, "the file could not be opened"},
    {Export::LoadBinFile, -1, "the file holds no bytes, or the first read failed"},
    {Export::LoadBinFile, -2, "the file could not be rewound (a pipe, for instance)"},
    {Export::LoadBinFile, -3, "the file holds 4 GiB or more"},
    {Export::LoadBinFile, -4, "no memory for the image"},

    {Export::EnterUpdateModeAndEraseFlash, -1, "the first mode query failed"},
    {Export::EnterUpdateModeAndEraseFlash, -21, "entering update mode failed, or the mode query after it failed"},
    {Export::EnterUpdateModeAndEraseFlash, -24, "the device's mode is not 1 (update mode)"},
    {Export::EnterUpdateModeAndEraseFlash, -23, "unlock refused or unanswered"},
    {Export::EnterUpdateModeAndEraseFlash, -22, "erase refused or unanswered"},

    {Export::Start, -1, "the image has nothing beyond its 0x10000-byte loader area"},

    {Export::DoUpdate, -21, "no image loaded, or the image is too short for this block"},
    {Export::DoUpdate, -22, "nothing remaining (pass finished or never started)"},
    {Export::DoUpdate, -23, "the device refused the write or did not answer"},

    {Export::CheckStart, -1, "the image has nothing beyond its loader area"},

    {Export::DoCheck, -21, "no image loaded"},
    {Export::DoCheck, -22, "nothing remaining"},
    {Export::DoCheck, -25, "the read failed or was not answered"},
    {Export::DoCheck, -24, "the image was gone when the read came back, or is too short for this block"},
    {Export::DoCheck, -23, "the block differs from the image"},

    {Export::Finish, -3, "no image loaded, the image is too short to hold the ID block, or the ID block write failed"},
    {Export::Finish, -1, "the finish command failed"},
    {Export::Finish, -2, "the finish status query failed"},

    {Export::Reboot, 0, "the restart command failed"},
};

}  // namespace

// There is no default label, so a compiler can warn when an enumerator is added without a name. A
// value outside the enum falls through to "?".
std::string_view export_name(Export call) {
    switch (call) {
        case Export::Connect:
            return "MCU_Update_Connect";
        case Export::LoadBinFile:
            return "MCU_Update_LoadBinFile";
        case Export::EnterUpdateModeAndEraseFlash:
            return "MCU_Update_EnterUpdateModeAndEraseFlash";
        case Export::Start:
            return "MCU_Update_Start";
        case Export::DoUpdate:
            return "MCU_Update_DoUpdate";
        case Export::CheckStart:
            return "MCU_Update_Check_Start";
        case Export::DoCheck:
            return "MCU_Update_DoCheck";
        case Export::Finish:
            return "MCU_Update_Finish";
        case Export::Reboot:
            return "MCU_Update_Reboot";
    }
    return "?";
}

// Asking for DoCheck and -23 gives "the block differs from the image", while DoUpdate and -23
// gives the refused or unanswered write.
std::string_view result_meaning(Export call, std::int32_t code) {
    // The first matching row wins, so a second row with the same pair would never be seen.
    for (const auto& m : kMeanings)
        if (m.call == call && m.code == code) return m.text;
    return "unknown result code";
}

}  // namespace krm::cli

// What the library's result codes mean, per export, in the words of its
// public header: the updater prints them beside every failure.
#pragma once

#include <cstdint>
#include <string_view>

namespace krm::cli {

enum class Export {
    Connect,
    LoadBinFile,
    EnterUpdateModeAndEraseFlash,
    Start,
    DoUpdate,
    CheckStart,
    DoCheck,
    Finish,
    Reboot,
};

std::string_view export_name(Export call);
// "unknown result code" for a code the export is not documented to return.
std::string_view result_meaning(Export call, std::int32_t code);

}  // namespace krm::cli

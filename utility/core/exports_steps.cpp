/*
 * Forwards each step straight to the matching library function and hands its result code back
 * unchanged. The class adds no state, checks or retries, so the order of calls and the reading of
 * the codes rest with the caller.
 */
#include "exports_steps.h"

#include "KRM4420_MCU_Update.h"

namespace krm::utility {

void ExportsSteps::get_dll_version(std::int32_t* major, std::int32_t* minor) {
    MCU_Update_Get_DLL_Version(major, minor);
}
std::int32_t ExportsSteps::connect() {
    return MCU_Update_Connect();
}
void ExportsSteps::disconnect() {
    MCU_Update_Disconnect();
}
// The capacity must be the real size of the buffer at id: both go on unchecked. The dialog passes
// 11 for its 11-byte array.
std::int32_t ExportsSteps::load_bin_file(const char* path, char* id, std::uint32_t capacity) {
    return MCU_Update_LoadBinFile(path, id, capacity);
}

std::int32_t ExportsSteps::enter_update_mode_and_erase_flash() {
    return MCU_Update_EnterUpdateModeAndEraseFlash();
}
std::int32_t ExportsSteps::start() {
    return MCU_Update_Start();
}
std::int32_t ExportsSteps::do_update() {
    return MCU_Update_DoUpdate();
}
std::int32_t ExportsSteps::is_update_finish(std::int32_t* percent) {
    return MCU_Update_IsUpdateFinish(percent);
}
std::int32_t ExportsSteps::check_start() {
    return MCU_Update_Check_Start();
}
std::int32_t ExportsSteps::do_check() {
    return MCU_Update_DoCheck();
}
std::int32_t ExportsSteps::is_check_finish(std::int32_t* percent) {
    return MCU_Update_IsCheckFinish(percent);
}
std::int32_t ExportsSteps::finish() {
    return MCU_Update_Finish();
}
std::int32_t ExportsSteps::reboot() {
    return MCU_Update_Reboot();
}

}  // namespace krm::utility

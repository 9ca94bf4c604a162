// The fourteen exports. Each is a thin, exception-proof door into the core:
// nothing thrown inside may cross into a C caller.
#include "KRM4420_MCU_Update.h"

#include "firmware_image.h"
#include "library_version.h"
#include "serial_link.h"
#include "update_passes.h"

namespace {

template <typename F>
std::int32_t guarded(std::int32_t on_exception, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return on_exception;
    }
}

static_assert(sizeof(KRM4420_WCHAR) == sizeof(char16_t), "16-bit characters");

}  // namespace

extern "C" {

KRM4420_API void KRM4420_CALL MCU_Update_Get_DLL_Version(int32_t* major, int32_t* minor) {
    if (major == nullptr || minor == nullptr) return;
    *major = krm::kLibraryMajor;
    *minor = krm::kLibraryMinor;
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_Connect(void) {
    return guarded(krm::link::kPortFailed, [] { return krm::link::connect(); });
}

KRM4420_API void KRM4420_CALL MCU_Update_Disconnect(void) {
    guarded(0, [] {
        krm::link::disconnect();
        krm::image::release();
        return 0;
    });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_LoadBinFile(const char* path, char* id, uint32_t capacity) {
    return guarded(krm::image::kNoMemory, [&] { return krm::image::load(path, id, capacity); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_LoadBinFile_W(const KRM4420_WCHAR* path, KRM4420_WCHAR* id,
                                                          uint32_t capacity) {
    return guarded(krm::image::kNoMemory, [&] {
        return krm::image::load_utf16(reinterpret_cast<const char16_t*>(path), reinterpret_cast<char16_t*>(id),
                                      capacity);
    });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_EnterUpdateModeAndEraseFlash(void) {
    return guarded(-1, [] { return krm::passes::enter_update_mode_and_erase_flash(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_Start(void) {
    return guarded(-1, [] { return krm::passes::start_update(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_DoUpdate(void) {
    return guarded(-23, [] { return krm::passes::do_update(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_IsUpdateFinish(int32_t* percent) {
    return guarded(0, [&] { return krm::passes::is_update_finish(percent); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_Check_Start(void) {
    return guarded(-1, [] { return krm::passes::start_check(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_DoCheck(void) {
    return guarded(-25, [] { return krm::passes::do_check(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_IsCheckFinish(int32_t* percent) {
    return guarded(0, [&] { return krm::passes::is_check_finish(percent); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_Finish(void) {
    return guarded(-3, [] { return krm::passes::finish(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_Reboot(void) {
    return guarded(0, [] { return krm::passes::reboot(); });
}

}  // extern "C"

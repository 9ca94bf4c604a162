// The fourteen exports: thin, exception-proof doors into one process-wide
// session. Nothing thrown inside may cross into a C caller.
#include "KRM4420_MCU_Update.h"

#include "krm4420/session.h"
#include "krm4420_version.h"

namespace {

// on_exception is the code the caller gets when f throws, so each export passes one of its own
// result codes. Being noexcept, this would end the program if anything still got out.
template <typename F>
std::int32_t guarded(std::int32_t on_exception, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return on_exception;
    }
}

// The library serves one device at a time through its exports: this is that
// device's session, made on first use. Its destruction at exit stops a
// receiver that a program left running.
krm::Session& process_session() {
    // Made inside the function, so a constructor that throws does so within guarded, and the next
    // call tries again. C++ lets only one thread run the initialization.
    static krm::Session session;
    return session;
}

krm::UpdatePasses& passes() {
    return process_session().passes();
}

// MCU_Update_LoadBinFile_W casts its pointers to char16_t, which needs characters of the same
// width.
static_assert(sizeof(KRM4420_WCHAR) == sizeof(char16_t), "16-bit characters");

}  // namespace

extern "C" {

KRM4420_API void KRM4420_CALL MCU_Update_Get_DLL_Version(int32_t* major, int32_t* minor) {
    // Both pointers are needed: if one is null, neither number is written. Only constants are
    // copied, so neither guarded nor the session is involved.
    if (major == nullptr || minor == nullptr) return;
    *major = KRM4420_VERSION_MAJOR;
    *minor = KRM4420_VERSION_MINOR;
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_Connect(void) {
    return guarded(MCU_UPDATE_CONNECT_PORT_FAILED, [] {
        // connect() returns an error or nothing. An error without an export code of its own
        // becomes the general port failure.
        const auto failed = process_session().connect();
        return failed ? failed->export_code.value_or(MCU_UPDATE_CONNECT_PORT_FAILED) : MCU_UPDATE_CONNECTED;
    });
}

KRM4420_API void KRM4420_CALL MCU_Update_Disconnect(void) {
    // There is no result to give back; the zeros only satisfy guarded, and an exception is
    // dropped.
    guarded(0, [] {
        process_session().disconnect();
        return 0;
    });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_LoadBinFile(const char* path, char* id, uint32_t capacity) {
    // The lambda captures by reference, which is fine because guarded runs it before the export
    // returns.
    return guarded(MCU_UPDATE_LOAD_NO_MEMORY, [&] { return process_session().image().load(path, id, capacity); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_LoadBinFile_W(const KRM4420_WCHAR* path, KRM4420_WCHAR* id,
                                                          uint32_t capacity) {
    return guarded(MCU_UPDATE_LOAD_NO_MEMORY, [&] {
        return process_session().image().load_utf16(reinterpret_cast<const char16_t*>(path),
                                                    reinterpret_cast<char16_t*>(id), capacity);
    });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_EnterUpdateModeAndEraseFlash(void) {
    // passes() is called inside the lambda, not before it, because it may be what creates the
    // session.
    return guarded(MCU_UPDATE_ENTER_MODE_QUERY_FAILED, [] { return passes().enter_update_mode_and_erase_flash(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_Start(void) {
    return guarded(MCU_UPDATE_START_NO_APPLICATION, [] { return passes().start_update(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_DoUpdate(void) {
    return guarded(MCU_UPDATE_WRITE_FAILED, [] { return passes().do_update(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_IsUpdateFinish(int32_t* percent) {
    // If the query throws, the answer is that the pass still runs, so a failed poll is not taken
    // for a finished pass.
    return guarded(MCU_UPDATE_PASS_RUNNING, [&] { return passes().is_update_finish(percent); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_Check_Start(void) {
    return guarded(MCU_UPDATE_START_NO_APPLICATION, [] { return passes().start_check(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_DoCheck(void) {
    return guarded(MCU_UPDATE_CHECK_READ_FAILED, [] { return passes().do_check(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_IsCheckFinish(int32_t* percent) {
    // The same fallback as for the update pass.
    return guarded(MCU_UPDATE_PASS_RUNNING, [&] { return passes().is_check_finish(percent); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_Finish(void) {
    return guarded(MCU_UPDATE_FINISH_ID_BLOCK_FAILED, [] { return passes().finish(); });
}

KRM4420_API int32_t KRM4420_CALL MCU_Update_Reboot(void) {
    return guarded(MCU_UPDATE_REBOOT_FAILED, [] { return passes().reboot(); });
}

}  // extern "C"

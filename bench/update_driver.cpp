// krm_bench_update IMAGE: one whole update through the library's exports, in
// the order the utility calls them, against the port named by
// KRM4420_MCU_PORT. The memory benchmark measures this process; it does
// nothing else, so its peak resident size is the library's plus the
// program's own small constant.
#include <cstdint>
#include <cstdio>

#include "KRM4420_MCU_Update.h"

namespace {

bool ok(std::int32_t result, const char* what) {
    if (result == 1) return true;
    std::fprintf(stderr, "krm_bench_update: %s returned %d\n", what, static_cast<int>(result));
    return false;
}

bool pass(std::int32_t (*start)(), std::int32_t (*step)(), std::int32_t (*finished)(std::int32_t*), const char* name) {
    if (!ok(start(), "pass start")) return false;
    std::int32_t percent = 0;
    do {
        if (!ok(step(), name)) return false;
    } while (finished(&percent) == 0);
    return true;
}

bool update(const char* image) {
    if (!ok(MCU_Update_Connect(), "MCU_Update_Connect")) return false;
    char id[11] = {};
    return ok(MCU_Update_LoadBinFile(image, id, sizeof id), "MCU_Update_LoadBinFile") &&
           ok(MCU_Update_EnterUpdateModeAndEraseFlash(), "MCU_Update_EnterUpdateModeAndEraseFlash") &&
           pass(MCU_Update_Start, MCU_Update_DoUpdate, MCU_Update_IsUpdateFinish, "MCU_Update_DoUpdate") &&
           pass(MCU_Update_Check_Start, MCU_Update_DoCheck, MCU_Update_IsCheckFinish, "MCU_Update_DoCheck") &&
           ok(MCU_Update_Finish(), "MCU_Update_Finish") && ok(MCU_Update_Reboot(), "MCU_Update_Reboot");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: krm_bench_update IMAGE  (port from KRM4420_MCU_PORT)\n");
        return 2;
    }
    const bool done = update(argv[1]);
    MCU_Update_Disconnect();
    return done ? 0 : 1;
}

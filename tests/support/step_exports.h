// The update's step exports called by their entry in the export list, for
// tests that walk a table of steps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "KRM4420_MCU_Update.h"
#include "export_list.h"

namespace krm::test {

inline std::int32_t call_step_export(Export e) {
    switch (e) {
        case Export::EnterUpdateModeAndEraseFlash:
            return MCU_Update_EnterUpdateModeAndEraseFlash();
        case Export::Start:
            return MCU_Update_Start();
        case Export::DoUpdate:
            return MCU_Update_DoUpdate();
        case Export::Check_Start:
            return MCU_Update_Check_Start();
        case Export::DoCheck:
            return MCU_Update_DoCheck();
        case Export::Finish:
            return MCU_Update_Finish();
        case Export::Reboot:
            return MCU_Update_Reboot();
        default:
            ADD_FAILURE() << export_name(e) << " is no step of an update";
            return 0;
    }
}

}  // namespace krm::test

// The update's steps over the fourteen exports, as the dialog makes them:
// each call goes to the shared library's export of the same name. Programs
// that use it link KRM4420_MCU_Update at load time.
#pragma once

#include "update_library.h"

namespace krm::utility {

class ExportsSteps final : public UpdateLibrary {
public:
    void get_dll_version(std::int32_t* major, std::int32_t* minor) override;
    std::int32_t connect() override;
    void disconnect() override;
    std::int32_t load_bin_file(const char* path, char* id, std::uint32_t capacity) override;

    std::int32_t enter_update_mode_and_erase_flash() override;
    std::int32_t start() override;
    std::int32_t do_update() override;
    std::int32_t is_update_finish(std::int32_t* percent) override;
    std::int32_t check_start() override;
    std::int32_t do_check() override;
    std::int32_t is_check_finish(std::int32_t* percent) override;
    std::int32_t finish() override;
    std::int32_t reboot() override;
};

}  // namespace krm::utility

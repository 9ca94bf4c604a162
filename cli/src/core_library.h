// The library's core linked into the updater, behind the same interface as
// the exports: the same functions the exports call, plus what the exports
// cannot offer (forgetting late answers before a retry, reading the ID block
// back, the OS error behind a failure).
#pragma once

#include "update_library.h"

namespace krm::cli {

class CoreLibrary final : public utility::UpdateLibrary {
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

    void discard_late_answers() override;
    std::int32_t check_id_block() override;
    utility::FailureFacts failure_facts() override;
};

}  // namespace krm::cli

// One device session behind the sequencer's interface: the same steps the
// exports run, plus what the exports cannot offer (forgetting late answers
// before a retry, reading the ID block back, the OS error behind a failure).
#pragma once

#include <string>

#include "device_library.h"
#include "krm4420/session.h"

namespace krm::cli {

class CoreLibrary final : public DeviceLibrary {
public:
    // port: the port connect() opens; empty for the library's default
    // (KRM4420_MCU_PORT, else COM6).
    CoreLibrary(Session& session, std::string port = {});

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
    FailureFacts failure_facts() override;
    std::int32_t load_image_bytes(const std::vector<std::uint8_t>& bytes, char* id, std::uint32_t capacity) override;
    std::span<const std::uint8_t> image_view() override;
    Session* session() override { return &session_; }
    std::optional<std::uint8_t> finish_status() override { return session_.passes().finish_status(); }

private:
    Session& session_;
    const std::string port_;
};

}  // namespace krm::cli

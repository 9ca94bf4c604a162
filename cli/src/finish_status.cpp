/*
 * Repeats a status request or a reboot until the board answers well or the retries run out, and
 * words an unfinished status for the operator.
 */
#include "finish_status.h"

#include "KRM4420_MCU_Update.h"
#include "protocol.h"

namespace krm::cli {
std::optional<std::uint8_t> ask_finish_status(Session& session, int retries) {
    // retries = 2 allows three requests, attempts 0 to 2; with 0 the board is still asked once.
    for (int attempt = 0;; ++attempt) {
        std::uint8_t status = 0;
        if (session.commands().get_finish_status(&status) == protocol::kCommandOk) return status;
        if (attempt >= retries) return std::nullopt;
        session.discard_late_answers();
    }
}

std::int32_t restart_board(Session& session, int retries) {
    for (int attempt = 0;; ++attempt) {
        const std::int32_t code = session.passes().reboot();
        if (code == MCU_UPDATE_REBOOTED || attempt >= retries) return code;
        // Without this, a late answer to the failed reboot could be taken for the next one's.
        session.discard_late_answers();
    }
}

std::string not_finished_text(std::uint8_t status) {
    return "the board reports finish status " + std::to_string(status) +
           " (1 means finished): its update is not finished and it will not start the application";
}

}  // namespace krm::cli

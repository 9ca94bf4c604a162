// What a board says of itself, and the commands that change nothing on it
// but its mode: the questions, update mode with the key, the restart.
#include <array>
#include <string>

#include "krm4420/session.h"
#include "protocol.h"

namespace krm {

// Only whether GetMode was answered counts; the mode it reports is dropped, so a board in any mode
// passes.
bool Session::probe() {
    std::int32_t mode = 0;
    return commands_.get_mode(&mode) == protocol::kCommandOk;
}

std::optional<std::array<std::string, 5>> Session::info_record() {
    char t1[16] = {}, t2[16] = {}, t3[32] = {}, t4[32] = {}, t5[32] = {};
    if (commands_.get_info_record(t1, sizeof t1, t2, sizeof t2, t3, sizeof t3, t4, sizeof t4, t5, sizeof t5) !=
        protocol::kCommandOk)
        return std::nullopt;
    // Each string is built from a character array and so ends at the first zero byte.
    return std::array<std::string, 5>{t1, t2, t3, t4, t5};
}

// GetMode is the one question that must be answered; its failure ends the call. The record, the
// text and the finish status are optional: an unanswered one leaves its field unset, and the next
// question is still asked.
std::variant<DeviceInfo, Error> Session::info() {
    DeviceInfo info;
    std::int32_t mode = 0;
    if (commands_.get_mode(&mode) != protocol::kCommandOk) return last_transaction_error(Step::Info);
    info.mode = mode;
    info.record = info_record();
    char text[32] = {};
    if (commands_.get_info_text(text, sizeof text) == protocol::kCommandOk) info.text = text;
    std::uint8_t status = 0;
    if (commands_.get_finish_status(&status) == protocol::kCommandOk) info.finish_status = status;
    return info;
}

std::optional<Error> Session::enter_and_unlock() {
    const std::uint64_t before = commands_.last_transaction().number;
    const std::int32_t code = passes_.enter_update_mode_and_unlock();
    if (code == MCU_UPDATE_ENTERED_AND_ERASED) return std::nullopt;
    const TransactionRecord last = commands_.last_transaction();
    // The transaction number shows whether the pass exchanged anything at all. If it was 7 before
    // and is 9 now with a failed result, that transaction is the cause. If it is still 7, the
    // record is an older one and must not be blamed; if the last exchange succeeded, the board
    // answered but did not reach update mode.
    Error error = last.number != before && last.result != protocol::kCommandOk
                      ? last_transaction_error(Step::EnterAndUnlock)
                      : make_error(Step::EnterAndUnlock, Cause::Device,
                                   "the device does not report update mode (GetMode is not 1)");
    error.detail = "entering update mode and unlocking (nothing is erased)";
    return error;
}

// Makes at most retries + 1 requests: with retries 2, attempts 0, 1 and 2 are made and the third
// failure is returned. Late answers are discarded before each repeat, so that one to an earlier
// request is not taken for the new one's.
std::variant<std::uint8_t, Error> Session::ask_finish_status(int retries) {
    for (int attempt = 0;; ++attempt) {
        std::uint8_t status = 0;
        if (commands_.get_finish_status(&status) == protocol::kCommandOk) return status;
        if (attempt >= retries) return last_transaction_error(Step::FinishStatus);
        discard_late_answers();
    }
}

std::optional<Error> Session::restart(int retries) {
    for (int attempt = 0;; ++attempt) {
        const std::int32_t code = passes_.reboot();
        if (code == MCU_UPDATE_REBOOTED) return std::nullopt;
        if (attempt >= retries) {
            Error error = last_transaction_error(Step::Reboot);
            // The pass's own result code goes along with the transaction's error, since the caller
            // sees only the Error.
            error.export_code = code;
            return error;
        }
        discard_late_answers();
    }
}

}  // namespace krm

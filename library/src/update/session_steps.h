// The steps of an update over one session: the exports' calls as the
// session's passes make them, each failure turned into an Error where the
// command layer's record says what happened (a time-out, a refusal with its
// status byte, the port's own error, a block that differs and where), plus
// what the exports cannot do: forgetting late answers before a retry,
// reading the ID block back, and a finish that counts only when the board
// reports its update finished.
#pragma once

#include <cstdint>
#include <optional>

#include "krm4420/sequencer.h"
#include "krm4420/session.h"

namespace krm {

class SessionSteps final : public UpdateSteps {
public:
    // What finish() returns when MCU_Update_Finish succeeded but the board
    // reported a finish status other than 1. The export never returns 0, so
    // the code cannot be mistaken for one of its own.
    static constexpr std::int32_t kFinishedButNotFinished = 0;

    explicit SessionSteps(Session& session) : session_(session) {}

    std::int32_t enter_update_mode_and_erase_flash() override;
    std::int32_t start() override;
    std::int32_t do_update() override;
    std::int32_t is_update_finish(std::int32_t* percent) override;
    std::int32_t check_start() override;
    std::int32_t do_check() override;
    std::int32_t is_check_finish(std::int32_t* percent) override;
    // MCU_Update_Finish, and then the finish status it read must be 1: a
    // board that reports anything else has not finished and would not start
    // the application, so a retry finishes again.
    std::int32_t finish() override;
    std::int32_t reboot() override;

    void discard_late_answers() override;
    std::int32_t check_id_block() override;
    std::optional<Error> last_error() override { return last_error_; }

    // The status byte this run's last finish read; empty before one did.
    std::optional<std::uint8_t> finish_status() const { return finish_status_; }

private:
    // Makes the call; a result other than 1 leaves the Error of `step`.
    template <typename Call>
    std::int32_t run(Step step, Call call);
    // The failure's block, address and what was being done.
    void locate(Error& error) const;

    Session& session_;
    std::optional<Error> last_error_;
    std::optional<std::uint8_t> finish_status_;
};

}  // namespace krm

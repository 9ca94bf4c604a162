/*
 * Runs an update as a state machine: start() sets the first state, and each step() does one stage
 * or one block and then returns, so the caller can handle other events in between. The path is
 * erase, start, one step per block, an optional verify pass, then finish and reboot. A failed call
 * that may be retried leaves the state as it is, so the next step() makes the same call again.
 * Once the retries run out, fail() reports the end of the run and returns to Idle.
 */
#include "update_sequencer.h"

#include "utility_texts.h"

namespace krm::utility {

namespace {
constexpr std::int32_t kSuccess = 1;
}  // namespace

// A negative retry count becomes 0, which means a single attempt per call.
UpdateSequencer::UpdateSequencer(UpdateLibrary& library, SequencerView& view, int retries)
    : library_(library), view_(view), retries_(retries < 0 ? 0 : retries) {}

// Makes no library call: the erase itself waits for the first step(). Clearing the counter and
// both flags keeps an earlier run from using up retries or skipping the finish call.
void UpdateSequencer::start() {
    state_ = SequencerState::EnterAndErase;
    retries_used_ = 0;
    finish_done_ = false;
    id_block_checked_ = false;
    view_.show_progress(ProgressBar::Erase, 10);
    view_.show_progress(ProgressBar::Update, 0);
    view_.show_progress(ProgressBar::Check, 0);
}

// Drops the run without telling the view or the library. A step() that still arrives afterwards
// finds Idle and returns NothingToDo.
void UpdateSequencer::abandon() {
    state_ = SequencerState::Idle;
    retries_used_ = 0;
    finish_done_ = false;
    id_block_checked_ = false;
}

StepResult UpdateSequencer::step() {
    switch (state_) {
        case SequencerState::Idle:
            return StepResult::NothingToDo;
        case SequencerState::EnterAndErase:
            return enter_and_erase();
        case SequencerState::StartUpdate:
            return start_update();
        case SequencerState::Updating:
            return updating();
        case SequencerState::StartCheck:
            return start_check();
        case SequencerState::Checking:
            return checking();
        case SequencerState::Finishing:
            return finishing();
    }
    return StepResult::NothingToDo;
}

StepResult UpdateSequencer::enter_and_erase() {
    view_.show_progress(ProgressBar::Erase, 30);
    const std::int32_t code = library_.enter_update_mode_and_erase_flash();
    if (code != kSuccess) {
        if (retry(Export::EnterUpdateModeAndEraseFlash, code)) return StepResult::Continue;
        return fail(Export::EnterUpdateModeAndEraseFlash, code, text::kEnterAndEraseFailed);
    }
    // The count covers failures in a row, so a success gives the next call its full allowance.
    retries_used_ = 0;
    view_.show_progress(ProgressBar::Erase, 60);
    return advance_to(SequencerState::StartUpdate);
}

// The erase bar also covers this stage, going from 80 to 100. A failure here ends the run at once,
// with no retry.
StepResult UpdateSequencer::start_update() {
    view_.show_progress(ProgressBar::Erase, 80);
    const std::int32_t code = library_.start();
    if (code != kSuccess) return fail(Export::Start, code, text::kStartUpdateFailed);
    view_.show_progress(ProgressBar::Erase, 100);
    return advance_to(SequencerState::Updating);
}

StepResult UpdateSequencer::updating() {
    const std::int32_t code = library_.do_update();
    if (code != kSuccess) {
        if (retry(Export::DoUpdate, code)) return StepResult::Continue;
        return fail(Export::DoUpdate, code, text::kUpdateFailed);
    }
    retries_used_ = 0;
    // The library may leave the value alone; then the display shows 0.
    std::int32_t percent = 0;
    SequencerState next = SequencerState::Updating;
    // Any result other than 1 means blocks remain, so the state stays Updating and the next step
    // writes another one.
    if (library_.is_update_finish(&percent) == kSuccess) {
        // Read only now, so that ticking the option during the programming
        // pass still brings the verify pass.
        next = view_.is_check_option_ticked() ? SequencerState::StartCheck : SequencerState::Finishing;
    }
    view_.show_progress(ProgressBar::Update, percent);
    return advance_to(next);
}

StepResult UpdateSequencer::start_check() {
    const std::int32_t code = library_.check_start();
    if (code != kSuccess) return fail(Export::Check_Start, code, text::kCheckFailed);
    return advance_to(SequencerState::Checking);
}

StepResult UpdateSequencer::checking() {
    const std::int32_t code = library_.do_check();
    if (code != kSuccess) {
        if (retry(Export::DoCheck, code)) return StepResult::Continue;
        return fail(Export::DoCheck, code, text::kCheckFailed);
    }
    retries_used_ = 0;
    std::int32_t percent = 0;
    const SequencerState next =
        library_.is_check_finish(&percent) == kSuccess ? SequencerState::Finishing : SequencerState::Checking;
    view_.show_progress(ProgressBar::Check, percent);
    return advance_to(next);
}

StepResult UpdateSequencer::finishing() {
    // The two flags let a retry resume where it stopped. If finish succeeds and reboot fails once,
    // the next step skips finish and any ID check already passed, and calls only reboot.
    if (!finish_done_) {
        const std::int32_t finish_code = library_.finish();
        if (finish_code != kSuccess) {
            if (retry(Export::Finish, finish_code)) return StepResult::Continue;
            return fail(Export::Finish, finish_code, text::kFinishFailed);
        }
        finish_done_ = true;
        retries_used_ = 0;
    }
    // Runs before the reboot, and only when check_id_block_ is set. This check has no Export
    // value, so its failures are passed on as nullopt.
    if (check_id_block_ && !id_block_checked_) {
        const std::int32_t id_code = library_.check_id_block();
        if (id_code != kSuccess) {
            if (retry(std::nullopt, id_code)) return StepResult::Continue;
            return fail(std::nullopt, id_code, text::kCheckFailed);
        }
        id_block_checked_ = true;
        retries_used_ = 0;
    }
    const std::int32_t reboot_code = library_.reboot();
    if (reboot_code != kSuccess) {
        if (retry(Export::Reboot, reboot_code)) return StepResult::Continue;
        return fail(Export::Reboot, reboot_code, text::kRebootFailed);
    }
    finish_done_ = false;
    id_block_checked_ = false;

    RunEnd end;
    end.succeeded = true;
    end.step = SequencerState::Finishing;
    end.message = text::kUpdateFinished;
    // Shown while the state is still Finishing, for the same reason as in fail().
    view_.show_run_end(end);
    state_ = SequencerState::Idle;
    return StepResult::RunEnded;
}

StepResult UpdateSequencer::advance_to(SequencerState next) {
    state_ = next;
    return StepResult::Continue;
}

// The state goes back to Idle only after the operator has seen the message,
// so nothing can start a new run while it is shown.
StepResult UpdateSequencer::fail(std::optional<Export> call, std::int32_t code, std::string_view message) {
    RunEnd end;
    // Copied before the reset below, so the report names the stage that failed rather than Idle.
    end.step = state_;
    end.failed_call = call;
    end.id_block_check_failed = !call;
    end.code = code;
    end.message = message;
    view_.show_run_end(end);
    state_ = SequencerState::Idle;
    retries_used_ = 0;
    finish_done_ = false;
    id_block_checked_ = false;
    return StepResult::RunEnded;
}

// A failed block call leaves the library's cursor on that block, so trying
// again at the next step resends the same block. The other calls that talk
// to the device can simply be made again.
bool UpdateSequencer::retry(std::optional<Export> call, std::int32_t code) {
    // With retries_ at 2, the first and second failures return true and the third returns false,
    // so a call is made at most three times in a row.
    if (retries_used_ >= retries_) return false;
    ++retries_used_;
    view_.show_retry(call, code, retries_used_, retries_);
    // Done before the next attempt, so that a late reply to the failed one is not taken as the
    // answer to the new one.
    library_.discard_late_answers();
    return true;
}

}  // namespace krm::utility

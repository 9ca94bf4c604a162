#include "krm4420/sequencer.h"

namespace krm {

namespace {
constexpr std::int32_t kSuccess = 1;
}  // namespace

UpdateSequencer::UpdateSequencer(UpdateSteps& steps, SequencerView& view, int retries)
    : steps_(steps), view_(view), retries_(retries < 0 ? 0 : retries) {}

void UpdateSequencer::start() {
    reset_run();
    state_ = SequencerState::EnterAndErase;
    view_.show_progress(ProgressBar::Erase, 10);
    view_.show_progress(ProgressBar::Update, 0);
    view_.show_progress(ProgressBar::Check, 0);
}

void UpdateSequencer::abandon() {
    end_part(false);
    reset_run();
    state_ = SequencerState::Idle;
}

void UpdateSequencer::reset_run() {
    retries_used_ = 0;
    finish_done_ = false;
    id_block_checked_ = false;
    part_ = Step::None;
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

// A part begins at its first call and ends when a call of another part comes
// (or the run ends): a retried call stays within its part.
void UpdateSequencer::enter_part(Step part) {
    if (part_ == part) return;
    end_part(true);
    part_ = part;
    view_.step_begins(part);
}

void UpdateSequencer::end_part(bool succeeded) {
    if (part_ == Step::None) return;
    const Step ended = part_;
    part_ = Step::None;
    view_.step_ends(ended, succeeded);
}

StepResult UpdateSequencer::enter_and_erase() {
    view_.show_progress(ProgressBar::Erase, 30);
    enter_part(Step::EnterAndErase);
    const std::int32_t code = steps_.enter_update_mode_and_erase_flash();
    if (code != kSuccess) {
        if (retry(Step::EnterAndErase, code)) return StepResult::Continue;
        return fail(Step::EnterAndErase, code);
    }
    retries_used_ = 0;
    // Ended before the bar moves on: the display tells the erase's time with it.
    end_part(true);
    view_.show_progress(ProgressBar::Erase, 60);
    return advance_to(SequencerState::StartUpdate);
}

StepResult UpdateSequencer::start_update() {
    view_.show_progress(ProgressBar::Erase, 80);
    enter_part(Step::Program);
    const std::int32_t code = steps_.start();
    if (code != kSuccess) return fail(Step::Start, code);
    view_.show_progress(ProgressBar::Erase, 100);
    return advance_to(SequencerState::Updating);
}

StepResult UpdateSequencer::updating() {
    enter_part(Step::Program);
    const std::int32_t code = steps_.do_update();
    if (code != kSuccess) {
        if (retry(Step::Program, code)) return StepResult::Continue;
        return fail(Step::Program, code);
    }
    retries_used_ = 0;
    // The steps may leave the value alone; then the display shows 0.
    std::int32_t percent = 0;
    SequencerState next = SequencerState::Updating;
    if (steps_.is_update_finish(&percent) == kSuccess) {
        // Read only now, so that ticking the option during the programming
        // pass still brings the verify pass.
        next = view_.is_check_option_ticked() ? SequencerState::StartCheck : SequencerState::Finishing;
    }
    view_.show_progress(ProgressBar::Update, percent);
    if (next != SequencerState::Updating) end_part(true);
    return advance_to(next);
}

StepResult UpdateSequencer::start_check() {
    enter_part(Step::Verify);
    const std::int32_t code = steps_.check_start();
    if (code != kSuccess) return fail(Step::CheckStart, code);
    return advance_to(SequencerState::Checking);
}

StepResult UpdateSequencer::checking() {
    enter_part(Step::Verify);
    const std::int32_t code = steps_.do_check();
    if (code != kSuccess) {
        if (retry(Step::Verify, code)) return StepResult::Continue;
        return fail(Step::Verify, code);
    }
    retries_used_ = 0;
    std::int32_t percent = 0;
    const SequencerState next =
        steps_.is_check_finish(&percent) == kSuccess ? SequencerState::Finishing : SequencerState::Checking;
    view_.show_progress(ProgressBar::Check, percent);
    if (next == SequencerState::Finishing) end_part(true);
    return advance_to(next);
}

StepResult UpdateSequencer::finishing() {
    if (!finish_done_) {
        enter_part(Step::Finish);
        const std::int32_t finish_code = steps_.finish();
        if (finish_code != kSuccess) {
            if (retry(Step::Finish, finish_code)) return StepResult::Continue;
            return fail(Step::Finish, finish_code);
        }
        finish_done_ = true;
        retries_used_ = 0;
    }
    if (check_id_block_ && !id_block_checked_) {
        enter_part(Step::VerifyId);
        const std::int32_t id_code = steps_.check_id_block();
        if (id_code != kSuccess) {
            if (retry(Step::VerifyId, id_code)) return StepResult::Continue;
            return fail(Step::VerifyId, id_code);
        }
        id_block_checked_ = true;
        retries_used_ = 0;
    }
    enter_part(Step::Reboot);
    const std::int32_t reboot_code = steps_.reboot();
    if (reboot_code != kSuccess) {
        if (retry(Step::Reboot, reboot_code)) return StepResult::Continue;
        return fail(Step::Reboot, reboot_code);
    }
    end_part(true);
    reset_run();

    RunEnd end;
    end.succeeded = true;
    end.state = SequencerState::Finishing;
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
StepResult UpdateSequencer::fail(Step step, std::int32_t code) {
    RunEnd end;
    end.state = state_;
    end.step = step;
    end.failed_call = step_info(step).call;
    end.code = code;
    end.error = steps_.last_error();
    end_part(false);
    view_.show_run_end(end);
    state_ = SequencerState::Idle;
    reset_run();
    return StepResult::RunEnded;
}

// A failed block call leaves the cursor on that block, so trying again at
// the next step resends the same block. The other calls that talk to the
// device can simply be made again.
bool UpdateSequencer::retry(Step step, std::int32_t code) {
    if (retries_used_ >= retries_) return false;
    ++retries_used_;
    const std::optional<Error> error = steps_.last_error();
    view_.show_retry(step, code, retries_used_, retries_, error ? &*error : nullptr);
    steps_.discard_late_answers();
    return true;
}

}  // namespace krm

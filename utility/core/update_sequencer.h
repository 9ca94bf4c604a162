// The update sequencer: one firmware update as a state machine that makes one
// library call (or one call and one progress query) per step, so that the
// caller can keep its window or terminal alive between steps. The dialog runs
// one step per timer event; the command-line updater runs them in a loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "export_list.h"
#include "update_library.h"

namespace krm::utility {

using krm::Export;

// The value is what the next step does; the numbers are part of the
// program's behaviour (0 at start, 1 after the Update click, ...).
enum class SequencerState : std::int32_t {
    Idle = 0,           // no run under way
    EnterAndErase = 1,  // enters update mode and erases the flash
    StartUpdate = 2,    // starts the programming pass
    Updating = 3,       // programs one block and asks for the pass's progress
    StartCheck = 4,     // starts the verify pass
    Checking = 5,       // verifies one block and asks for the pass's progress
    Finishing = 6,      // finishes the update and reboots the device
};

enum class ProgressBar { Erase, Update, Check };

// How a run ended: with the final message of the Finishing step, or with the
// failure of one call.
struct RunEnd {
    bool succeeded = false;
    SequencerState step = SequencerState::Idle;  // the state whose step ended the run
    // The export that failed; empty when the run succeeded, or when it was
    // the ID block read-back (UpdateLibrary::check_id_block) that failed.
    std::optional<Export> failed_call;
    bool id_block_check_failed = false;
    std::int32_t code = 1;     // the failed call's result; 1 when succeeded
    std::string_view message;  // the text the operator is shown
};

class SequencerView {
public:
    virtual ~SequencerView() = default;

    // Moves a bar to the percent and shows it as "<percent>%" beside it.
    virtual void show_progress(ProgressBar bar, std::int32_t percent) = 0;
    // Read once, when the programming pass reports that it has finished.
    virtual bool is_check_option_ticked() = 0;
    // Tells the operator how the run ended; returns once they have seen it.
    virtual void show_run_end(const RunEnd& end) = 0;
    // A call that talks to the device failed and will be made again at the
    // next step (attempt counts from 1 up to the retry limit). call is empty
    // for the ID block read-back, which is not an export.
    virtual void show_retry(std::optional<Export> /*call*/, std::int32_t /*code*/, int /*attempt*/, int /*limit*/) {}
};

enum class StepResult {
    NothingToDo,  // the sequencer was idle
    Continue,     // another step follows
    RunEnded,     // the run ended (the view has been told how) and the state is Idle again
};

class UpdateSequencer {
public:
    // retries: how many more times a failed call that talks to the device
    // (enter and erase, a block of either pass, finish, reboot) is made again
    // before the run fails. 0, the dialog's setting, fails at once. A failed
    // block is sent again where it failed, since the library's cursors stay
    // on it; a failed reboot is retried without finishing again. Before each
    // retry the library discards late answers, so an answer to the failed
    // request cannot be taken for the retry's.
    UpdateSequencer(UpdateLibrary& library, SequencerView& view, int retries = 0);

    // Begins a run at EnterAndErase with the display reset to 10, 0 and 0.
    // Calls nothing in the library.
    void start();
    // Performs the step of the current state.
    StepResult step();
    // Drops a run without any call or message (the window went away).
    void abandon();

    SequencerState state() const { return state_; }
    int retries() const { return retries_; }
    void set_retries(int retries) { retries_ = retries < 0 ? 0 : retries; }
    // With this on, the Finishing step reads the ID block back between
    // finish and reboot (UpdateLibrary::check_id_block): Finish writes it
    // after the verify pass, which therefore never sees it. A mismatch
    // fails the run with the check message.
    void set_check_id_block(bool check) { check_id_block_ = check; }

private:
    StepResult enter_and_erase();
    StepResult start_update();
    StepResult updating();
    StepResult start_check();
    StepResult checking();
    StepResult finishing();

    StepResult advance_to(SequencerState next);
    StepResult fail(std::optional<Export> call, std::int32_t code, std::string_view message);
    bool retry(std::optional<Export> call, std::int32_t code);

    UpdateLibrary& library_;
    SequencerView& view_;
    int retries_;
    int retries_used_ = 0;
    bool check_id_block_ = false;
    bool finish_done_ = false;       // within Finishing: finish() has succeeded
    bool id_block_checked_ = false;  // within Finishing: only the reboot is left
    SequencerState state_ = SequencerState::Idle;
};

}  // namespace krm::utility

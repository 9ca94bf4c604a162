// The update sequencer: one firmware update as a state machine that makes one
// call (or one call and one progress query) per step, so that the caller can
// keep its window or terminal alive between steps. The dialog runs one step
// per timer event over the fourteen exports; an UpdateJob runs them in a
// loop over a session. Both go through UpdateSteps, so the order of the
// calls is this one machine's, whoever drives it.
#pragma once

#include <cstdint>
#include <optional>

#include "export_list.h"
#include "krm4420/error.h"
#include "krm4420/step.h"

namespace krm {

// The steps of an update as the sequencer makes them. Each call mirrors the
// export of the same name (without the MCU_Update_ prefix) and returns its
// result code; 1 is success. Two implementations: a session's
// (SessionSteps), which knows the Error behind a failure, and the fourteen
// exports' (the dialog's), which know only the code.
class UpdateSteps {
public:
    virtual ~UpdateSteps() = default;

    virtual std::int32_t enter_update_mode_and_erase_flash() = 0;
    virtual std::int32_t start() = 0;
    virtual std::int32_t do_update() = 0;
    virtual std::int32_t is_update_finish(std::int32_t* percent) = 0;
    virtual std::int32_t check_start() = 0;
    virtual std::int32_t do_check() = 0;
    virtual std::int32_t is_check_finish(std::int32_t* percent) = 0;
    virtual std::int32_t finish() = 0;
    virtual std::int32_t reboot() = 0;

    // Beyond the exports: what steps over a session can also do. The
    // exports' steps offer none of these.

    // Before a failed call is made again: lets the line fall quiet and
    // forgets every answer that came meanwhile, so that a late answer to the
    // failed request cannot complete the next one.
    virtual void discard_late_answers() {}
    // Between finish() and reboot(): reads the ID block back and compares it
    // with the image's. 1 equal, -23 differs, -25 unreadable, -21 no image;
    // -1 where the steps offer no such check.
    virtual std::int32_t check_id_block() { return -1; }
    // After a call that did not return 1: what went wrong, where the steps
    // know more than the code.
    virtual std::optional<Error> last_error() { return std::nullopt; }
};

// The value is what the next step does; the numbers are part of the
// dialog's behaviour (0 at start, 1 after the Update click, ...).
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

// How a run ended: after the reboot, or with the failure of one call.
struct RunEnd {
    bool succeeded = false;
    SequencerState state = SequencerState::Idle;  // the state whose step ended the run
    // The step that failed (EnterAndErase, Start, Program, CheckStart,
    // Verify, Finish, VerifyId, Reboot); None when the run succeeded.
    Step step = Step::None;
    std::optional<Export> failed_call;  // the export of that step; empty for VerifyId
    std::int32_t code = 1;              // the failed call's result; 1 when succeeded
    std::optional<Error> error;         // what the steps knew of the failure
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
    // next step (attempt counts from 1 up to the retry limit); error is what
    // the steps knew of the failure, or null.
    virtual void show_retry(Step /*step*/, std::int32_t /*code*/, int /*attempt*/, int /*limit*/,
                            const Error* /*error*/) {}
    // The parts of a run as they begin and end (EnterAndErase, Program,
    // Verify, Finish, VerifyId, Reboot), for displays that show more than
    // the bars. Program takes in the pass's start, Verify the check's.
    virtual void step_begins(Step /*step*/) {}
    virtual void step_ends(Step /*step*/, bool /*succeeded*/) {}
};

enum class StepResult {
    NothingToDo,  // the sequencer was idle
    Continue,     // another step follows
    RunEnded,     // the run ended (the view has been told how) and the state is Idle again
};

class UpdateSequencer {
public:
    // retries: how many more times a failed call that talks to the device
    // (enter and erase, a block of either pass, finish, the ID block's
    // read-back, reboot) is made again before the run fails. 0, the
    // dialog's setting, fails at once. A failed block is sent again where it
    // failed, since the cursors stay on it; a failed reboot is retried
    // without finishing again. Before each retry the steps discard late
    // answers, so an answer to the failed request cannot be taken for the
    // retry's.
    UpdateSequencer(UpdateSteps& steps, SequencerView& view, int retries = 0);

    // Begins a run at EnterAndErase with the display reset to 10, 0 and 0.
    // Calls nothing.
    void start();
    // Performs the step of the current state.
    StepResult step();
    // Drops a run without any call or message (the window went away, the
    // run was cancelled); the part under way ends unsucceeded.
    void abandon();

    SequencerState state() const { return state_; }
    // The part of the run under way (a step that is being retried included),
    // or None between two parts: the state's next step then comes.
    Step part() const { return part_; }
    int retries() const { return retries_; }
    void set_retries(int retries) { retries_ = retries < 0 ? 0 : retries; }
    // With this on, the Finishing step reads the ID block back between
    // finish and reboot (UpdateSteps::check_id_block): Finish writes it
    // after the verify pass, which therefore never sees it. A mismatch
    // fails the run in Step::VerifyId.
    void set_check_id_block(bool check) { check_id_block_ = check; }

private:
    StepResult enter_and_erase();
    StepResult start_update();
    StepResult updating();
    StepResult start_check();
    StepResult checking();
    StepResult finishing();

    StepResult advance_to(SequencerState next);
    StepResult fail(Step step, std::int32_t code);
    bool retry(Step step, std::int32_t code);
    void enter_part(Step part);
    void end_part(bool succeeded);
    void reset_run();

    UpdateSteps& steps_;
    SequencerView& view_;
    int retries_;
    int retries_used_ = 0;
    bool check_id_block_ = false;
    bool finish_done_ = false;       // within Finishing: finish() has succeeded
    bool id_block_checked_ = false;  // within Finishing: only the reboot is left
    Step part_ = Step::None;         // the part of the run under way, as step_begins told it
    SequencerState state_ = SequencerState::Idle;
};

}  // namespace krm

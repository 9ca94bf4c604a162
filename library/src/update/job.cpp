/*
 * Carries out one update of a board and reports how it went and in what state the board was left.
 * A run first refuses an unusable session, then may ask for the device info and read the board for
 * a backup or a comparison, and after that drives the sequencer one step at a time until it stops
 * or a cancel is seen. Its exits all go through end(), which puts the outcome, retries and times
 * into the shared result_. The functions ahead of the class choose the sentence about the board's
 * state.
 */
#include "job_events.h"
#include "job_run.h"
#include "krm4420/sequencer.h"
#include "krm4420/session.h"
#include "krm4420/update.h"
#include "protocol.h"
#include "read_before.h"
#include "session_steps.h"

namespace krm {
namespace {

constexpr char kNothingErased[] = "nothing was erased: the board keeps its firmware";
constexpr char kLeftErased[] =
    "the device is left in update mode with its flash erased or partly written: run the update again";
constexpr char kWrittenNotFinished[] =
    "the application area is written but the update is not finished; run the update again";

// Where a run stopped on request leaves the board, by the part it was in:
// once the finish is through, the board holds the whole image and starts it
// after a power cycle; nothing is erased or partly written any more.
std::string left_after_cancel(Step part, bool erase_tried) {
    // Parts not listed, Program and Verify among them, fall to the default and count as erased.
    // The erase part alone needs erase_tried, because a stop there can come before or after the
    // first attempt.
    switch (part) {
        case Step::EnterAndErase:
            return erase_tried ? kLeftErased : kNothingErased;
        case Step::Finish:
            return kWrittenNotFinished;
        case Step::VerifyId:
            return "the update is finished, but its ID block was not confirmed and the board was not restarted: "
                   "check it with verify, or run the update again";
        case Step::Reboot:
            return "the image is written, the update finished and its ID block checked, but the board was not "
                   "restarted: power-cycle it to start the new firmware";
        default:
            return kLeftErased;
    }
}

// Where a failed step leaves the board; empty where its Error says it all.
std::string left_after(Step step) {
    // Steps not listed, such as ReadBefore, take the default, which promises untouched firmware,
    // so a new step that runs after the erase needs its own case here.
    switch (step) {
        case Step::Start:
        case Step::Program:
        case Step::CheckStart:
        case Step::Verify:
            return "the device stays in update mode; running the update again starts it over";
        case Step::Finish:
            return kWrittenNotFinished;
        case Step::Reboot:
            return "the device is updated but did not acknowledge the restart: power-cycle it to start the new "
                   "firmware";
        case Step::EnterAndErase:
        case Step::VerifyId:
            return {};
        default:
            return kNothingErased;
    }
}

// The part of a run that the sequencer's state does next.
Step part_of(SequencerState state) {
    // Consulted when no step is under way, so it names the part still to come: StartCheck gives
    // Verify, for example.
    switch (state) {
        case SequencerState::StartUpdate:
        case SequencerState::Updating:
            return Step::Program;
        case SequencerState::StartCheck:
        case SequencerState::Checking:
            return Step::Verify;
        case SequencerState::Finishing:
            return Step::Finish;
        default:
            return Step::EnterAndErase;
    }
}

// Good for a single call of run(): the result, the retry count and the start time are set up at
// construction and not reset.
class Run : private JobRun<UpdateOptions, UpdateResult> {
public:
    // application_bytes() is static because it is called before the base class is constructed.
    Run(Session& session, const UpdateOptions& options, UpdateObserver* observer, const CancelToken* cancel)
        : JobRun(session, options, cancel, observer, options.verify, application_bytes(session)) {}

    UpdateResult run() {
        if (auto refused = not_ready()) return fail(*refused, kNothingErased);
        // An answer other than DeviceInfo does not stop the run: result_.device stays empty, and
        // the serial passed to the read below is then empty too.
        if (options_.ask_device_info) {
            const auto info = session_.info();
            if (const auto* device = std::get_if<DeviceInfo>(&info)) result_.device = *device;
        }
        if (options_.backup || options_.skip_if_same) {
            const std::string serial = result_.device ? result_.device->serial() : std::string();
            // This comes before the erase, so a failed read or backup ends the job with the old
            // firmware still in place.
            BoardBefore before = read_board_before(session_, options_, serial, events_, cancel_);
            result_.backup_file = before.backup_file;
            if (before.error) return fail(*before.error, kNothingErased);
            if (before.same) return restart_up_to_date();
        }
        return update();
    }

private:
    static std::uint64_t application_bytes(const Session& session) {
        const std::uint32_t size = session.image().size();
        // The subtraction is unsigned: without the test, an image smaller than the loader area
        // would wrap round to a huge count instead of giving 0.
        return size > protocol::kLoaderAreaSize ? size - protocol::kLoaderAreaSize : 0;
    }

    std::optional<Error> not_ready() const {
        if (auto refused = not_connected()) return refused;
        if (session_.image().data() == nullptr)
            return make_error(Step::Load, Cause::Usage, "the session holds no image");
        return std::nullopt;
    }

    // --skip-if-same found the image there: the board only restarts into it.
    UpdateResult restart_up_to_date() {
        // The sequencer takes no part on this path, so the step is begun and ended by hand to
        // reach the observer and the times.
        events_.begin(Step::Reboot);
        auto failed = session_.restart(options_.retries);
        events_.end(Step::Reboot, !failed);
        if (failed)
            return fail(*failed,
                        "the board holds this image and reports it finished, but did not acknowledge the restart: "
                        "power-cycle the board to start its firmware");
        return end(Outcome::UpToDate);
    }

    UpdateResult update() {
        UpdatePasses& passes = session_.passes();
        // The passes belong to the session and outlast this run, so the setting is switched off
        // again after the loop.
        passes.set_skip_blank_blocks(options_.skip_blank);
        // The result gets the difference of two readings: a counter going from 12 to 20 means 8
        // blocks skipped in this run.
        const std::uint32_t skipped_before = passes.blocks_skipped();
        SessionSteps steps(session_);
        UpdateSequencer sequencer(steps, events_, options_.retries);
        sequencer.set_check_id_block(options_.verify);
        sequencer.start();
        std::optional<Error> cancelled;
        for (;;) {
            // The request is looked at between steps, also ahead of the first, so a step already
            // running returns first. The error is built before abandon() because it describes the
            // state and part the sequencer was in.
            if (cancel_requested(cancel_)) {
                cancelled = cancellation(sequencer.state(), sequencer.part());
                sequencer.abandon();
                break;
            }
            if (sequencer.step() != StepResult::Continue) break;
        }
        passes.set_skip_blank_blocks(false);
        result_.blocks_skipped = passes.blocks_skipped() - skipped_before;
        result_.finish_status = steps.finish_status();
        if (result_.device) result_.device->finish_status = steps.finish_status();
        if (cancelled) {
            // Stopped before the first attempt at the erase: the board was not touched.
            const bool erase_tried = events_.retries_used() > 0;
            result_.where_left = left_after_cancel(cancelled->step, erase_tried);
            result_.error = cancelled;
            return end(Outcome::Cancelled);
        }
        const RunEnd& ended = events_.run_end();
        if (ended.succeeded) return end(Outcome::Passed);
        // A run end without an Error still gets one, so a failed result carries a reason. The run
        // end's code is added where the step has a call and the error has no code yet.
        Error error = ended.error ? *ended.error : make_error(ended.step, Cause::Internal, "the step failed");
        if (!error.export_code && step_info(ended.step).call) error.export_code = ended.code;
        return fail(error, left_after(ended.step));
    }

    Error cancellation(SequencerState state, Step under_way) const {
        // A step being retried is the part; between two parts, the next.
        const Step part = under_way != Step::None ? under_way : part_of(state);
        Error error = make_error(part, Cause::Cancelled, "stopped on request before the next step");
        const bool pass = part == Step::Program || part == Step::Verify;
        if (pass) {
            const auto at =
                part == Step::Program ? session_.passes().program_position() : session_.passes().verify_position();
            // done counts bytes while blocks count from 1: with three whole blocks done, the stop
            // is at block 4, and the address is the application's start plus those three blocks.
            error.block = at.done / protocol::kBlockSize + 1;
            error.address = protocol::kApplicationAddress + at.done;
        }
        return error;
    }

    UpdateResult fail(Error error, std::string where_left) {
        result_.where_left = std::move(where_left);
        result_.error = std::move(error);
        // The read before the erase also takes the cancel token, so an error arriving here may be
        // a cancellation; its cause decides the outcome.
        return end(result_.error->cause == Cause::Cancelled ? Outcome::Cancelled : Outcome::Failed);
    }

    // Comes last in a run, since the retries, step times and duration are taken as they stand now.
    UpdateResult end(Outcome outcome) {
        result_.outcome = outcome;
        result_.retries_used = events_.retries_used();
        return stamped();
    }
};

}  // namespace

UpdateJob::UpdateJob(Session& session, UpdateOptions options, UpdateObserver* observer, const CancelToken* cancel)
    : session_(session), options_(std::move(options)), observer_(observer), cancel_(cancel) {}

UpdateResult UpdateJob::run() {
    // Run keeps references to the session and options_, which last through this call; the result
    // is returned by value, so it outlives the temporary.
    return Run(session_, options_, observer_, cancel_).run();
}

}  // namespace krm

/*
 * Carries a board update from the image file to an exit code. prepare_image loads the image into
 * the library and refuses a wrong one before the port is opened; update_board then connects, reads
 * the board first if a backup or comparison is wanted, and steps the sequencer until it ends or is
 * interrupted. ObservedLibrary stands between sequencer and library, timing calls and counting
 * blocks, and the wording of retries and failures draws on those facts. Both functions need the
 * same library object, since it holds the loaded image. run_update joins them for the terminal.
 */
#include "updater.h"

#include <cctype>
#include <filesystem>
#include <string_view>
#include <vector>

#include "KRM4420_MCU_Update.h"
#include "device_secrets.h"
#include "device_text.h"
#include "finish_status.h"
#include "format.h"
#include "image_input.h"
#include "krm4420/files.h"
#include "main_dialog_core.h"
#include "port_names.h"
#include "protocol.h"
#include "result_text.h"
#include "sha256.h"
#include "update_sequencer.h"
#include "utility_texts.h"

namespace krm::cli {
namespace {

using utility::SequencerState;
using utility::StepResult;

// The code the wrapped calls are compared with; whatever else they return is treated as a failure.
constexpr std::int32_t kSuccess = 1;
constexpr std::uint32_t kIdCapacity = utility::MainDialogCore::kIdCapacity;
constexpr std::uint64_t kLoaderAreaSize = protocol::kLoaderAreaSize;
constexpr std::uint32_t kAppBase = protocol::kApplicationAddress;
constexpr std::uint32_t kBlockSize = protocol::kBlockSize;
// A command that was not answered comes back after the library's 2000 ms
// wait; anything close to that was silence, not a refusal.
constexpr double kSilenceSeconds = 1.9;
// What finish() returns to the sequencer when the library's finish succeeded
// but the board reported a finish status other than 1. MCU_Update_Finish
// itself never returns 0, so the code cannot be mistaken for one of its own.
constexpr std::int32_t kFinishedButNotFinished = 0;

// Two hex strings that spell the same number, whatever the letters' case.
bool same_hex(const std::string& a, const std::string& b) {
    // The loop below indexes both strings by the length of a, so unequal lengths must be turned
    // away first.
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for a negative char.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Stops at the first NUL or at the capacity, so an ID that fills its buffer without a terminator
// is not read past the end. Unprintable bytes become '?', which keeps control codes out of the
// terminal.
std::string printable_id(const char* id) {
    std::string text;
    for (std::uint32_t i = 0; i < kIdCapacity && id[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        text += std::isprint(c) ? static_cast<char>(c) : '?';
    }
    return text;
}

// The library as the sequencer sees it, with the progress display and the
// facts that failure messages need (blocks done, how long the last call
// took) gathered on the way. Every call is passed on unchanged, so the
// library sees exactly the dialog's calls in the dialog's order.
class ObservedLibrary final : public DeviceLibrary {
public:
    // Keeps references to the library and the observer, so both must outlive it. app_bytes is the
    // total that each pass announces to the display.
    ObservedLibrary(DeviceLibrary& inner, BoardObserver& progress, std::uint64_t app_bytes)
        : inner_(inner), progress_(progress), app_bytes_(app_bytes) {}

    // These calls are passed on untimed and belong to no step; update_board times the connect
    // itself.
    void get_dll_version(std::int32_t* major, std::int32_t* minor) override { inner_.get_dll_version(major, minor); }
    std::int32_t connect() override { return inner_.connect(); }
    void disconnect() override { inner_.disconnect(); }
    std::int32_t load_bin_file(const char* path, char* id, std::uint32_t capacity) override {
        return inner_.load_bin_file(path, id, capacity);
    }

    // erase_ends is told of a failure too, so an erase that was shown as begun is also shown as
    // ended.
    std::int32_t enter_update_mode_and_erase_flash() override {
        progress_.erase_begins();
        const std::int32_t code = timed("enter_and_erase", [&] { return inner_.enter_update_mode_and_erase_flash(); });
        progress_.erase_ends(code == kSuccess);
        return code;
    }
    // Counted under "program" together with the blocks, so the two make up one step. The count
    // goes back to 0 only when the pass did start.
    std::int32_t start() override {
        const std::int32_t code = timed("program", [&] { return inner_.start(); });
        if (code == kSuccess) {
            blocks_programmed_ = 0;
            progress_.pass_begins(ProgressBar::Update, app_bytes_);
        }
        return code;
    }
    // Moves the count on success alone, so after a failure blocks_programmed_ is the zero-based
    // index of the block that failed: with 3 written, the failed one is the fourth.
    std::int32_t do_update() override {
        const std::int32_t code = timed("program", [&] { return inner_.do_update(); });
        if (code == kSuccess) {
            ++blocks_programmed_;
            progress_.block_done(ProgressBar::Update);
        }
        return code;
    }
    // Not timed, so last_call_seconds_ still tells how long the block call before it took.
    std::int32_t is_update_finish(std::int32_t* percent) override { return inner_.is_update_finish(percent); }
    // The verify pass keeps its own count, and the number of blocks programmed stays available.
    std::int32_t check_start() override {
        const std::int32_t code = timed("verify", [&] { return inner_.check_start(); });
        if (code == kSuccess) {
            blocks_verified_ = 0;
            progress_.pass_begins(ProgressBar::Check, app_bytes_);
        }
        return code;
    }
    // As in do_update, a failed read or a mismatch leaves the count at the index of that block.
    std::int32_t do_check() override {
        const std::int32_t code = timed("verify", [&] { return inner_.do_check(); });
        if (code == kSuccess) {
            ++blocks_verified_;
            progress_.block_done(ProgressBar::Check);
        }
        return code;
    }
    std::int32_t is_check_finish(std::int32_t* percent) override { return inner_.is_check_finish(percent); }
    // The library's finish takes any status byte; a board that reports
    // anything but 1 has not finished and would not start the application,
    // so the updater does not count it as finished (a retry finishes again).
    std::int32_t finish() override {
        // The status is judged inside the timed call, so a board that has not finished also marks
        // the step as failed.
        return timed("finish", [&] {
            const std::int32_t code = inner_.finish();
            // Taken over even when the finish failed, before the code is looked at.
            finish_status_ = inner_.finish_status();
            if (code != kSuccess) return code;
            return finish_status_ == kFinishedStatus ? code : kFinishedButNotFinished;
        });
    }
    std::int32_t reboot() override {
        return timed("reboot", [&] { return inner_.reboot(); });
    }
    // Each call counts as one retry; the sum becomes the outcome's retries_used.
    void discard_late_answers() override {
        ++retries_used_;
        inner_.discard_late_answers();
    }
    std::int32_t check_id_block() override {
        return timed("verify_id", [&] { return inner_.check_id_block(); });
    }
    FailureFacts failure_facts() override { return inner_.failure_facts(); }
    Session* session() override { return inner_.session(); }
    // Answers from this run's own copy and not from the library, so a status asked for before the
    // update does not show up here.
    std::optional<std::uint8_t> finish_status() override { return finish_status_; }

    // Seconds spent in each step so far, by the step's name in reports.
    const StepTimes& step_times() const { return step_times_; }
    int retries_used() const { return retries_used_; }

    // Ends the step under way, as the run's last call left it.
    void end_step(bool) {
        // Nothing is under way before the first timed call or after the step was closed, so a
        // second call does no harm.
        if (current_step_.empty()) return;
        progress_.step_ended(current_step_, last_ok_);
        current_step_.clear();
    }

    std::uint32_t blocks_programmed() const { return blocks_programmed_; }
    std::uint32_t blocks_verified() const { return blocks_verified_; }
    // The status byte this run's last finish read; empty before one did.
    std::optional<std::uint8_t> finish_status_read() const { return finish_status_; }
    double last_call_seconds() const { return last_call_seconds_; }
    FailureFacts facts() const { return inner_.failure_facts(); }

private:
    // Runs one call as part of the named step and returns its code. Consecutive calls under the
    // same name, such as the blocks of a pass, form one step whose times add up. The names are
    // those used in reports and in the retry events of CliView.
    template <typename F>
    std::int32_t timed(const char* step, F&& call) {
        // A step shows as started at its first call and as ended when a call
        // of another step comes (or the run ends).
        if (current_step_ != step) {
            // The old step must be closed before the name and last_ok_ change, since end_step
            // reports both.
            end_step(true);
            current_step_ = step;
            progress_.step_started(step);
        }
        const auto t0 = Clock::now();
        const std::int32_t code = call();
        // Holds the latest call alone. The failure texts compare it with kSilenceSeconds, so they
        // must read it before another timed call is made.
        last_call_seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
        add_step_time(step_times_, step, last_call_seconds_);
        // The last call decides for the whole step: a block that failed once and was then written
        // leaves the step ok.
        last_ok_ = code == kSuccess;
        return code;
    }

    DeviceLibrary& inner_;
    BoardObserver& progress_;
    StepTimes step_times_;
    std::string current_step_;
    bool last_ok_ = true;
    int retries_used_ = 0;
    const std::uint64_t app_bytes_;
    std::uint32_t blocks_programmed_ = 0;
    std::uint32_t blocks_verified_ = 0;
    double last_call_seconds_ = 0;
    std::optional<std::uint8_t> finish_status_;
};

// The ID block's read-back is not an export and has no rows in the table behind result_meaning, so
// its codes are put into words here.
std::string_view id_check_meaning(std::int32_t code) {
    switch (code) {
        case MCU_UPDATE_CHECK_DIFFERS:
            return "the ID block read back differs from the image's";
        case MCU_UPDATE_CHECK_READ_FAILED:
            return "the ID block could not be read back (no answer, or a short one)";
        case MCU_UPDATE_CHECK_NO_IMAGE:
            return "no image loaded";
        default:
            return "unknown result code";
    }
}

// The port failed under the library (the adapter was unplugged, the device
// hung up): a sentence that says so, or empty when the port is fine.
std::string port_gone(const FailureFacts& facts) {
    // A write error is preferred when both directions failed.
    const krm::platform::PortError& error = facts.write ? facts.write : facts.read;
    if (!error) return {};
    std::string sentence = (facts.write ? "writing to the port failed: " : "the port failed: ") + error.message;
    // The question about the cable is asked only where the port reported itself gone; other kinds
    // of error stand with their message alone.
    if (error.kind == krm::platform::PortError::Kind::Gone) sentence += "; is the device unplugged or powered off?";
    return sentence;
}

// A step other than a block, as a retry note names it; no call is the ID
// block read-back.
std::string_view step_of(std::optional<Export> call) {
    if (!call) return "reading the ID block back";
    switch (*call) {
        case Export::EnterUpdateModeAndEraseFlash:
            return "entering update mode and erasing";
        case Export::Finish:
            return "finishing the update";
        case Export::Reboot:
            return "restarting the device";
        default:
            return "a step";
    }
}

// Passes what the sequencer shows on to the observer and answers its question whether to verify.
// It reads the block counts and call times from the ObservedLibrary, which must therefore outlive
// it. The run's end is kept for update_board to pick up after the loop.
class CliView final : public utility::SequencerView {
public:
    CliView(BoardObserver& progress, const ObservedLibrary& library, bool verify, std::uint32_t blocks)
        : progress_(progress), library_(library), verify_(verify), blocks_(blocks) {}

    void show_progress(ProgressBar bar, std::int32_t percent) override { progress_.set_percent(bar, percent); }
    bool is_check_option_ticked() override { return verify_; }
    void show_run_end(const utility::RunEnd& end) override { end_ = end; }
    // Words one retry and reports it twice, as a note to read and as an event with its step name.
    // The reason is chosen by weight: a failed port first, then silence, then a refused write,
    // else the table's text. It must run before the next timed call, because it describes the last
    // one.
    void show_retry(std::optional<Export> call, std::int32_t code, int attempt, int limit) override {
        // A call that took 2.0 s counts as silence, one of 0.05 s as an answer.
        const bool silent = library_.last_call_seconds() >= kSilenceSeconds;
        const bool programming = call == Export::DoUpdate;
        const bool block = programming || call == Export::DoCheck;
        std::string reason = call ? std::string(result_meaning(*call, code)) : std::string(id_check_meaning(code));
        const std::string vanished = port_gone(library_.facts());
        if (!vanished.empty()) {
            reason = vanished;
        } else if (silent) {
            reason = "no answer in 2 s";
        } else if (programming && code == MCU_UPDATE_WRITE_FAILED) {
            // A quick return rules silence out, so the sentence can say plainly that the write was
            // refused.
            reason = "the device refused the write";
        }
        std::string returned_code = std::to_string(code);
        // The code 0 was made up by ObservedLibrary::finish. The note shows the success code of
        // the export instead and lets the board's own status explain the retry; this replaces any
        // reason chosen above.
        if (call == Export::Finish && code == kFinishedButNotFinished && library_.finish_status_read()) {
            returned_code = std::to_string(MCU_UPDATE_FINISHED);
            reason = not_finished_text(*library_.finish_status_read());
        }
        std::string what;
        std::string again = "; trying again";
        if (block) {
            // done counts finished blocks. With done at 3 the text says block 4, and the address
            // is kAppBase plus 3 blocks, since addresses count from zero.
            const std::uint32_t done = programming ? library_.blocks_programmed() : library_.blocks_verified();
            what = "block " + std::to_string(done + 1) + " of " + std::to_string(blocks_) + " at " +
                   format_address(kAppBase + done * kBlockSize);
            again = programming ? "; sending it again" : "; reading it again";
        } else {
            what = std::string(step_of(call));
        }
        // Two short lines, so that they fit a terminal beside the bars.
        const std::string returned = call ? std::string(export_name(*call)) + " returned " : "the check gave ";
        const std::string line = std::string(kProgramName) + ": " + what + ", retry " + std::to_string(attempt) +
                                 " of " + std::to_string(limit) + "\n  " + returned + returned_code + ": " + reason +
                                 again;
        progress_.note(line);
        // The names are the ones ObservedLibrary passes to timed(), so a retry can be matched with
        // its step.
        progress_.retry_made(call == Export::DoUpdate ? "program"
                             : call == Export::DoCheck ? "verify"
                             : !call ? "verify_id"
                             : call == Export::EnterUpdateModeAndEraseFlash ? "enter_and_erase"
                             : call == Export::Finish ? "finish"
                                                      : "reboot",
                             attempt, limit, code);
    }

    const utility::RunEnd& end() const { return end_; }

private:
    BoardObserver& progress_;
    const ObservedLibrary& library_;
    const bool verify_;
    const std::uint32_t blocks_;
    utility::RunEnd end_;
};

// Tells silence from refusal by time alone: from 1.9 s on the device is taken as silent, below
// that as having answered. Callers look at port_gone first, since a lost port can fail just as
// quickly.
std::string silence_or_refusal(double seconds, const std::string& port) {
    if (seconds >= kSilenceSeconds)
        return "the device did not answer within 2 s (device silent): check that it is powered and cabled to " + port;
    return "the device answered, but refused";
}

// Turns the run's end into an exit code, details and hints. It relies on the counts, the time and
// the port facts as the last call left them, so it must be called while the ObservedLibrary is
// alive and before the port is closed.
Failure sequencer_failure(const utility::RunEnd& end, const ObservedLibrary& library, const RunOptions& options,
                          const std::string& port, std::uint64_t image_bytes, std::uint32_t blocks) {
    Failure f;
    f.message = end.message;
    f.code = end.code;
    const double took = library.last_call_seconds();
    // Takes the number of blocks done before the failed one: 2 of 10 gives "block 3 of 10" at
    // kAppBase plus 2 blocks.
    auto block_at = [&](std::uint32_t done) {
        return "block " + std::to_string(done + 1) + " of " + std::to_string(blocks) + " at device address " +
               format_address(kAppBase + done * kBlockSize);
    };
    // Starts with a comma and a space so that it can be hung on a sentence; it is empty without
    // --retries. The number is the limit from the options.
    const std::string retried =
        options.retries > 0 ? ", after " + std::to_string(options.retries) + " retries" : std::string();
    const FailureFacts facts = library.facts();
    const std::string vanished = port_gone(facts);
    // The port's own failure says more than any guess from the time taken.
    auto silence_refusal_or_gone = [&] { return vanished.empty() ? silence_or_refusal(took, port) : vanished; };

    // Looked at before failed_call, because the read-back belongs to no export and a run without a
    // failed call ends as Internal below. For the same reason f.call stays empty.
    if (end.id_block_check_failed) {
        f.exit = ExitCode::VerifyId;
        f.details.push_back("reading the ID block back from 0x0800FFE0 after finishing gave " +
                            std::to_string(end.code) + ": " + std::string(id_check_meaning(end.code)) + retried);
        if (!vanished.empty()) {
            f.hints.push_back(vanished);
        } else if (end.code == MCU_UPDATE_CHECK_DIFFERS) {
            // The board answered and its bytes were read, so neither silence nor refusal would
            // explain this.
            f.hints.push_back(
                "the device acknowledged the ID block's write but does not hold it; the board will not start "
                "this image: run the update again");
        } else {
            f.hints.push_back(silence_or_refusal(took, port));
        }
        return f;
    }
    // The run ended without success and names no cause, so there is nothing to tell beyond its
    // message and code.
    if (!end.failed_call) {
        f.exit = ExitCode::Internal;
        return f;
    }
    switch (*end.failed_call) {
        case Export::EnterUpdateModeAndEraseFlash:
            f.exit = ExitCode::EnterAndErase;
            f.call = Export::EnterUpdateModeAndEraseFlash;
            f.details.push_back("the call returned after " + format_duration(took) + retried);
            // A failed port comes first: the hints by code would send the operator to the device
            // when the cable is at fault.
            if (!vanished.empty()) {
                f.hints.push_back(vanished);
            } else if (end.code == MCU_UPDATE_ENTER_MODE_QUERY_FAILED) {
                // No answer to the first query may also mean the wrong port, so that is added to
                // the hint. A quick failure means something did answer.
                f.hints.push_back(took >= kSilenceSeconds
                                      ? silence_or_refusal(took, port) + ", and that it is the device's port"
                                      : "the device's answer to the mode query was not accepted");
            } else if (end.code == MCU_UPDATE_ENTER_SWITCH_FAILED || end.code == MCU_UPDATE_ENTER_NOT_UPDATE_MODE) {
                // Both codes mean that the device is not in update mode, so they share one hint.
                f.hints.push_back("the device did not switch to update mode; power-cycle it and try again");
            } else if (end.code == MCU_UPDATE_ENTER_UNLOCK_FAILED) {
                f.hints.push_back(
                    "the device refused the unlock key: the library's key (KRM4420_UNLOCK_KEY) may not be this "
                    "device's");
                // A malformed key in the environment is passed over for the built-in one. The
                // operator may believe that the new key was sent, so this is said where the unlock
                // failed.
                if (secrets::unlock_key_source() == secrets::KeySource::EnvironmentIgnored)
                    f.hints.push_back(
                        "KRM4420_UNLOCK_KEY is set but is not exactly 12 hex digits, so the built-in key was sent");
            } else if (end.code == MCU_UPDATE_ENTER_ERASE_FAILED) {
                f.hints.push_back(
                    "the device refused or did not finish the erase within 20 s; power-cycle it and try again");
            }
            break;
        case Export::Start:
            f.exit = ExitCode::Start;
            f.call = Export::Start;
            // prepare_image already refuses an image of this size before the board is touched, so
            // this case is a second barrier.
            f.details.push_back("the image is " + std::to_string(image_bytes) +
                                " bytes: it ends within the 0x10000-byte loader area");
            f.hints.push_back("a KRM4420 image holds its application from offset 0x10000 on; is this the right file?");
            break;
        case Export::DoUpdate:
            f.exit = ExitCode::Program;
            f.call = Export::DoUpdate;
            f.details.push_back(block_at(library.blocks_programmed()) + retried);
            // The status byte is shown only for a failed write that came back quickly over a
            // working port and left a value above 1; otherwise the byte would not explain the
            // failure.
            if (end.code == MCU_UPDATE_WRITE_FAILED && vanished.empty() && took < kSilenceSeconds &&
                facts.last_command_result > 1) {
                // An answered refusal: the status byte, and where the image
                // would end, since a board refuses a write past its flash.
                char status[16];
                std::snprintf(status, sizeof status, "0x%02X", static_cast<unsigned>(facts.last_command_result));
                f.details.push_back("the device refused the write with status byte " + std::string(status));
                // Needs at least one accepted block, since a refusal of the very first says
                // nothing about the flash's end. The address is that of the last application byte:
                // 0x500 bytes beyond the loader area end at kAppBase + 0x4FF.
                if (library.blocks_programmed() > 0)
                    f.hints.push_back(
                        "the device took " + std::to_string(library.blocks_programmed()) +
                        " blocks and refused the next; the image's application ends at " +
                        format_address(kAppBase + static_cast<std::uint32_t>(image_bytes - kLoaderAreaSize) - 1) +
                        ": if that is past the end of this board's flash, the image is too large for the board");
            }
            if (end.code == MCU_UPDATE_WRITE_FAILED) {
                f.hints.push_back(silence_refusal_or_gone());
                // More tries are suggested only if none were allowed and the port still works;
                // retries cannot bring back an unplugged adapter.
                if (options.retries == 0 && vanished.empty())
                    f.hints.push_back("--retries N makes a failed step up to N more tries");
                f.hints.push_back("the device stays in update mode; running the update again starts it over");
            }
            break;
        case Export::Check_Start:
            f.exit = ExitCode::CheckStart;
            f.call = Export::Check_Start;
            break;
        case Export::DoCheck:
            f.exit = ExitCode::Verify;
            f.call = Export::DoCheck;
            // The address is the start of the block that differs, not of the first differing byte.
            // blocks_verified() points at it because a mismatch does not move the count.
            if (end.code == MCU_UPDATE_CHECK_DIFFERS) {
                f.details.push_back("verify mismatch at address " +
                                    format_address(kAppBase + library.blocks_verified() * kBlockSize) + " (" +
                                    block_at(library.blocks_verified()) + ")" + retried);
                f.hints.push_back(
                    "the flash does not hold what was written there; run the update again, and if the mismatch "
                    "stays, the device's flash may be faulty");
            } else {
                f.details.push_back("reading " + block_at(library.blocks_verified()) + retried);
                if (end.code == MCU_UPDATE_CHECK_READ_FAILED) {
                    f.hints.push_back(silence_refusal_or_gone());
                    // After a quick failure the device may well have answered, only with too few
                    // bytes, so this stands beside the refusal.
                    if (vanished.empty() && took < kSilenceSeconds)
                        f.hints.push_back("a read answer that carries less than the whole block counts as failed");
                }
            }
            break;
        case Export::Finish:
            f.exit = ExitCode::Finish;
            f.call = Export::Finish;
            if (end.code == kFinishedButNotFinished && library.finish_status_read()) {
                // No export failed: it is the board's own word that fails the step.
                f.call = std::nullopt;
                f.code = 0;
                f.details.push_back("the finish was acknowledged, but " +
                                    not_finished_text(*library.finish_status_read()));
            }
            // Cuts the leading comma and space, so that ", after 2 retries" can stand as a detail
            // of its own.
            if (!retried.empty()) f.details.push_back(retried.substr(2));
            if (!vanished.empty()) f.hints.push_back(vanished);
            f.hints.push_back("the application area is written but the update is not finished; run the update again");
            break;
        case Export::Reboot:
            f.exit = ExitCode::Reboot;
            f.call = Export::Reboot;
            // At this point the image is written and finished, so the advice is to power-cycle and
            // not to update again.
            if (!retried.empty()) f.details.push_back(retried.substr(2));
            if (!vanished.empty()) f.hints.push_back(vanished);
            f.hints.push_back(
                "the device is updated but did not acknowledge the restart: power-cycle it to start the new "
                "firmware");
            break;
        // Exports that have no case of their own, such as Connect and LoadBinFile, are handled
        // outside the sequencer and are not expected here.
        default:
            f.exit = ExitCode::Internal;
            break;
    }
    return f;
}

std::string summary_line(const ProgressModel& model, double total_seconds) {
    // One instant for all the figures, so that duration and rate fit together.
    const auto now = Clock::now();
    std::string line = "Wrote " + format_size(model.update.total_bytes) + " in " +
                       format_duration(model.update.seconds(now)) + " (" +
                       format_rate(model.update.bytes_per_second(now)) + ")";
    // A run without a completed check pass says nothing of verification, rather than giving a time
    // of zero.
    if (model.check.state == PassStats::State::Done) {
        line += ", verified in " + format_duration(model.check.seconds(now));
    }
    line += "; total " + format_duration(total_seconds) + ".";
    return line;
}

}  // namespace


// Adds to the entry of that name or appends a new one, so steps stay in the order they first ran.
// Two "program" calls of 0.1 s and 0.2 s leave one entry of 0.3 s. The search is linear, which
// suits a handful of steps.
void add_step_time(StepTimes& times, std::string_view step, double seconds) {
    for (auto& [name, total] : times) {
        if (name == step) {
            total += seconds;
            return;
        }
    }
    times.emplace_back(std::string(step), seconds);
}

namespace {

// Keeps the library's code as it came.
Failure load_failure(const RunOptions& options, std::int32_t loaded) {
    Failure f{ExitCode::Load, utility::text::kLoadFailed, Export::LoadBinFile, loaded, {}, {}};
    f.details.push_back("file: " + options.image_path);
    // The system is asked separately why the file does not open; an empty answer means that the
    // cause lies elsewhere, and no hint is added.
    const std::string why = platform::why_file_cannot_be_opened(options.image_path);
    if (!why.empty()) f.hints.push_back(options.image_path + ": " + why);
    return f;
}

// Reads, before the erase, what --backup and --skip-if-same need: the
// board's ID block and as much of its application area as the new image
// covers, and for --skip-if-same its finish status. Writes the backup.
// Nothing on the board changes.
struct BoardBefore {
    // When set, the run ends before the erase.
    std::optional<Failure> failure;
    bool same = false;  // holds the image, and reports its update finished
    // Set once the file is written, so the outcome can name it even if the update fails later.
    std::optional<std::string> backup_file;
};

// Carries over exit code, call and code from a direct session step. Hints are left to the caller,
// which knows what state the board is in.
Failure step_failure(const lab::StepFailure& s, std::string_view message) {
    Failure f;
    f.exit = s.exit;
    f.message = message;
    f.call = s.call;
    f.code = s.code;
    f.details.push_back(s.detail);
    return f;
}

// Works in a fixed order: unlock, ID block, application area, then the backup, then the
// comparison. The first failure returns at once. image.app_bytes must be above 0, which
// prepare_image makes sure of, because the progress below divides by the total.
BoardBefore read_board_before(const RunOptions& options, const ImageFacts& image, Session& session,
                              std::string_view serial, BoardObserver& observer,
                              const std::function<bool()>& interrupted, StepTimes& times) {
    BoardBefore result;
    const auto t0 = Clock::now();
    if (auto failed = lab::enter_and_unlock(session)) {
        // The message is left empty and the detail and hint speak for the step.
        result.failure = step_failure(*failed, "");
        result.failure->hints.push_back("nothing was erased: the board keeps its firmware");
        return result;
    }
    const auto id = lab::read_id_block(session, options.retries);
    if (const auto* failed = std::get_if<lab::StepFailure>(&id)) {
        result.failure = step_failure(*failed, "");
        result.failure->hints.push_back("nothing was erased: the board keeps its firmware");
        return result;
    }
    // Names the reading in the progress notes; the backup gives the name when both options are
    // set.
    const char* what = options.backup_path ? "backup" : "compare";
    int reported_decade = 0;
    observer.note(std::string(kProgramName) + ": reading the board's flash (" + format_size(image.app_bytes) +
                  ") " + (options.backup_path ? "for the backup" : "to compare it with the image"));
    const auto application = lab::read_flash(
        session, protocol::kApplicationAddress, static_cast<std::uint32_t>(image.app_bytes), options.retries,
        [&](std::uint64_t done, std::uint64_t total) {
            // Tenths of the way: 35 of 100 bytes give 3, which prints as 30%. A note goes out when
            // the tenth rises, and the last one is left out because the reading is then over.
            const int decade = static_cast<int>(done * 10 / total);
            if (decade > reported_decade && decade < 10) {
                reported_decade = decade;
                observer.note(std::string(kProgramName) + ": " + what + " " + std::to_string(decade * 10) + "% (" +
                              format_size(done) + " of " + format_size(total) + ")");
            }
            // Returning false makes the reading stop. It comes back as a StepFailure whose exit is
            // Interrupted.
            return !interrupted();
        });
    if (const auto* failed = std::get_if<lab::StepFailure>(&application)) {
        result.failure = step_failure(*failed, "");
        // An interrupted run gets no hint here, since update_board adds "nothing was erased" to
        // its own note.
        if (failed->exit != ExitCode::Interrupted)
            result.failure->hints.push_back("nothing was erased: the board keeps its firmware");
        return result;
    }
    // Covers unlocking and both reads, but not the writing of the backup. A failed reading leaves
    // no entry.
    add_step_time(times, "read_before", std::chrono::duration<double>(Clock::now() - t0).count());
    const auto& board_id = std::get<lab::IdBlock>(id);
    const auto& board_app = std::get<lab::Bytes>(application);
    if (options.backup_path) {
        // The copy holds the ID block and the part of the application area that was read, which is
        // as long as the new image's and not the whole flash.
        const lab::Bytes copy = lab::image_layout(board_id, board_app);
        const BackupWritten written = write_backup(*options.backup_path, options.backup_series, serial, copy);
        // The erase comes next, so going on without the backup would lose the firmware the user
        // asked to keep.
        if (!written.path) {
            Failure f;
            f.exit = ExitCode::OutputFailed;
            f.details.push_back("the backup could not be written: " + written.error);
            f.hints.push_back("nothing was erased: the board keeps its firmware");
            result.failure = f;
            return result;
        }
        result.backup_file = written.path;
        observer.note(std::string(kProgramName) + ": backup of the board (ID \"" + device_text(lab::id_text(board_id)) +
                      "\", " + format_size(copy.size()) + ") written to " + *written.path);
    }
    // The comparison is with the image that prepare_image loaded into this session, over the ID
    // block and the image's own length. Flash beyond that is not looked at.
    if (options.skip_if_same && lab::compare(session.image().bytes(), board_id, board_app).equal()) {
        // The same bytes on a board whose update was never finished (a
        // failed finish, a finish it acknowledged but did not carry out)
        // do not start: such a board is updated like any other.
        const auto status = ask_finish_status(session, options.retries);
        // A status that was not told is an empty optional and compares unequal, so in doubt the
        // board is updated.
        result.same = status == kFinishedStatus;
        if (!result.same)
            observer.note(std::string(kProgramName) + ": this image is on the board, but " +
                          (status ? not_finished_text(*status) : "the board did not tell its finish status") +
                          "; updating it");
    }
    return result;
}

// --skip-if-same found the image there: the board only restarts into it.
// A restart it does not acknowledge fails as an update's would.
std::optional<Failure> restart_up_to_date(const RunOptions& options, Session& session) {
    // Tried again up to the limit of --retries, like the sequencer's own restart.
    const std::int32_t code = restart_board(session, options.retries);
    if (code == MCU_UPDATE_REBOOTED) return std::nullopt;
    Failure f{ExitCode::Reboot, utility::text::kRebootFailed, Export::Reboot, code, {}, {}};
    f.details.push_back(
        "the board holds this image and reports it finished, but did not acknowledge the restart" +
        (options.retries > 0 ? ", after " + std::to_string(options.retries) + " retries" : std::string()));
    f.hints.push_back("power-cycle the board to start its firmware");
    return f;
}

}  // namespace

// Loads the image into the library and checks it, cheapest refusal first: file and format, load,
// ID, size, then the expected hash. The first failure is returned. On success the facts describe
// the image as the library holds it, and app_bytes and blocks are above 0.
std::variant<ImageFacts, Failure> prepare_image(const RunOptions& options, DeviceLibrary& library) {
    ImageFacts facts;
    facts.path = options.image_path;

    // Intel HEX and S-record files are turned into the raw layout here;
    // anything else is a raw image for the library's own loader.
    const auto input = read_image_input(options.image_path);
    // The library was not called yet, so the failure names no export and no code.
    if (const auto* error = std::get_if<ImageInputError>(&input)) {
        Failure f{ExitCode::Load, utility::text::kLoadFailed, std::nullopt, 0, {}, {}};
        f.details.push_back(error->message);
        return f;
    }
    const auto& converted = std::get<ImageInput>(input);
    facts.format = std::string(formats::format_name(converted.format));

    // Zeroed, so that it reads as an empty ID if the loader writes nothing into it.
    char id[kIdCapacity] = {};
    // A raw file is read by the library from its path; a converted one exists only in memory and
    // is handed over as bytes.
    const std::int32_t loaded = converted.format == formats::Format::Raw
                                    ? library.load_bin_file(options.image_path.c_str(), id, kIdCapacity)
                                    : library.load_image_bytes(converted.raw, id, kIdCapacity);
    if (loaded != kSuccess) return load_failure(options, loaded);

    const auto held = library.image_view();
    // Size and digest are taken from the bytes held, not from the file: the text of an Intel HEX
    // file is longer than the layout it describes.
    if (!held.empty()) {
        facts.size = held.size();
        facts.sha256 = sha256_hex(held);
    } else {
        std::error_code ec;
        facts.size = std::filesystem::file_size(options.image_path, ec);
    }
    // For display only; the acceptance test below looks at the raw bytes, not at this cleaned
    // text.
    facts.id = printable_id(id);
    if (!utility::is_accepted_image_id(id, kIdCapacity)) {
        Failure f{ExitCode::WrongId, utility::text::kNotCorrectFile, std::nullopt, 0, {}, {}};
        // Tells a file that ends too early from one with a wrong ID: a file of 1000 bytes has
        // nothing at 0xFFE0, so quoting an empty ID would puzzle the reader.
        if (id[0] == '\0' && facts.size <= 0xFFE8) {
            f.details.push_back(options.image_path + " is " + std::to_string(facts.size) +
                                " bytes, too short to hold an ID at offset 0xFFE0");
        } else {
            f.details.push_back(options.image_path + " has the ID \"" + facts.id + "\" at offset 0xFFE0");
        }
        f.details.push_back("a KRM4420 image's ID begins with \"KR442\"; refusing to write this file");
        return f;
    }
    // Exactly 0x10000 bytes is refused as well, since the application would start at the next
    // byte.
    if (facts.size <= kLoaderAreaSize) {
        // Refused here, not by the programming pass: that only starts after
        // the erase, and the board's firmware would be gone for nothing.
        Failure f{ExitCode::WrongId, utility::text::kNotCorrectFile, std::nullopt, 0, {}, {}};
        f.details.push_back(options.image_path + " is " + std::to_string(facts.size) +
                            " bytes: it ends within the 0x10000-byte loader area and holds no application");
        f.details.push_back(
            "a KRM4420 image holds its application from offset 0x10000 on; refusing to erase the "
            "board for it");
        return f;
    }
    // The digest is that of the raw layout, so for a HEX or S-record file it is not the digest of
    // the file itself. Upper and lower case count as equal.
    if (options.expect_sha256 && !facts.sha256.empty() && !same_hex(*options.expect_sha256, facts.sha256)) {
        Failure f{ExitCode::ImageMismatch, {}, std::nullopt, 0, {}, {}};
        f.details.push_back("the image's SHA-256 (of its raw layout) is " + facts.sha256);
        f.details.push_back("--expect-sha256 asks for " + *options.expect_sha256);
        f.hints.push_back("this is not the image that was released; the board was not touched");
        return f;
    }
    // Cannot wrap below zero, because sizes up to the loader area were refused above.
    facts.app_bytes = facts.size - kLoaderAreaSize;
    // Rounds up, so a partly filled last block counts: two blocks and one byte make 3.
    facts.blocks = static_cast<std::uint32_t>((facts.app_bytes + kBlockSize - 1) / kBlockSize);
    return facts;
}

// Takes one board through connect, the optional reading, and the update. An interruption is marked
// in the outcome and is not a failure. Its returns all go through finish_with, so the port is
// closed and the time recorded on each path.
UpdateOutcome update_board(const RunOptions& options, const ImageFacts& image, DeviceLibrary& library,
                           BoardObserver& observer, const std::function<bool()>& interrupted) {
    UpdateOutcome outcome;
    // Used for wording and for the connect diagnosis; connect() itself takes no port.
    const std::string port = options.port ? *options.port : port_names::configured_port();
    const auto started = Clock::now();
    // The time is taken before disconnect, so closing the port is not counted. It returns a copy
    // of outcome, so the other fields must be set before it is called.
    auto finish_with = [&](ExitCode exit) {
        outcome.exit = exit;
        outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        library.disconnect();
        return outcome;
    };

    const auto connect_started = Clock::now();
    const std::int32_t connected = library.connect();
    // Recorded before the result is checked, so a failed connect shows its time too.
    add_step_time(outcome.steps, "connect", std::chrono::duration<double>(Clock::now() - connect_started).count());
    if (connected != kSuccess) {
        // Must be read before finish_with disconnects the library.
        const FailureFacts facts = library.failure_facts();
        const platform::ConnectDiagnosis why = platform::diagnose_connect(facts.connect, port);
        Failure f{ExitCode::Connect, utility::text::kConnectFailed, Export::Connect, connected, {}, {why.hint}};
        f.details.push_back("port: " + port + (options.port ? "" : " (no --port given)"));
        if (!why.reason.empty()) f.details.push_back(why.reason);
        outcome.failure = f;
        return finish_with(f.exit);
    }
    // A library may offer no session. The update can still run through its calls, but device
    // information is then left out and blank blocks are not skipped.
    Session* session = library.session();
    if (session != nullptr && options.collect_device_info) outcome.device = lab::query_info(*session);

    if (options.backup_path || options.skip_if_same) {
        // Backup and comparison read the flash through the session, so without one the run ends
        // rather than erase without the backup that was asked for.
        if (session == nullptr) {
            outcome.failure = Failure{ExitCode::Internal, {}, std::nullopt, 0, {"no session to read from"}, {}};
            return finish_with(ExitCode::Internal);
        }
        // Empty when no device information was collected; it goes along to the writing of the
        // backup.
        const std::string serial = outcome.device ? lab::serial_of(*outcome.device) : std::string();
        const BoardBefore before =
            read_board_before(options, image, *session, serial, observer, interrupted, outcome.steps);
        // Taken over before the failure is looked at, because a file once written stays whatever
        // happens next.
        outcome.backup_file = before.backup_file;
        if (before.failure) {
            // Stopping by the user leaves outcome.failure empty, so the caller prints a note and
            // no failure report.
            if (before.failure->exit == ExitCode::Interrupted) {
                outcome.interrupted = true;
                outcome.interrupted_note = "; nothing was erased";
                return finish_with(ExitCode::Interrupted);
            }
            outcome.failure = before.failure;
            return finish_with(before.failure->exit);
        }
        if (before.same) {
            // Nothing to write; the board goes back to its application.
            if (auto failed = restart_up_to_date(options, *session)) {
                outcome.failure = failed;
                return finish_with(failed->exit);
            }
            outcome.up_to_date = true;
            outcome.end_message =
                "already up to date: the board holds this image (ID and application area), reports it finished "
                "and restarts";
            return finish_with(ExitCode::Success);
        }
    }
    // A setting of the session's passes, which outlive this run; it must be in place before the
    // sequencer starts and is switched off again afterwards.
    if (session != nullptr) session->passes().set_skip_blank_blocks(options.skip_blank);

    // These two outlive the block below, whose objects are gone by the time the outcome is
    // settled.
    utility::RunEnd end;
    SequencerState interrupted_before = SequencerState::Idle;
    {
        // The order counts: the view reads from observed and the sequencer calls both, so it is
        // made last and destroyed first.
        ObservedLibrary observed(library, observer, image.app_bytes);
        CliView view(observer, observed, options.verify, image.blocks);
        utility::UpdateSequencer sequencer(observed, view, options.retries);
        // The ID block's read-back goes with the verify option; without it neither check is made.
        sequencer.set_check_id_block(options.verify);
        sequencer.start();
        for (;;) {
            // Asked between steps, so a call under way is not cut short and the interruption takes
            // hold once it returns.
            if (interrupted()) {
                outcome.interrupted = true;
                // Read before abandon(), since what matters below is how far the run had come.
                interrupted_before = sequencer.state();
                sequencer.abandon();
                break;
            }
            if (sequencer.step() != StepResult::Continue) break;
        }
        end = view.end();
        // A step is otherwise closed by the first call of the next one, so the last step needs
        // this.
        observed.end_step(end.succeeded);
        // Added to the entries for connect and read_before that are already there, and copied
        // because observed ends with this block.
        for (const auto& [step, seconds] : observed.step_times()) add_step_time(outcome.steps, step, seconds);
        outcome.retries_used = observed.retries_used();
        // The status asked before the update says nothing of the board now.
        if (outcome.device) outcome.device->finish_status = observed.finish_status_read();
        // Worded here, while observed still has the counts and the port is still open. An
        // interrupted run gets no failure.
        if (!outcome.interrupted && !end.succeeded)
            outcome.failure = sequencer_failure(end, observed, options, port, image.size, image.blocks);
    }
    if (session != nullptr) {
        // The count is fetched before the option is reset.
        outcome.blocks_skipped = session->passes().blocks_skipped();
        session->passes().set_skip_blank_blocks(false);
    }
    if (outcome.interrupted) {
        // The warning about an erased or partly written flash is added when the run was in another
        // state than EnterAndErase.
        if (interrupted_before != SequencerState::EnterAndErase)
            outcome.interrupted_note =
                "; the device is left in update mode with its flash erased or partly written: run the update again";
        return finish_with(ExitCode::Interrupted);
    }
    if (outcome.failure) return finish_with(outcome.failure->exit);
    outcome.end_message = std::string(end.message);
    return finish_with(ExitCode::Success);
}

// Prints what the user sees around the update and returns the program's exit code. Failures,
// warnings and interruptions go to err, the rest to out.
ExitCode run_update(const RunOptions& options, DeviceLibrary& library, Console& console) {
    // Silences the lines on out; warnings and failures are still printed.
    const bool quiet = options.style == ProgressStyle::Silent;
    // Reports are wrapped to a terminal's width, and kept one item a line elsewhere.
    const int width = console.info.err_is_terminal ? (console.info.columns > 0 ? console.info.columns : 80) : 0;

    // The image first: a wrong file is refused before the device is touched.
    const auto prepared = prepare_image(options, library);
    if (const auto* failure = std::get_if<Failure>(&prepared)) {
        print_failure(console.err, *failure, width);
        return failure->exit;
    }
    // Refers into prepared, which has to stay alive until the end of the function.
    const ImageFacts& image = std::get<ImageFacts>(prepared);

    const std::string port = options.port ? *options.port : port_names::configured_port();
    // A warning only, and the update goes on with the built-in key. If the board then refuses it,
    // sequencer_failure says so again as a hint.
    if (secrets::unlock_key_source() == secrets::KeySource::EnvironmentIgnored) {
        console.err << wrap(std::string(kProgramName) +
                                ": warning: KRM4420_UNLOCK_KEY is set but is not exactly 12 hex digits; it is ignored "
                                "and the built-in key is used",
                            width, 2)
                    << '\n'
                    << std::flush;
    }
    if (!quiet) {
        console.out << "Image   " << options.image_path << " (ID " << image.id << ", " << format_size(image.app_bytes)
                    << " application)\n"
                    << "Port    " << port << '\n'
                    << std::flush;
    }

    // Declared outside the block so that the results remain when the progress display is gone.
    UpdateOutcome outcome;
    ProgressModel final_model;
    {
        Progress progress(options.style, options.verify, console.out, console.err, console.info);
        outcome = update_board(options, image, library, progress, console.interrupted);
        // Closed before anything else is printed, so that the bars and the report do not run into
        // each other.
        progress.close();
        final_model = progress.model();
    }

    // Looked at first, since an interrupted run has no end message and must not reach the success
    // lines.
    if (outcome.interrupted) {
        console.err << wrap(std::string(kProgramName) + ": interrupted" + outcome.interrupted_note, width, 2) << '\n'
                    << std::flush;
        return ExitCode::Interrupted;
    }
    if (outcome.failure) {
        print_failure(console.err, *outcome.failure, width);
        return outcome.failure->exit;
    }
    if (!quiet) {
        console.out << outcome.end_message << '\n';
        // A board that was already up to date had no programming pass, so there is no size, time
        // or rate to sum up.
        if (!outcome.up_to_date) {
            console.out << summary_line(final_model, outcome.seconds);
            // Added to the same line as the summary; the newline follows in either case.
            if (outcome.blocks_skipped > 0)
                console.out << " " << outcome.blocks_skipped << " blank blocks were not written (they stay erased).";
            console.out << '\n';
        }
        console.out << std::flush;
    }
    return ExitCode::Success;
}

}  // namespace krm::cli

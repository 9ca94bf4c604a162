/*
 * Runs the update over one session by handing the work to the session's passes and keeping a
 * description of the latest failure. Calls that can fail go through run(), which compares the
 * command layer's transaction number before and after the call, builds an Error from the record
 * when the call failed, and has locate() add the place and the activity. The sequencer reads that
 * Error through last_error() and may then make the same call again. finish() adds a condition of
 * its own on the status byte, while the two progress queries bypass run().
 */
#include "session_steps.h"

#include <cstdio>
#include <string>

#include "protocol.h"
#include "transaction_error.h"

namespace krm {
namespace {

constexpr std::int32_t kSuccess = 1;

std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Rounds up, so a short last block counts as one: with 1024-byte blocks, 2500 bytes give 3 and
// 2048 give 2.
std::uint32_t blocks_of(std::uint32_t bytes) {
    return (bytes + protocol::kBlockSize - 1) / protocol::kBlockSize;
}

}  // namespace

// Success clears the stored error, so last_error() never describes a call that a later one through
// here has made good.
template <typename Call>
std::int32_t SessionSteps::run(Step step, Call call) {
    const std::uint64_t before = session_.commands().last_transaction().number;
    const std::int32_t code = call();
    if (code == kSuccess) {
        last_error_.reset();
        return code;
    }
    // An unchanged number means the call failed before a transaction took place, for instance for
    // want of an image. The record then belongs to an earlier call and is withheld, so its outcome
    // is not blamed for this failure.
    const TransactionRecord last = session_.commands().last_transaction();
    Error error = step_error(step, code, last.number != before ? std::optional(last) : std::nullopt);
    locate(error);
    last_error_ = std::move(error);
    return code;
}

void SessionSteps::locate(Error& error) const {
    UpdatePasses& passes = session_.passes();
    const bool programming = error.step == Step::Program;
    if (programming || error.step == Step::Verify) {
        const UpdatePasses::Position at = programming ? passes.program_position() : passes.verify_position();
        const std::uint32_t block_address = protocol::kApplicationAddress + at.done;
        // Blocks count from 1, and a failed block is not yet in done: with 2048 bytes done, the
        // third block failed.
        error.block = at.done / protocol::kBlockSize + 1;
        error.address = passes.last_difference().value_or(block_address);
        error.detail = std::string(programming ? "writing" : "reading") + " block " + std::to_string(*error.block) +
                       " of " + std::to_string(blocks_of(at.total)) + " at " + hex32(block_address);
        return;
    }
    switch (error.step) {
        case Step::EnterAndErase:
            error.detail = "entering update mode, unlocking and erasing";
            break;
        case Step::Finish:
            error.detail = "writing the ID block to 0x0800FFE0, finishing and asking the finish status";
            break;
        case Step::VerifyId:
            error.address = passes.last_difference().value_or(protocol::kIdBlockAddress);
            error.detail = "reading the ID block back from 0x0800FFE0";
            break;
        case Step::Reboot:
            error.detail = "restarting the board";
            break;
        default:
            break;
    }
}

std::int32_t SessionSteps::enter_update_mode_and_erase_flash() {
    return run(Step::EnterAndErase, [&] { return session_.passes().enter_update_mode_and_erase_flash(); });
}

std::int32_t SessionSteps::start() {
    return run(Step::Start, [&] { return session_.passes().start_update(); });
}

std::int32_t SessionSteps::do_update() {
    return run(Step::Program, [&] { return session_.passes().do_update(); });
}

// Asked directly, because "still running" is an ordinary answer here, yet run() would store it as
// an error.
std::int32_t SessionSteps::is_update_finish(std::int32_t* percent) {
    return session_.passes().is_update_finish(percent);
}

std::int32_t SessionSteps::check_start() {
    return run(Step::CheckStart, [&] { return session_.passes().start_check(); });
}

std::int32_t SessionSteps::do_check() {
    return run(Step::Verify, [&] { return session_.passes().do_check(); });
}

std::int32_t SessionSteps::is_check_finish(std::int32_t* percent) {
    return session_.passes().is_check_finish(percent);
}

std::int32_t SessionSteps::finish() {
    const std::int32_t code = run(Step::Finish, [&] { return session_.passes().finish(); });
    finish_status_ = session_.passes().finish_status();
    // Past this line the code is 1, which the pass returns only after storing a status, so the
    // dereference below has a value. With status 0, for example, the caller gets 0 instead of 1
    // and the sequencer treats the step as failed.
    if (code != kSuccess || finish_status_ == kFinishedStatus) return code;
    Error error = make_error(Step::Finish, Cause::Device,
                             "the finish was acknowledged, but the board reports finish status " +
                                 std::to_string(*finish_status_) +
                                 " (1 means finished): its update is not finished and it will not start the "
                                 "application");
    error.status = finish_status_;
    error.export_code = code;
    locate(error);
    last_error_ = std::move(error);
    return kFinishedButNotFinished;
}

std::int32_t SessionSteps::reboot() {
    return run(Step::Reboot, [&] { return session_.passes().reboot(); });
}

void SessionSteps::discard_late_answers() {
    session_.discard_late_answers();
}

std::int32_t SessionSteps::check_id_block() {
    return run(Step::VerifyId, [&] { return session_.passes().check_id_block(); });
}

}  // namespace krm

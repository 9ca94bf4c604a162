/*
 * Builds what the operator is told when an update step or the connection fails, or when a step is
 * about to be tried again. update_failure() fills in the parts common to all steps first, then
 * hands the record to a helper for the failed step, which adds details and hints and may withdraw
 * the export call and code. That order matters, since a withdrawal made earlier would be
 * overwritten. why_it_failed() supplies the wording by cause that the helpers share.
 */
#include "update_failure.h"

#include <cstdio>

#include "KRM4420_MCU_Update.h"
#include "device_secrets.h"
#include "exit_codes.h"
#include "format.h"
#include "main_dialog_core.h"
#include "platform.h"
#include "protocol.h"
#include "utility_texts.h"

namespace krm::cli {
namespace {

// The cast gives %X the unsigned int it expects; 10 becomes "0x0A".
std::string hex_byte(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(byte));
    return text;
}

// "block 3 of 20 at device address 0x08010800"
std::string block_at(const Error& e, std::uint32_t blocks) {
    // Blocks count from 1, so an error that names none is told as the first. In the example above,
    // two whole blocks lie before block 3, hence (block - 1).
    const std::uint32_t block = e.block.value_or(1);
    return "block " + std::to_string(block) + " of " + std::to_string(blocks) + " at device address " +
           format_address(protocol::kApplicationAddress + (block - 1) * protocol::kBlockSize);
}

// The leading comma lets the text be appended to a sentence. Callers that want it alone drop two
// characters, and must first check that retries is above 0, as substr(2) on an empty string
// throws.
std::string after_retries(int retries) {
    return retries > 0 ? ", after " + std::to_string(retries) + " retries" : std::string();
}

// The dialog's message for a failure in one of its steps; none for the
// steps around them.
std::string_view dialog_message(Step step) {
    switch (step) {
        case Step::EnterAndErase:
        case Step::Start:
        case Step::Program:
        case Step::CheckStart:
        case Step::Verify:
        case Step::Finish:
        case Step::VerifyId:
        case Step::Reboot: {
            // A run end with just the step filled in is enough to get the wording, so command line
            // and dialog use one set of messages.
            RunEnd end;
            end.step = step;
            return utility::run_end_message(end);
        }
        default:
            return {};
    }
}

// The cause is looked at before the export's code: a bad file, a dead line or silence explains
// more than the stage at which it struck. The code decides the hint for the remaining causes.
void add_enter_and_erase(Failure& f, const Error& e, const std::string& port) {
    const std::int32_t code = e.export_code.value_or(0);
    if (e.cause == Cause::File) {
        // A key file that became unacceptable after the start (its reason is
        // the detail above): nothing was sent, the board refused nothing, so
        // the export's "unlock refused" is not told either.
        f.call = std::nullopt;
        f.code = 0;
        f.hints.push_back("nothing was sent to the device: mend the file named above and run the update again");
    } else if (e.cause == Cause::Line || e.cause == Cause::Timeout) {
        // The mode query is the first exchange, so silence there may also mean a wrong port. The
        // addition continues the sentence: "... cabled to COM3, and that it is the device's port".
        f.hints.push_back(why_it_failed(e, port) +
                          (code == MCU_UPDATE_ENTER_MODE_QUERY_FAILED ? ", and that it is the device's port" : ""));
    } else if (code == MCU_UPDATE_ENTER_MODE_QUERY_FAILED) {
        f.hints.push_back("the device's answer to the mode query was not accepted");
    } else if (code == MCU_UPDATE_ENTER_SWITCH_FAILED || code == MCU_UPDATE_ENTER_NOT_UPDATE_MODE) {
        f.hints.push_back("the device did not switch to update mode; power-cycle it and try again");
    } else if (code == MCU_UPDATE_ENTER_UNLOCK_FAILED) {
        f.hints.push_back(
            "the device refused the unlock key: the library's key (KRM4420_UNLOCK_KEY) may not be this device's");
        // Added to the hint above, not instead of it: the operator believes a key was set, yet
        // another one was sent.
        if (secrets::unlock_key_source() == secrets::KeySource::EnvironmentIgnored)
            f.hints.push_back(
                "KRM4420_UNLOCK_KEY is set but is not exactly 12 hex digits, so the built-in key was sent");
    } else if (code == MCU_UPDATE_ENTER_ERASE_FAILED) {
        f.hints.push_back("the device refused the erase; power-cycle it and try again");
    }
}

void add_program(Failure& f, const Error& e, const FailureContext& c) {
    f.details.push_back(block_at(e, c.blocks) + after_retries(c.retries));
    // Without a status byte there is nothing to quote, and the general hint below has to do.
    if (e.cause == Cause::Refused && e.status) {
        // An answered refusal: the status byte, and where the image would
        // end, since a board refuses a write past its flash.
        f.details.push_back("the device refused the write with status byte " + hex_byte(*e.status));
        // Refused at block 9, the device took 8. A refusal of block 1 gives no size hint, since an
        // image too large would have had its first blocks accepted.
        const std::uint32_t written = e.block.value_or(1) - 1;
        if (written > 0)
            f.hints.push_back("the device took " + std::to_string(written) +
                              " blocks and refused the next; the image's application ends at " +
                              format_address(protocol::kApplicationAddress +
                                             static_cast<std::uint32_t>(c.image_bytes - protocol::kLoaderAreaSize) -
                                             1) +
                              ": if that is past the end of this board's flash, the image is too large for the board");
    }
    f.hints.push_back(why_it_failed(e, c.port));
    // Not suggested when retries were already made, nor when the line itself failed.
    if (c.retries == 0 && e.cause != Cause::Line)
        f.hints.push_back("--retries N makes a failed step up to N more tries");
}

void add_verify(Failure& f, const Error& e, const FailureContext& c) {
    if (e.cause == Cause::Differs) {
        f.details.push_back("verify mismatch at address " + format_address(e.address.value_or(0)) + " (" +
                            block_at(e, c.blocks) + ")" + after_retries(c.retries));
        f.hints.push_back(
            "the flash does not hold what was written there; run the update again, and if the mismatch stays, the "
            "device's flash may be faulty");
        // The read worked and the contents differ, so the hints about line and answer below do not
        // apply.
        return;
    }
    f.details.push_back("reading " + block_at(e, c.blocks) + after_retries(c.retries));
    f.hints.push_back(why_it_failed(e, c.port));
    if (e.cause == Cause::Device)
        f.hints.push_back("a read answer that carries less than the whole block counts as failed");
}

void add_verify_id(Failure& f, const Error& e, const FailureContext& c) {
    f.details.push_back("reading the ID block back from 0x0800FFE0 after finishing: " + e.message +
                        after_retries(c.retries));
    if (e.cause == Cause::Differs) {
        f.hints.push_back(
            "the device acknowledged the ID block's write but does not hold it; the board will not start this image: "
            "run the update again");
        // The ID block was read and is wrong; asking why the read failed would mislead.
        return;
    }
    f.hints.push_back(why_it_failed(e, c.port));
}

void add_finish(Failure& f, const Error& e, const FailureContext& c) {
    // There is no return here, but the cause matches neither test below, so at most the retry
    // count is added.
    if (e.cause == Cause::File) {
        // The finish pattern's file was refused: the request was never sent.
        f.call = std::nullopt;
        f.code = 0;
        f.details.push_back(e.message);
        f.hints.push_back("nothing was sent to the device: mend the file named above and run the update again");
    }
    // The status is what tells the board's own report of failure from an answer that merely had
    // the wrong form.
    if (e.cause == Cause::Device && e.status) {
        // No export failed: it is the board's own word that fails the step.
        f.call = std::nullopt;
        f.code = 0;
        f.details.push_back(e.message);
    }
    // Stands as a detail of its own, so the leading ", " is cut off; the test keeps substr(2) from
    // an empty string.
    if (c.retries > 0) f.details.push_back(after_retries(c.retries).substr(2));
    if (e.cause == Cause::Line) f.hints.push_back(why_it_failed(e, c.port));
}

void add_reboot(Failure& f, const Error& e, const FailureContext& c) {
    if (c.retries > 0) f.details.push_back(after_retries(c.retries).substr(2));
    // For other causes the dialog's message and the export's code have to speak for themselves.
    if (e.cause == Cause::Line) f.hints.push_back(why_it_failed(e, c.port));
}

// A step of its own (reading before the erase, writing the backup): what
// was being done, and why it failed.
void add_other(Failure& f, const Error& e, const FailureContext& c) {
    // The detail says what was being done, the message why it failed; without a detail the message
    // stands alone.
    std::string line = e.detail.empty() ? e.message : e.detail + ": " + e.message;
    if ((e.step == Step::Read || e.step == Step::ReadBefore) && e.cause == Cause::Timeout)
        line += " (the loader answers ReadMemory only in update mode, after the key)";
    f.details.push_back(line);
    if (e.cause == Cause::Line) f.hints.push_back(why_it_failed(e, c.port));
}

}  // namespace

std::string why_it_failed(const Error& e, const std::string& port) {
    switch (e.cause) {
        case Cause::Line:
            return e.message + "; is the device unplugged or powered off?";
        case Cause::Timeout:
            // A timeout with corrupt frames means that something did arrive, which points to cable
            // or speed and not to a device without power.
            if (e.corrupt_frames > 0)
                return "the device's answers came garbled (" + std::to_string(e.corrupt_frames) +
                       " corrupt frames): check the cable and the line's speed";
            return "the device did not answer in time (device silent): check that it is powered and cabled to " + port;
        case Cause::Refused:
            return "the device answered, but refused" + (e.status ? " (status " + hex_byte(*e.status) + ")" : "");
        case Cause::Device:
            return "the device answered, but not as it must: " + e.message;
        default:
            return e.message;
    }
}

Failure update_failure(const Error& e, const FailureContext& c) {
    Failure f;
    f.error = e;
    f.exit = exit_code_of(e);
    // Empty for steps the dialog has no message for; add_other() then puts the explanation in the
    // details.
    f.message = dialog_message(e.step);
    const std::optional<Export> call = step_info(e.step).call;
    // Both are needed: a step that belongs to an export can also fail without the export having
    // returned a code, and then none is named.
    if (call && e.export_code) {
        f.call = call;
        f.code = *e.export_code;
    }
    switch (e.step) {
        case Step::EnterAndErase:
            f.details.push_back(e.message + after_retries(c.retries));
            add_enter_and_erase(f, e, c.port);
            break;
        case Step::Start:
            f.details.push_back("the image is " + std::to_string(c.image_bytes) +
                                " bytes: it ends within the 0x10000-byte loader area");
            f.hints.push_back("a KRM4420 image holds its application from offset 0x10000 on; is this the right file?");
            break;
        case Step::Program:
            add_program(f, e, c);
            break;
        case Step::Verify:
            add_verify(f, e, c);
            break;
        case Step::VerifyId:
            add_verify_id(f, e, c);
            break;
        case Step::Finish:
            add_finish(f, e, c);
            break;
        case Step::Reboot:
            add_reboot(f, e, c);
            break;
        case Step::CheckStart:
            break;
        default:
            add_other(f, e, c);
            break;
    }
    // Comes after the helper's hints, so where the run left the device is the last thing read.
    if (!c.where_left.empty()) f.hints.push_back(c.where_left);
    return f;
}

Failure connect_failure(const Error& error, const krm::platform::PortError& port_error, const std::string& port,
                        bool given) {
    const platform::ConnectDiagnosis why = platform::diagnose_connect(port_error, port);
    // The values are given by position, so they must follow the order of Failure's fields. An
    // error without an export code is told as a port that could not be opened.
    Failure f{ExitCode::Connect,
              utility::text::kConnectFailed,
              Export::Connect,
              error.export_code.value_or(MCU_UPDATE_CONNECT_PORT_FAILED),
              {},
              {why.hint},
              error};
    f.details.push_back("port: " + port + (given ? "" : " (no --port given)"));
    if (!why.reason.empty()) f.details.push_back(why.reason);
    return f;
}

std::string retry_note(Step step, std::int32_t code, int attempt, int limit, const Error* error, std::uint32_t blocks) {
    std::string what;
    std::string again = "; trying again";
    const bool programming = step == Step::Program;
    // Block and address are named when an error came with the retry. Without one, even these two
    // steps are called "a step" below.
    if ((programming || step == Step::Verify) && error != nullptr) {
        const std::uint32_t block = error->block.value_or(1);
        what = "block " + std::to_string(block) + " of " + std::to_string(blocks) + " at " +
               format_address(protocol::kApplicationAddress + (block - 1) * protocol::kBlockSize);
        again = programming ? "; sending it again" : "; reading it again";
    } else {
        what = step == Step::EnterAndErase ? "entering update mode and erasing"
               : step == Step::Finish      ? "finishing the update"
               : step == Step::Reboot      ? "restarting the device"
               : step == Step::VerifyId    ? "reading the ID block back"
                                           : "a step";
    }
    std::string reason = error != nullptr ? error->message : std::string("failed");
    // Replaces the error's own message, for programming alone; a refusal in another step keeps its
    // message.
    if (error != nullptr && error->cause == Cause::Refused && programming) reason = "the device refused the write";
    const std::optional<Export> call = step_info(step).call;
    // The code carried by the error wins over the one passed in, which serves when there is no
    // error or it has no code.
    const std::int32_t returned_code = error != nullptr ? error->export_code.value_or(code) : code;
    // Two short lines, so that they fit a terminal beside the bars.
    const std::string returned = call ? std::string(export_name(*call)) + " returned " : "the check gave ";
    // The first retry of three reads "retry 1 of 3"; a step without an export says "the check
    // gave" before the code.
    return std::string(kProgramName) + ": " + what + ", retry " + std::to_string(attempt) + " of " +
           std::to_string(limit) + "\n  " + returned + std::to_string(returned_code) + ": " + reason + again;
}

}  // namespace krm::cli

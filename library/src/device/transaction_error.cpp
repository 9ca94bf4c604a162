/*
 * Turns a failed step into an Error with a cause and a readable text. step_error is the entry for
 * a step: if its last transaction did not succeed, transaction_error explains that transaction
 * from its record; otherwise cause_of_code explains the step's own result code. The tests in
 * transaction_error run from the strongest evidence to the weakest: the device's status byte, then
 * a port failure, then the bare result.
 */
#include "transaction_error.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "KRM4420_MCU_Update.h"
#include "protocol.h"

namespace krm {
namespace {

// Two digits at least, so 5 reads 0x05; the longest text takes five of the eight bytes with its
// NUL.
std::string hex_byte(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(byte));
    return text;
}

// Returns an owned string, so that callers can join it to literals with +.
std::string command_of(const TransactionRecord& record) {
    return std::string(protocol::command_name(record.group, record.command));
}

// "2 s", "300 ms".
std::string duration_of(std::chrono::milliseconds ms) {
    // Only whole seconds are shortened: 2000 gives 2 s, 1500 stays 1500 ms.
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

Error timed_out(Step step, const TransactionRecord& record) {
    const std::string in = " in " + duration_of(record.timeout) + " to " + command_of(record);
    // With no dropped frames the line was silent; otherwise an answer may have come garbled, so
    // the text says no valid answer and the count goes into the error.
    if (record.corrupt_frames == 0) return make_error(step, Cause::Timeout, "no answer" + in);
    Error error =
        make_error(step, Cause::Timeout,
                   "no valid answer" + in + ": " + std::to_string(record.corrupt_frames) +
                       (record.corrupt_frames == 1 ? " corrupt frame" : " corrupt frames") + " dropped meanwhile");
    error.corrupt_frames = record.corrupt_frames;
    return error;
}

// Expects a record whose port_error is set. The result tells a request that could not be written
// from a port that failed during the wait.
Error port_failed(Step step, const TransactionRecord& record) {
    const std::string& os = record.port_error.message;
    Error error =
        make_error(step, Cause::Line,
                   record.result == protocol::kCommandWriteFailed
                       ? "writing " + command_of(record) + " to the port failed: " + os
                       : "the port failed: " + os + " (while " + command_of(record) + " waited for its answer)");
    error.os_error = os;
    return error;
}

// The caller unwraps the optional status and passes it in, so this function does not test it
// again.
Error refused(Step step, const TransactionRecord& record, std::uint8_t status) {
    Error error = make_error(step, Cause::Refused,
                             "the device refused " + command_of(record) + " with status " + hex_byte(status));
    error.status = status;
    return error;
}

// The cause of a step whose own transactions went through: its code alone
// says what went wrong.
Error cause_of_code(Step step, std::int32_t code) {
    // The codes tested after the switch are read this way only for these three steps, which work
    // block by block.
    const bool pass = step == Step::Program || step == Step::Verify || step == Step::VerifyId;
    // A code that its step does not name here leaves the switch and ends at the Internal error at
    // the bottom.
    switch (step) {
        case Step::EnterAndErase:
        case Step::EnterAndUnlock:
            if (code == MCU_UPDATE_ENTER_NOT_UPDATE_MODE)
                return make_error(step, Cause::Device, "the device does not report update mode (GetMode is not 1)");
            break;
        case Step::Start:
        case Step::CheckStart:
            if (code == MCU_UPDATE_START_NO_APPLICATION)
                return make_error(step, Cause::Usage, "the image has nothing beyond its 0x10000-byte loader area");
            break;
        case Step::Finish:
            if (code == MCU_UPDATE_FINISH_ID_BLOCK_FAILED)
                return make_error(step, Cause::Usage, "no image is loaded, or it is too short to hold the ID block");
            break;
        default:
            break;
    }
    if (pass && code == MCU_UPDATE_CHECK_DIFFERS)  // DoUpdate's -23 always comes with a failed write
        return make_error(step, Cause::Differs,
                          step == Step::VerifyId ? "the ID block read back differs from the image's"
                                                 : "the block read back differs from the image");
    // The transaction itself succeeded here, so the short length is the only sign of trouble.
    if (pass && code == MCU_UPDATE_CHECK_READ_FAILED)
        return make_error(step, Cause::Device, "the read answer carried fewer bytes than were asked for");
    if (pass && (code == MCU_UPDATE_WRITE_NO_IMAGE || code == MCU_UPDATE_CHECK_IMAGE_GONE))
        return make_error(step, Cause::Usage, "no image is loaded, or the one loaded is too short for this block");
    if (pass && code == MCU_UPDATE_WRITE_NOTHING_LEFT)
        return make_error(step, Cause::Internal, "the pass has no block left (it was not started, or has ended)");
    // Keeps the number in the text, so that a code without a case above can still be traced.
    return make_error(step, Cause::Internal, "unexpected result " + std::to_string(code));
}

}  // namespace

Error transaction_error(Step step, const TransactionRecord& record) {
    // An answer that came is the device's word, whatever the port did after it.
    if (record.status && *record.status != protocol::kStatusOk) return refused(step, record, *record.status);
    // Tested before the result, since a port that hung up also ends as a time-out and would
    // otherwise be reported as a silent device.
    if (record.port_error) return port_failed(step, record);
    switch (record.result) {
        case protocol::kCommandTimedOut:
            return timed_out(step, record);
        case protocol::kCommandNoPort:
            return make_error(step, Cause::Line, "the port is not open");
        // Reached only when the failed write left no port error to quote.
        case protocol::kCommandWriteFailed:
            return make_error(step, Cause::Line, "writing " + command_of(record) + " to the port failed");
        case protocol::kCommandSecretRefused:
            // The file's own reason: the board never saw the request, so
            // nothing about it may be blamed on the board.
            return make_error(
                step, Cause::File,
                command_of(record) + " was not sent: " +
                    (record.secret_refusal.empty() ? "its key or pattern file was refused" : record.secret_refusal));
        // A control status byte of 0 has already returned as refused above, so a 0 here means that
        // no answer was accepted.
        case protocol::kCommandNotAccepted:
            return make_error(step, Cause::Device,
                              "the answer to " + command_of(record) + " was not accepted (its length does not fit)");
        // Takes the results without a case of their own, such as -13 and -14, where nothing was
        // sent.
        default:
            return make_error(step, Cause::Internal,
                              command_of(record) + " was not sent (result " + std::to_string(record.result) + ")");
    }
}

Error step_error(Step step, std::int32_t code, const std::optional<TransactionRecord>& last) {
    // Without a transaction, or after a successful one, the step's code is the only evidence. A
    // transaction that failed takes precedence over the code.
    Error error =
        last && last->result != protocol::kCommandOk ? transaction_error(step, *last) : cause_of_code(step, code);
    // The code is recorded only for steps whose step_info has a call; for the others the field
    // keeps its default.
    if (step_info(step).call) error.export_code = code;
    return error;
}

}  // namespace krm

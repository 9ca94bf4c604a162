/*
 * Compares an image with what a board holds and turns the outcome into a verdict. A LabRun does
 * the exchanges with the board; when a step fails, the job returns through run.end() before any
 * comparison or verdict is made here.
 */
#include "krm4420/lab_jobs.h"
#include "lab_run.h"

namespace krm {
namespace {

// Equal bytes are not a board that starts them: that takes a finished
// update too.
void give_verdict(LabResult& result) {
    const Comparison& c = *result.comparison;
    // A difference outranks the finish status: a board that both differs and is unfinished gets
    // Differs, with the address of the first difference.
    if (!c.equal()) {
        result.verdict = Verdict::Differs;
        Error error = make_error(Step::Compare, Cause::Differs, "the board does not hold the image");
        error.address = c.first_difference;
        result.error = std::move(error);
    } else if (result.finish_status != kFinishedStatus) {
        result.verdict = Verdict::Unfinished;
        Error error = make_error(Step::Compare, Cause::Device, "the board does not report its update finished");
        error.status = result.finish_status;
        result.error = std::move(error);
    } else {
        result.verdict = Verdict::Equal;
    }
}

}  // namespace

VerifyJob::VerifyJob(Session& session, Image image, LabOptions options, UpdateObserver* observer,
                     const CancelToken* cancel)
    : session_(session), image_(std::move(image)), options_(options), observer_(observer), cancel_(cancel) {}

LabResult VerifyJob::run() {
    LabRun run(session_, options_, observer_, cancel_);
    if (!run.may_start(Step::EnterAndUnlock) || !run.unlock_and_read_id()) return run.end();
    Bytes application;
    application.reserve(image_.application_bytes());
    // Gathers the pieces in arrival order, so the comparison sees one contiguous application.
    const ByteSink append = [&](std::span<const std::uint8_t> piece) -> std::optional<Error> {
        application.insert(application.end(), piece.begin(), piece.end());
        return std::nullopt;
    };
    if (!run.read_application(image_.application_bytes(), append)) return run.end();
    LabResult& result = run.result();
    result.comparison = compare(image_.bytes(), *result.id_block, application);
    // Must come before the verdict, which reads finish_status, and before the restart, so that the
    // status belongs to the board as it was read.
    run.ask_finish_status();
    if (options_.reboot) run.restart();
    give_verdict(result);
    return run.end();
}

}  // namespace krm

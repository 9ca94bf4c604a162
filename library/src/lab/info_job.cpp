/*
 * Asks the board its questions and, when with_id is set, also unlocks it, reads the ID block and
 * restarts it.
 */
#include "krm4420/lab_jobs.h"
#include "lab_run.h"

namespace krm {

InfoJob::InfoJob(Session& session, LabOptions options, UpdateObserver* observer, const CancelToken* cancel)
    : session_(session), options_(options), observer_(observer), cancel_(cancel) {}

LabResult InfoJob::run() {
    LabRun run(session_, options_, observer_, cancel_);
    // Each && stops the chain at the first failure, so a failed unlock or ID read is not followed
    // by a restart.
    if (run.may_start(Step::Info) && run.ask_info() && options_.with_id && run.unlock_and_read_id()) run.restart();
    return run.end();
}

}  // namespace krm

// What the lab's jobs share: one run on a connected session, its steps told
// on the job's event channel and timed, and the parts every job is made of
// (update mode with the key and the ID block, a read of the application
// area, the finish status, the restart). Each part keeps what it read in
// the result and says whether the job may go on.
#pragma once

#include <cstdint>

#include "job_events.h"
#include "job_run.h"
#include "krm4420/lab_jobs.h"
#include "krm4420/session.h"

namespace krm {

class LabRun : private JobRun<LabOptions, LabResult> {
public:
    LabRun(Session& session, const LabOptions& options, UpdateObserver* observer, const CancelToken* cancel);

    // Whether the job may touch the board: connected, and not asked to stop
    // before it began. first: the step the job would begin with.
    bool may_start(Step first);
    // GetMode and the other questions (Step::Info), into the result's device.
    bool ask_info();
    // Update mode and the key (Step::EnterAndUnlock), then the ID block.
    bool unlock_and_read_id();
    // `length` bytes of the application area into the sink (Step::Read).
    bool read_application(std::uint32_t length, const ByteSink& sink);
    // GetFinishStatus (Step::FinishStatus); unanswered leaves it empty.
    void ask_finish_status();
    // Reboot (Step::Reboot), asked once: a board that restarted does not
    // answer a second.
    void restart();

    // Ends the job with this error.
    void fail(Error error) { result_.error = std::move(error); }
    LabResult& result() { return result_; }
    // The result with the steps' times and the job's duration.
    LabResult end();
};

}  // namespace krm

// What a job's run keeps, whatever the job: the session it works on, its
// options, the cancel token, its one event channel, the result it fills
// and when it began; and how a run ends, with the steps' times and its
// duration in the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "job_events.h"
#include "krm4420/cancel.h"
#include "krm4420/error.h"
#include "krm4420/session.h"

namespace krm {

template <class Options, class Result>
class JobRun {
protected:
    JobRun(Session& session, const Options& options, const CancelToken* cancel, UpdateObserver* observer, bool verify,
           std::uint64_t application_bytes)
        : session_(session),
          options_(options),
          cancel_(cancel),
          events_(observer, session.passes(), verify, application_bytes) {}

    // Why the run cannot begin: a job works on a connected session.
    std::optional<Error> not_connected() const {
        if (session_.connected()) return std::nullopt;
        return make_error(Step::Connect, Cause::Usage, "the session is not connected to a board");
    }

    // The result, with the steps' times and the run's duration.
    const Result& stamped() {
        result_.steps = events_.times();
        result_.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        return result_;
    }

    using Clock = std::chrono::steady_clock;

    Session& session_;
    const Options& options_;
    const CancelToken* const cancel_;
    JobEvents events_;
    Result result_;
    const Clock::time_point started_ = Clock::now();
};

}  // namespace krm

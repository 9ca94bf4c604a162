/*
 * Wraps the session's calls as the steps of a lab job. Each step reports its begin and end to the
 * observer, stores what it read in the shared result_, and on a failure that ends the job records
 * the error and returns false. Jobs call may_start first, chain the steps while they return true,
 * and finish with end().
 */
#include "lab_run.h"

#include <variant>

#include "protocol.h"

namespace krm {

LabRun::LabRun(Session& session, const LabOptions& options, UpdateObserver* observer, const CancelToken* cancel)
    : JobRun(session, options, cancel, observer, false, 0) {}

bool LabRun::may_start(Step first) {
    // The connection is tested before the cancel request, so a job that is both unconnected and
    // cancelled reports the missing connection.
    if (auto refused = not_connected()) {
        fail(std::move(*refused));
        return false;
    }
    if (cancel_requested(cancel_)) {
        fail(make_error(first, Cause::Cancelled, "stopped on request before the board was touched"));
        return false;
    }
    return true;
}

bool LabRun::ask_info() {
    events_.begin(Step::Info);
    auto info = session_.info();
    const auto* device = std::get_if<DeviceInfo>(&info);
    // The end is reported before the error is handled, so that a failed step is closed for the
    // observer too.
    events_.end(Step::Info, device != nullptr);
    if (device == nullptr) {
        fail(std::get<Error>(std::move(info)));
        return false;
    }
    result_.device = *device;
    return true;
}

bool LabRun::unlock_and_read_id() {
    events_.begin(Step::EnterAndUnlock);
    auto refused = session_.enter_and_unlock();
    events_.end(Step::EnterAndUnlock, !refused);
    if (refused) {
        fail(std::move(*refused));
        return false;
    }
    ReadOptions read;
    read.retries = options_.retries;
    auto id = session_.read_id_block(read);
    if (auto* failed = std::get_if<Error>(&id)) {
        fail(std::move(*failed));
        return false;
    }
    result_.id_block = std::get<IdBlock>(id);
    return true;
}

bool LabRun::read_application(std::uint32_t length, const ByteSink& sink) {
    events_.begin(Step::Read, length);
    ReadOptions read;
    read.retries = options_.retries;
    read.cancel = cancel_;
    read.progress = [this](std::uint64_t done, std::uint64_t total) {
        // Progress arrives after the sink has taken a piece, so after a failure or a cancel
        // bytes_read still tells how much was delivered. For the percentage, 1024 of 4096 gives
        // 25; the test for 0 avoids a division by zero.
        result_.bytes_read = done;
        events_.progress(Step::Read, done, total, total > 0 ? static_cast<int>(done * 100 / total) : 100);
    };
    auto failed = session_.read_flash(protocol::kApplicationAddress, length, sink, read);
    events_.end(Step::Read, !failed);
    if (failed) {
        fail(std::move(*failed));
        return false;
    }
    return true;
}

void LabRun::ask_finish_status() {
    events_.begin(Step::FinishStatus);
    const auto status = session_.ask_finish_status(options_.retries);
    // No answer is not a failure of the job: the field stays empty, and only the step is reported
    // as unsuccessful.
    if (const auto* read = std::get_if<std::uint8_t>(&status)) result_.finish_status = *read;
    events_.end(Step::FinishStatus, result_.finish_status.has_value());
}

void LabRun::restart() {
    events_.begin(Step::Reboot);
    // Set before the request, so the result shows that a restart was tried even if it went
    // unanswered. Its error is kept apart from result_.error, so what was read before still
    // counts.
    result_.restart_made = true;
    result_.restart_error = session_.restart();
    events_.end(Step::Reboot, !result_.restart_error);
}

LabResult LabRun::end() {
    return stamped();
}

}  // namespace krm

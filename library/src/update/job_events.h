// A job's one channel out: turns what the sequencer shows (bars, retries,
// the parts of a run) and what the job does around it (the read before the
// erase, notes) into UpdateEvents, and keeps what the result tells of them:
// the steps' times, the retries made, how the run ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "krm4420/sequencer.h"
#include "krm4420/update.h"
#include "update_passes.h"

namespace krm {

class JobEvents final : public SequencerView {
public:
    // application_bytes: what each pass moves, for the passes' StepStarted.
    JobEvents(UpdateObserver* observer, const UpdatePasses& passes, bool verify, std::uint64_t application_bytes)
        : observer_(observer), passes_(passes), verify_(verify), application_bytes_(application_bytes) {}

    void begin(Step step, std::uint64_t total = 0);
    void end(Step step, bool ok);
    void progress(Step step, std::uint64_t done, std::uint64_t total, int percent);
    void note(std::string_view text);

    // The sequencer's view.
    void show_progress(ProgressBar bar, std::int32_t percent) override;
    bool is_check_option_ticked() override { return verify_; }
    void show_run_end(const RunEnd& end) override { run_end_ = end; }
    void show_retry(Step step, std::int32_t code, int attempt, int limit, const Error* error) override;
    void step_begins(Step step) override;
    void step_ends(Step step, bool succeeded) override { end(step, succeeded); }

    const StepTimes& times() const { return times_; }
    int retries_used() const { return retries_used_; }
    const RunEnd& run_end() const { return run_end_; }
    // The step under way (between its begin and end); None between steps.
    Step current() const { return current_; }

private:
    using Clock = std::chrono::steady_clock;

    void emit(const UpdateEvent& event) {
        if (observer_ != nullptr) observer_->on_event(event);
    }
    void add_time(Step step, double seconds);

    UpdateObserver* const observer_;
    const UpdatePasses& passes_;
    const bool verify_;
    const std::uint64_t application_bytes_;
    Step current_ = Step::None;
    Clock::time_point began_{};
    StepTimes times_;
    int retries_used_ = 0;
    RunEnd run_end_;
};

}  // namespace krm

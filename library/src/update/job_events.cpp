/*
 * Turns the calls of the job and the sequencer into UpdateEvents for the observer and keeps the
 * running figures the result needs. begin() and end() bracket a step and share one start time and
 * one current step, so steps follow each other and do not nest. Times and retries are counted even
 * when there is no observer.
 */
#include "job_events.h"

namespace krm {

void JobEvents::begin(Step step, std::uint64_t total) {
    current_ = step;
    began_ = Clock::now();
    UpdateEvent event;
    event.kind = UpdateEvent::Kind::StepStarted;
    event.step = step;
    event.total = total;
    emit(event);
}

void JobEvents::end(Step step, bool ok) {
    const double seconds = std::chrono::duration<double>(Clock::now() - began_).count();
    // An end for a step other than the current one leaves current_ alone, yet its time is still
    // measured from the latest begin().
    if (step == current_) current_ = Step::None;
    add_time(step, seconds);
    UpdateEvent event;
    event.kind = UpdateEvent::Kind::StepEnded;
    event.step = step;
    event.ok = ok;
    event.seconds = seconds;
    emit(event);
}

void JobEvents::add_time(Step step, double seconds) {
    // A step that runs more than once keeps one entry: 2.0 s and then 1.5 s give 3.5 s, at the
    // place where it first appeared.
    for (auto& [name, total] : times_) {
        if (name == step) {
            total += seconds;
            return;
        }
    }
    times_.emplace_back(step, seconds);
}

void JobEvents::progress(Step step, std::uint64_t done, std::uint64_t total, int percent) {
    UpdateEvent event;
    event.kind = UpdateEvent::Kind::Progress;
    event.step = step;
    event.done = done;
    event.total = total;
    event.percent = percent;
    emit(event);
}

void JobEvents::note(std::string_view text) {
    UpdateEvent event;
    event.kind = UpdateEvent::Kind::Note;
    event.text = text;
    emit(event);
}

void JobEvents::step_begins(Step step) {
    const bool pass = step == Step::Program || step == Step::Verify;
    begin(step, pass ? application_bytes_ : 0);
}

// The bars as the dialog moves them, with the bytes behind a pass's bar
// while that pass runs (a bar reset before its pass moves none).
void JobEvents::show_progress(ProgressBar bar, std::int32_t percent) {
    if (bar == ProgressBar::Erase) {
        progress(Step::EnterAndErase, 0, 0, percent);
        return;
    }
    const Step step = bar == ProgressBar::Update ? Step::Program : Step::Verify;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // Positions are read for the pass under way alone; otherwise done and total go out as 0 and
    // just the percentage counts.
    if (step == current_) {
        const UpdatePasses::Position at =
            step == Step::Program ? passes_.program_position() : passes_.verify_position();
        done = at.done;
        total = at.total;
    }
    progress(step, done, total, percent);
}

void JobEvents::show_retry(Step step, std::int32_t code, int attempt, int limit, const Error* error) {
    // The job also reads this count to tell whether an erase was attempted before a cancel.
    ++retries_used_;
    UpdateEvent event;
    event.kind = UpdateEvent::Kind::Retry;
    event.step = step;
    event.code = code;
    event.attempt = attempt;
    event.limit = limit;
    event.error = error;
    emit(event);
}

}  // namespace krm

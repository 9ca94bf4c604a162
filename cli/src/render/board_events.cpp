/*
 * Translates the update's events into calls on a display and, after each event, passes a pending
 * interrupt on to the cancel token. on_event sorts events by kind; started resets the counters
 * that progressed and read_before_progressed then compare against, so a step's start must arrive
 * before its progress. The display and the token are held by reference and must outlive this
 * object.
 */
#include "board_events.h"

#include <string>

#include "failure.h"
#include "format.h"
#include "update_failure.h"

namespace krm::cli {
namespace {

// The result indexes bytes_shown_, which has three entries, so the bars' values must stay within 0
// to 2.
std::size_t index_of(ProgressBar bar) {
    return static_cast<std::size_t>(bar);
}

// The bar of a step whose progress the display shows.
std::optional<ProgressBar> bar_of(Step step) {
    switch (step) {
        case Step::EnterAndErase:
            return ProgressBar::Erase;
        case Step::Program:
            return ProgressBar::Update;
        case Step::Verify:
            return ProgressBar::Check;
        default:
            return std::nullopt;
    }
}

}  // namespace

BoardEvents::BoardEvents(BoardObserver& display, std::uint32_t blocks, const char* reading_for,
                         std::function<bool()> interrupted, CancelToken& cancel)
    : display_(display),
      blocks_(blocks),
      reading_for_(reading_for),
      interrupted_(std::move(interrupted)),
      cancel_(cancel) {}

void BoardEvents::on_event(const UpdateEvent& event) {
    switch (event.kind) {
        case UpdateEvent::Kind::StepStarted:
            started(event);
            break;
        case UpdateEvent::Kind::StepEnded:
            ended(event);
            break;
        case UpdateEvent::Kind::Progress:
            progressed(event);
            break;
        case UpdateEvent::Kind::Retry:
            display_.note(retry_note(event.step, event.code, event.attempt, event.limit, event.error, blocks_));
            display_.retry_made(event.step, event.attempt, event.limit, event.code);
            break;
        case UpdateEvent::Kind::Note:
            display_.note(std::string(kProgramName) + ": " + std::string(event.text));
            break;
    }
    // Polled after the event is shown, whatever its kind, so a stop waits for the next event. An
    // empty function is allowed and means no polling; calling it would throw.
    if (interrupted_ && interrupted_()) cancel_.cancel();
}

void BoardEvents::started(const UpdateEvent& event) {
    display_.step_started(event.step);
    if (event.step == Step::EnterAndErase) display_.erase_begins();
    if (event.step == Step::ReadBefore) read_decade_ = 0;
    const auto bar = bar_of(event.step);
    if (bar && *bar != ProgressBar::Erase) {
        // A step that starts again counts from zero; with the old count kept, its blocks would not
        // show until they passed the earlier mark.
        bytes_shown_[index_of(*bar)] = 0;
        display_.pass_begins(*bar, event.total);
    }
}

void BoardEvents::ended(const UpdateEvent& event) {
    if (event.step == Step::EnterAndErase) display_.erase_ends(event.ok);
    display_.step_ended(event.step, event.ok);
}

// A pass's bar moves block by block, as the dialog's; the erase bar by the
// dialog's fixed steps.
void BoardEvents::progressed(const UpdateEvent& event) {
    if (event.step == Step::ReadBefore) {
        read_before_progressed(event);
        return;
    }
    const auto bar = bar_of(event.step);
    if (!bar) return;
    std::uint64_t& shown = bytes_shown_[index_of(*bar)];
    // Only a rise in the byte count is a new block: done values of 256, 256 and 512 give two
    // block_done calls. The percent is passed on each time.
    if (*bar != ProgressBar::Erase && event.done > shown) {
        shown = event.done;
        display_.block_done(*bar);
    }
    display_.set_percent(*bar, event.percent);
}

// The read before the erase says how far it got every tenth.
void BoardEvents::read_before_progressed(const UpdateEvent& event) {
    if (event.total == 0) return;
    // Whole tenths, rounded down: 350 of 1000 bytes gives 3, noted as 30%. A jump from 1 to 4
    // notes only 40%, and the full read (10) is not noted.
    const int decade = static_cast<int>(event.done * 10 / event.total);
    if (decade <= read_decade_ || decade >= 10) return;
    read_decade_ = decade;
    display_.note(std::string(kProgramName) + ": " + reading_for_ + " " + std::to_string(decade * 10) + "% (" +
                  format_size(event.done) + " of " + format_size(event.total) + ")");
}

}  // namespace krm::cli

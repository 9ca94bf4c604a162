// What a board's update tells whoever shows it: the erase, the two passes
// block by block, the bars' percents, and notes (retries). The single-board
// display (Progress), the station's rows and the JSON event stream each
// implement it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "krm4420/sequencer.h"
#include "krm4420/step.h"

namespace krm::cli {

class BoardObserver {
public:
    virtual ~BoardObserver() = default;

    virtual void set_percent(ProgressBar bar, int percent) = 0;
    virtual void erase_begins() = 0;
    virtual void erase_ends(bool succeeded) = 0;
    virtual void pass_begins(ProgressBar bar, std::uint64_t total_bytes) = 0;
    virtual void block_done(ProgressBar bar) = 0;
    // A line for the operator (a retry, a warning).
    virtual void note(const std::string& line) = 0;

    // The steps, for displays that show more than the three bars.
    virtual void step_started(Step step) { (void)step; }
    virtual void step_ended(Step step, bool succeeded) {
        (void)step;
        (void)succeeded;
    }
    // A failed step is made again (attempt from 1 to limit).
    virtual void retry_made(Step step, int attempt, int limit, std::int32_t code) {
        (void)step;
        (void)attempt;
        (void)limit;
        (void)code;
    }
};

}  // namespace krm::cli

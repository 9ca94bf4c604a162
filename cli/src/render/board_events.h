// A board's update events as the updater shows them: the job's one event
// channel turned into a display's bars, steps and notes (the single-board
// progress, a station's row and JSON events, both BoardObservers). It also
// turns the operator's Ctrl-C into the job's cancel token: the program
// polls its interrupt flag as the events come, between blocks and steps.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "board_observer.h"
#include "krm4420/cancel.h"
#include "krm4420/update.h"

namespace krm::cli {

class BoardEvents final : public UpdateObserver {
public:
    // blocks: the image's, for retry notes; reading_for: "backup" or
    // "compare", how notes name the read before the erase.
    BoardEvents(BoardObserver& display, std::uint32_t blocks, const char* reading_for,
                std::function<bool()> interrupted, CancelToken& cancel);

    void on_event(const UpdateEvent& event) override;

private:
    void started(const UpdateEvent& event);
    void ended(const UpdateEvent& event);
    void progressed(const UpdateEvent& event);
    void read_before_progressed(const UpdateEvent& event);

    BoardObserver& display_;
    const std::uint32_t blocks_;
    const char* const reading_for_;
    const std::function<bool()> interrupted_;
    CancelToken& cancel_;
    std::array<std::uint64_t, 3> bytes_shown_{};  // by bar: the bytes its blocks have shown
    int read_decade_ = 0;
};

}  // namespace krm::cli

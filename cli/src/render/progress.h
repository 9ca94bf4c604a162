// The updater's progress display. On a terminal: three labelled bars (erase,
// update, check) redrawn in place by a small thread, so that a step that
// blocks for seconds still shows that it runs. Elsewhere (a log, a pipe): one
// line each time a bar passes another 10 %. Quiet: nothing.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "board_observer.h"
#include "krm4420/sequencer.h"
#include "platform.h"

namespace krm::cli {

using Clock = std::chrono::steady_clock;

enum class ProgressStyle { Bars, Lines, Silent };

// One pass over the application area (programming or verifying).
struct PassStats {
    enum class State { Pending, Running, Done, Stopped };
    State state = State::Pending;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint32_t blocks_done = 0;
    Clock::time_point started{};
    Clock::time_point ended{};

    double seconds(Clock::time_point now) const;
    double bytes_per_second(Clock::time_point now) const;
};

struct EraseStats {
    enum class State { Pending, Busy, Done, Failed };
    State state = State::Pending;
    Clock::time_point started{};
    Clock::time_point ended{};

    double seconds(Clock::time_point now) const;
};

struct ProgressModel {
    std::array<int, 3> percent{};
    EraseStats erase;
    PassStats update;
    PassStats check;
    bool verify = false;
};

struct BarLayout {
    bool utf8 = false;
    int columns = 80;
};

// One bar line of the terminal display, without line end, at most
// layout.columns - 1 columns wide.
std::string render_bar_line(const ProgressModel& model, ProgressBar bar, Clock::time_point now, int spinner_frame,
                            const BarLayout& layout);
// One line of the line-by-line display.
std::string render_progress_line(const ProgressModel& model, ProgressBar bar, Clock::time_point now);

class Progress final : public BoardObserver {
public:
    Progress(ProgressStyle style, bool verify, std::ostream& out, std::ostream& err,
             const platform::ConsoleInfo& console);
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void set_percent(ProgressBar bar, int percent) override;
    void erase_begins() override;
    void erase_ends(bool succeeded) override;
    void pass_begins(ProgressBar bar, std::uint64_t total_bytes) override;
    void block_done(ProgressBar bar) override;

    // A line for the operator on standard error, kept clear of the bars.
    void note(const std::string& line) override;

    // Draws the last state and leaves the terminal as it was found; nothing
    // is drawn after this.
    void close();

    ProgressModel model() const;

private:
    void start_bars();
    void ticker();
    void draw_bars_locked();
    void clear_bars_locked();
    void print_above_bars_locked(std::ostream& stream, const std::string& line);
    PassStats& pass_locked(ProgressBar bar);

    const ProgressStyle style_;
    std::ostream& out_;
    std::ostream& err_;
    const platform::ConsoleInfo console_;
    BarLayout layout_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    ProgressModel model_;
    std::array<int, 3> printed_decade_{};
    bool drawn_ = false;
    bool dirty_ = true;
    bool closed_ = false;
    int spinner_frame_ = 0;
    std::thread ticker_;
};

}  // namespace krm::cli

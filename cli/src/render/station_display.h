// The display of several boards at once. On a terminal: one row per board
// (port, step, bar, percent, rate, time left), redrawn in place by a small
// thread. Elsewhere: one line each time a board's step passes another 10 %,
// each line prefixed with the board's port. Thread-safe: every board's
// thread reports to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace krm::cli {

enum class DisplayStyle { Rows, Lines, Silent };

class StationDisplay {
public:
    StationDisplay(std::vector<std::string> names, DisplayStyle style, std::ostream& out,
                   const platform::ConsoleInfo& console);
    ~StationDisplay();
    StationDisplay(const StationDisplay&) = delete;
    StationDisplay& operator=(const StationDisplay&) = delete;

    // A step begins on a board; total_bytes 0 for a step that moves no
    // bytes (it shows a spinner and its percent, if told one).
    void begin_step(std::size_t row, const std::string& label, std::uint64_t total_bytes);
    void advance(std::size_t row, std::uint64_t done_bytes);
    void set_percent(std::size_t row, int percent);
    // The board's last word: "passed in 42.1 s", "FAILED: program, -23".
    void finish(std::size_t row, const std::string& outcome);
    // A line for the operator, kept clear of the rows.
    void note(std::size_t row, const std::string& line);
    // Draws the last state; nothing is drawn after this.
    void close();

    // One row as drawn, at most `columns` - 1 wide (for tests).
    std::string render_row(std::size_t row, std::chrono::steady_clock::time_point now) const;

private:
    struct Row {
        std::string name;
        std::string label = "waiting";
        std::uint64_t total = 0;
        std::uint64_t done = 0;
        int percent = -1;
        std::chrono::steady_clock::time_point step_started{};
        std::string outcome;
        int printed_decade = 0;
    };

    void ticker();
    void draw_locked();
    void clear_locked();
    std::string render_locked(const Row& row, std::chrono::steady_clock::time_point now) const;
    void print_line_locked(std::size_t row);

    const DisplayStyle style_;
    std::ostream& out_;
    const platform::ConsoleInfo console_;
    int columns_ = 80;
    std::size_t name_width_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Row> rows_;
    bool drawn_ = false;
    bool closed_ = false;
    int spinner_ = 0;
    std::thread ticker_;
};

}  // namespace krm::cli

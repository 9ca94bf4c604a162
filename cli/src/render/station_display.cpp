/*
 * Keeps one state record per board under a single mutex and shows it in one of two ways. In the
 * Rows style the reporting calls change the record, and a ticker thread repaints all rows at each
 * frame interval. In the Lines style there is no thread, and the reporting calls print for
 * themselves. Methods ending in _locked expect the caller to hold the mutex, which is not
 * recursive, so they must not call the public ones. close() stops the thread and leaves the last
 * state on the screen.
 */
#include "station_display.h"

#include <algorithm>
#include <cstdio>

#include "format.h"
#include "terminal_codes.h"

namespace krm::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace terminal;

// Each cell stands for 5 %: 37 % fills 37 * 20 / 100 = 7 cells.
constexpr int kBarWidth = 20;

std::string cursor_up(std::size_t n) { return "\x1b[" + std::to_string(n) + "A"; }

// Cut to `width` columns (names of ports can be long by-id paths): the end,
// which tells adapters apart, is kept.
std::string fit(const std::string& text, std::size_t width) {
    if (text.size() <= width) return text + std::string(width - text.size(), ' ');
    // A 40-character name in 28 columns becomes "..." and its last 25 characters. The width must
    // be at least 3 here or the subtraction wraps; names are cut at 28 and labels at 9, so it is.
    return "..." + text.substr(text.size() - (width - 3));
}

}  // namespace

StationDisplay::StationDisplay(std::vector<std::string> names, DisplayStyle style, std::ostream& out,
                               const platform::ConsoleInfo& console)
    : style_(style), out_(out), console_(console) {
    columns_ = console.columns > 0 ? console.columns : 80;
    for (auto& name : names) {
        // The size is read before the name is moved into its row below.
        name_width_ = std::max(name_width_, name.size());
        Row row;
        row.name = std::move(name);
        rows_.push_back(std::move(row));
    }
    name_width_ = std::min<std::size_t>(name_width_, 28);
    if (style_ == DisplayStyle::Rows) {
        out_ << kHideCursor << std::flush;
        // Started last, when the rows and widths are final: the thread reads them at once, and no
        // row is added later.
        ticker_ = std::thread([this] { ticker(); });
    }
}

StationDisplay::~StationDisplay() { close(); }

void StationDisplay::ticker() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        draw_locked();
        // Waiting releases the mutex, which is when the boards' threads get to report. close()
        // wakes it early; a spurious wake-up merely draws one more frame.
        wake_.wait_for(lock, kFrameInterval);
    }
}

std::string StationDisplay::render_row(std::size_t row, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return render_locked(rows_.at(row), now);
}

std::string StationDisplay::render_locked(const Row& row, Clock::time_point now) const {
    std::string line = fit(row.name, name_width_) + "  ";
    // An outcome takes the place of label, bar and rate for good, as nothing clears it.
    if (!row.outcome.empty()) return line + row.outcome;
    line += fit(row.label, 9) + " ";
    int percent = row.percent;
    // Bytes win over a told percentage: 1536 of 4096 gives 37, whatever set_percent() said.
    if (row.total > 0) percent = static_cast<int>(row.done * 100 / row.total);
    const int filled = percent < 0 ? 0 : std::min(kBarWidth, percent * kBarWidth / 100);
    if (percent < 0) {
        static constexpr char kSpinner[] = "|/-\\";
        // The spinner and three blanks take four columns, as "%3d%%" does, so the text after the
        // bar does not shift.
        line += "[" + std::string(kBarWidth, ' ') + "] " + kSpinner[spinner_ % 4] + "   ";
    } else {
        char pct[8];
        std::snprintf(pct, sizeof pct, "%3d%%", std::min(percent, 100));
        line += "[" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(kBarWidth - filled), ' ') + "] " + pct;
    }
    if (row.total > 0 && row.done > 0) {
        // No rate is worked out until time has passed and bytes have moved, which keeps both
        // divisions below away from zero.
        const double seconds = std::chrono::duration<double>(now - row.step_started).count();
        if (seconds > 0) {
            const double rate = static_cast<double>(row.done) / seconds;
            line += "  " + format_rate(rate);
            if (row.done < row.total && rate > 0)
                line += "  " + format_duration(static_cast<double>(row.total - row.done) / rate) + " left";
        }
    }
    // The last column stays free: a row that wrapped would take two screen lines, and the cursor
    // would then move up too few.
    const auto limit = static_cast<std::size_t>(std::max(columns_ - 1, 20));
    if (line.size() > limit) line.resize(limit);
    return line;
}

void StationDisplay::draw_locked() {
    const auto now = Clock::now();
    std::string frame;
    // Each row ends in a newline, so the cursor rests below the last one and moving up by the row
    // count reaches the first. The first frame has nothing to go back over.
    if (drawn_) frame += cursor_up(rows_.size());
    for (const Row& row : rows_) frame += "\r" + render_locked(row, now) + kClearToLineEnd + "\n";
    // One write per frame: the terminal never shows half a frame.
    out_ << frame << std::flush;
    drawn_ = true;
    ++spinner_;
}

void StationDisplay::clear_locked() {
    if (!drawn_) return;
    out_ << cursor_up(rows_.size()) << '\r' << kClearToScreenEnd << std::flush;
    // The next draw then starts at the cursor instead of moving up over lines that are not rows.
    drawn_ = false;
}

void StationDisplay::print_line_locked(std::size_t index) {
    const Row& row = rows_[index];
    std::string line = "[" + row.name + "] " + row.label;
    if (row.total > 0) {
        const int percent = static_cast<int>(row.done * 100 / row.total);
        char pct[8];
        std::snprintf(pct, sizeof pct, " %3d%%", percent);
        line += pct;
        line += "  " + format_size(row.done);
        const double seconds = std::chrono::duration<double>(Clock::now() - row.step_started).count();
        if (seconds > 0 && row.done > 0) line += "  " + format_rate(static_cast<double>(row.done) / seconds);
    } else if (row.percent >= 0) {
        line += " " + std::to_string(row.percent) + "%";
    }
    out_ << line << '\n' << std::flush;
}

void StationDisplay::begin_step(std::size_t index, const std::string& label, std::uint64_t total_bytes) {
    std::lock_guard lock(mutex_);
    Row& row = rows_.at(index);
    // Beginning the same step again, as a retry does, resets the counters and the clock but prints
    // no second heading.
    const bool same_step = row.label == label;
    row.label = label;
    row.total = total_bytes;
    row.done = 0;
    row.percent = -1;
    row.printed_decade = 0;
    row.step_started = Clock::now();
    if (style_ == DisplayStyle::Lines && !same_step) out_ << "[" << row.name << "] " << label << '\n' << std::flush;
}

void StationDisplay::advance(std::size_t index, std::uint64_t done_bytes) {
    std::lock_guard lock(mutex_);
    Row& row = rows_.at(index);
    // The cap keeps the percentage within 100 and the unsigned "bytes left" from wrapping below
    // zero.
    row.done = std::min(done_bytes, row.total);
    if (style_ != DisplayStyle::Lines || row.total == 0) return;
    // 350 of 1000 bytes is decade 3. A jump from 10 % to 35 % prints one line, not one for each
    // decade passed.
    const int decade = static_cast<int>(row.done * 10 / row.total);
    if (decade > row.printed_decade) {
        row.printed_decade = decade;
        print_line_locked(index);
    }
}

void StationDisplay::set_percent(std::size_t index, int percent) {
    std::lock_guard lock(mutex_);
    rows_.at(index).percent = percent;
}

void StationDisplay::finish(std::size_t index, const std::string& outcome) {
    std::lock_guard lock(mutex_);
    Row& row = rows_.at(index);
    row.outcome = outcome;
    if (style_ == DisplayStyle::Lines) out_ << "[" << row.name << "] " << outcome << '\n' << std::flush;
}

void StationDisplay::note(std::size_t index, const std::string& line) {
    std::lock_guard lock(mutex_);
    if (style_ == DisplayStyle::Silent) return;
    const std::string text = "[" + rows_.at(index).name + "] " + line;
    // Erasing, printing and redrawing happen under one lock, so the ticker cannot draw in between.
    // After close() the rows stay put and the note goes below them.
    if (style_ == DisplayStyle::Rows && !closed_) {
        clear_locked();
        out_ << text << '\n' << std::flush;
        draw_locked();
        return;
    }
    out_ << text << '\n' << std::flush;
}

void StationDisplay::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        wake_.notify_all();
    }
    // Joined with the mutex released: the ticker needs it to come out of its wait, and holding it
    // here would deadlock.
    if (ticker_.joinable()) ticker_.join();
    if (style_ == DisplayStyle::Rows) {
        std::lock_guard lock(mutex_);
        // With the ticker gone this frame is the last, and it shows reports that came after the
        // ticker's final one.
        draw_locked();
        out_ << kShowCursor << std::flush;
    }
}

}  // namespace krm::cli

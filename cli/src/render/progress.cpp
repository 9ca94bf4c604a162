/*
 * Keeps a model of the erase step, the two passes and the three percentages, and renders it as
 * terminal bars or log lines. Observer calls change the model under mutex_ and mark it dirty. With
 * bars, a ticker thread picks the change up and draws a frame; with lines, set_percent prints from
 * the calling thread. Methods ending in _locked expect the caller to hold mutex_. A pass has to
 * begin before its blocks count, and close() settles whatever is still running, stops the thread
 * and draws the last frame.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "format.h"
#include "protocol.h"
#include "terminal_codes.h"

namespace krm::cli {
namespace {

using namespace terminal;

constexpr int kLabelWidth = 8;
constexpr int kPreferredBarWidth = 30;
constexpr int kMinBarWidth = 10;
constexpr int kDetailWidth = 32;  // "131.0 KiB  10.8 KiB/s  0:07 left" and the like
// "[" + "]" + " 100%" + two spaces before the detail.
constexpr int kBarFrameWidth = 2 + 5 + 2;

constexpr const char* kSpinnerUtf8[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr const char* kSpinnerAscii[] = {"|", "/", "-", "\\"};
constexpr const char* kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};

// Has to match the number of entries in kBars: each bar line ends in a newline, so after a frame
// the cursor stands three rows below the first bar.
constexpr char kCursorUp3[] = "\x1b[3A";

constexpr ProgressBar kBars[] = {ProgressBar::Erase, ProgressBar::Update, ProgressBar::Check};

// The enumerator's value is the array index, so the values have to stay within 0 to 2, the size of
// the percent and printed_decade_ arrays.
std::size_t index_of(ProgressBar bar) {
    return static_cast<std::size_t>(bar);
}

const char* label_of(ProgressBar bar) {
    switch (bar) {
        case ProgressBar::Erase:
            return "Erase";
        case ProgressBar::Update:
            return "Update";
        case ProgressBar::Check:
            return "Check";
    }
    return "";
}

// Clock is a steady clock, so setting the system time during an update does not distort these
// durations.
double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string pass_detail(const PassStats& pass, bool is_check, bool verify, Clock::time_point now) {
    switch (pass.state) {
        case PassStats::State::Pending:
            return is_check && !verify ? "off (no --verify)" : "";
        case PassStats::State::Running: {
            // Before the first block there is no rate to estimate from, so no figures are shown.
            if (pass.blocks_done == 0) return "starting";
            const double rate = pass.bytes_per_second(now);
            // The rate is 0 when no time has measurably passed, and dividing by it would be
            // meaningless; -1 stands for an unknown time left.
            const double left = rate > 0 ? static_cast<double>(pass.total_bytes - pass.done_bytes) / rate : -1;
            return format_size(pass.done_bytes) + "  " + format_rate(rate) + "  " + format_time_left(left) + " left";
        }
        case PassStats::State::Done:
            return format_size(pass.total_bytes) + " in " + format_duration(pass.seconds(now)) + ", " +
                   format_rate(pass.bytes_per_second(now));
        case PassStats::State::Stopped:
            return "stopped after " + format_size(pass.done_bytes);
    }
    return "";
}

std::string erase_detail(const EraseStats& erase, Clock::time_point now, const char* spinner) {
    switch (erase.state) {
        case EraseStats::State::Pending:
            return "";
        case EraseStats::State::Busy: {
            char elapsed[32];
            std::snprintf(elapsed, sizeof elapsed, "%.0f s", erase.seconds(now));
            return std::string(spinner) + " enter update mode, erase  " + elapsed;
        }
        case EraseStats::State::Done:
            return "done in " + format_duration(erase.seconds(now));
        case EraseStats::State::Failed:
            return "failed after " + format_duration(erase.seconds(now));
    }
    return "";
}

// Draws exactly width cells. At 33 % of 30 cells, the UTF-8 form has 33 * 30 * 8 / 100 = 79
// eighths: 9 full blocks, one of seven eighths and 20 spaces. The ASCII form rounds down to whole
// cells: 9 '#' and 21 '-'.
std::string bar_cells(int percent, int width, bool utf8) {
    percent = std::clamp(percent, 0, 100);
    std::string cells;
    if (utf8) {
        const int eighths = percent * width * 8 / 100;
        for (int i = 0; i < eighths / 8; ++i) cells += "█";
        cells += kEighths[eighths % 8];
        // A partial block takes a whole cell, so it counts as one when the padding is worked out;
        // at 0 eighths kEighths adds an empty string and no cell.
        const int used = eighths / 8 + (eighths % 8 != 0 ? 1 : 0);
        cells.append(static_cast<std::size_t>(width - used), ' ');
    } else {
        const int filled = percent * width / 100;
        cells.append(static_cast<std::size_t>(filled), '#');
        cells.append(static_cast<std::size_t>(width - filled), '-');
    }
    return cells;
}

}  // namespace

double PassStats::seconds(Clock::time_point now) const {
    if (state == State::Pending) return 0;
    // The end time counts only once the pass has left Running. From then on the duration, and the
    // rate derived from it, stay fixed however late a frame is drawn.
    return seconds_between(started, state == State::Running ? now : ended);
}

double PassStats::bytes_per_second(Clock::time_point now) const {
    const double s = seconds(now);
    return s > 0 ? static_cast<double>(done_bytes) / s : 0;
}

double EraseStats::seconds(Clock::time_point now) const {
    if (state == State::Pending) return 0;
    return seconds_between(started, state == State::Busy ? now : ended);
}

std::string render_bar_line(const ProgressModel& model, ProgressBar bar, Clock::time_point now, int spinner_frame,
                            const BarLayout& layout) {
    const int usable = std::max(layout.columns, 40) - 1;  // the last column would wrap on some terminals
    // The bar gets what the label, frame and detail leave over. With 80 columns that is 79 - 8 - 9
    // - 32 = 30 cells; with 60 it is 59 - 49 = 10, and narrower terminals keep 10 while the detail
    // is cut instead.
    const int bar_width =
        std::clamp(usable - kLabelWidth - kBarFrameWidth - kDetailWidth, kMinBarWidth, kPreferredBarWidth);
    const int percent = model.percent[index_of(bar)];

    char head[32];
    std::snprintf(head, sizeof head, "%-*s", kLabelWidth, label_of(bar));
    char tail[24];
    std::snprintf(tail, sizeof tail, "] %3d%%  ", std::clamp(percent, 0, 999));

    std::string detail;
    if (bar == ProgressBar::Erase) {
        const char* spinner = layout.utf8 ? kSpinnerUtf8[spinner_frame % std::size(kSpinnerUtf8)]
                                          : kSpinnerAscii[spinner_frame % std::size(kSpinnerAscii)];
        detail = erase_detail(model.erase, now, spinner);
    } else {
        const PassStats& pass = bar == ProgressBar::Update ? model.update : model.check;
        detail = pass_detail(pass, bar == ProgressBar::Check, model.verify, now);
    }
    std::string line = std::string(head) + "[" + bar_cells(percent, bar_width, layout.utf8) + tail + detail;
    // A line that wrapped would take two rows, and kCursorUp3 would then no longer reach the first
    // bar.
    return fit_columns(line, usable);
}

std::string render_progress_line(const ProgressModel& model, ProgressBar bar, Clock::time_point now) {
    const int percent = model.percent[index_of(bar)];
    char head[32];
    std::snprintf(head, sizeof head, "%-6s %3d%%", label_of(bar), percent);
    std::string detail;
    if (bar == ProgressBar::Erase) {
        // The erase bar moves in fixed steps around one blocking call: 30 is
        // shown just before it, 60 just after it.
        if (percent == 30) detail = "entering update mode and erasing (can take 25 s)";
        // The text comes from the model, so erase_ends has to be called before the percentage is
        // set to 60 for the line to say how the erase ended. The spinner is empty because a log
        // line does not move.
        if (percent == 60) detail = erase_detail(model.erase, now, "");
    } else {
        const PassStats& pass = bar == ProgressBar::Update ? model.update : model.check;
        detail = pass_detail(pass, bar == ProgressBar::Check, model.verify, now);
    }
    return detail.empty() ? std::string(head) : std::string(head) + "  " + detail;
}

Progress::Progress(ProgressStyle style, bool verify, std::ostream& out, std::ostream& err,
                   const platform::ConsoleInfo& console)
    : style_(style), out_(out), err_(err), console_(console) {
    model_.verify = verify;
    layout_.utf8 = console.utf8;
    // A console that reports no width is treated as 80 columns wide.
    layout_.columns = console.columns > 0 ? console.columns : 80;
    // Comes last because the new thread reads model_ and layout_ at once.
    if (style_ == ProgressStyle::Bars) start_bars();
}

// Destroying a std::thread that is still joinable ends the program, so the ticker has to be joined
// here if close() was not called before.
Progress::~Progress() {
    close();
}

void Progress::start_bars() {
    out_ << kHideCursor << std::flush;
    ticker_ = std::thread([this] { ticker(); });
}

// Holds mutex_ except while it waits, so observer calls get in between frames. Idle frames are
// skipped, but a busy erase is redrawn each round because its spinner and elapsed time move
// without any observer call. The wait needs no predicate: an early wake-up merely checks the flags
// again.
void Progress::ticker() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        if (dirty_ || model_.erase.state == EraseStats::State::Busy) draw_bars_locked();
        wake_.wait_for(lock, kFrameInterval);
    }
}

void Progress::draw_bars_locked() {
    const auto now = Clock::now();
    std::string frame;
    // The first frame, and the first after the bars were cleared, starts at the current row; later
    // frames go back up and overwrite the one before.
    if (drawn_) frame += kCursorUp3;
    for (const ProgressBar bar : kBars) {
        frame += '\r';
        frame += render_bar_line(model_, bar, now, spinner_frame_, layout_);
        frame += kClearToLineEnd;
        frame += '\n';
    }
    // One write per frame: the terminal never shows half a frame.
    out_ << frame << std::flush;
    drawn_ = true;
    dirty_ = false;
    ++spinner_frame_;
}

// Leaves the cursor on the row where the first bar was. With drawn_ reset, text printed next takes
// that row and the following frame starts below it.
void Progress::clear_bars_locked() {
    if (!drawn_) return;
    out_ << kCursorUp3 << '\r' << kClearToScreenEnd << std::flush;
    drawn_ = false;
}

// When standard error shares the terminal, the bars are removed, the line is written and the bars
// are drawn again beneath it. Otherwise the line cannot disturb them and is simply written. After
// close() the final bars stay in place and the line follows them.
void Progress::print_above_bars_locked(std::ostream& stream, const std::string& line) {
    const bool shares_terminal = console_.err_is_terminal;
    if (style_ == ProgressStyle::Bars && !closed_ && shares_terminal) {
        clear_bars_locked();
        stream << line << '\n' << std::flush;
        draw_bars_locked();
        return;
    }
    // Flushing out_ first keeps the two streams in order when both end up in the same place.
    out_ << std::flush;
    stream << line << '\n' << std::flush;
}

PassStats& Progress::pass_locked(ProgressBar bar) {
    // Any bar other than Check selects the update pass.
    return bar == ProgressBar::Check ? model_.check : model_.update;
}

void Progress::set_percent(ProgressBar bar, int percent) {
    std::lock_guard lock(mutex_);
    model_.percent[index_of(bar)] = percent;
    dirty_ = true;
    if (style_ != ProgressStyle::Lines) return;
    // A bar that has passed another tenth gets a line (the erase bar moves in
    // steps of its own, each of which passes one).
    const int decade = percent / 10;
    // Holds the highest tenth printed so far, starting at 0, so nothing appears below 10 %. A jump
    // from 12 to 35 prints one line, not two, and falling back to 20 prints none.
    int& printed = printed_decade_[index_of(bar)];
    if (decade > printed) {
        printed = decade;
        out_ << render_progress_line(model_, bar, Clock::now()) << '\n' << std::flush;
    }
}

void Progress::erase_begins() {
    std::lock_guard lock(mutex_);
    model_.erase.state = EraseStats::State::Busy;
    model_.erase.started = Clock::now();
    dirty_ = true;
    // Wakes the ticker at once, so that the busy state shows without waiting out the frame
    // interval.
    wake_.notify_all();
}

void Progress::erase_ends(bool succeeded) {
    std::lock_guard lock(mutex_);
    model_.erase.state = succeeded ? EraseStats::State::Done : EraseStats::State::Failed;
    model_.erase.ended = Clock::now();
    dirty_ = true;
}

void Progress::pass_begins(ProgressBar bar, std::uint64_t total_bytes) {
    std::lock_guard lock(mutex_);
    PassStats& pass = pass_locked(bar);
    // Resetting the whole record lets a pass start over with its counts and times at zero.
    pass = PassStats{};
    pass.state = PassStats::State::Running;
    pass.total_bytes = total_bytes;
    pass.started = Clock::now();
    dirty_ = true;
}

void Progress::block_done(ProgressBar bar) {
    std::lock_guard lock(mutex_);
    PassStats& pass = pass_locked(bar);
    // Blocks reported before pass_begins or after the pass has finished are ignored, so the totals
    // and the end time stay as they were.
    if (pass.state != PassStats::State::Running) return;
    ++pass.blocks_done;
    // The last block of an image that does not fill it is shorter.
    pass.done_bytes = std::min<std::uint64_t>(pass.total_bytes, pass.done_bytes + protocol::kBlockSize);
    if (pass.done_bytes == pass.total_bytes) {
        pass.state = PassStats::State::Done;
        pass.ended = Clock::now();
    }
    dirty_ = true;
}

void Progress::note(const std::string& line) {
    std::lock_guard lock(mutex_);
    print_above_bars_locked(err_, line);
}

// May be called more than once; later calls return at the closed_ check. Work still open is
// settled first, an erase as Failed and a pass as Stopped, so the last frame does not show it as
// running.
void Progress::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        const auto now = Clock::now();
        if (model_.erase.state == EraseStats::State::Busy) {
            model_.erase.state = EraseStats::State::Failed;
            model_.erase.ended = now;
        }
        for (PassStats* pass : {&model_.update, &model_.check}) {
            if (pass->state != PassStats::State::Running) continue;
            pass->state = PassStats::State::Stopped;
            pass->ended = now;
        }
        // The lock is released right after this, before the join: the ticker needs mutex_ to
        // return from its wait and see closed_, so joining with the lock held would hang.
        wake_.notify_all();
    }
    if (ticker_.joinable()) ticker_.join();
    if (style_ == ProgressStyle::Bars) {
        std::lock_guard lock(mutex_);
        // Once the ticker has been joined it can no longer draw over this frame. The cursor,
        // hidden in start_bars, is shown again after it.
        draw_bars_locked();
        out_ << kShowCursor << std::flush;
    }
}

ProgressModel Progress::model() const {
    // Returns a copy made under the lock, so the caller sees one consistent state while the other
    // threads go on.
    std::lock_guard lock(mutex_);
    return model_;
}

}  // namespace krm::cli

// What the live displays (the progress bars, the station's rows) send a
// terminal: ANSI control sequences, and how often they redraw.
#pragma once

#include <chrono>

namespace krm::cli::terminal {

inline constexpr auto kFrameInterval = std::chrono::milliseconds(100);
inline constexpr char kClearToLineEnd[] = "\x1b[K";
inline constexpr char kClearToScreenEnd[] = "\x1b[J";
inline constexpr char kHideCursor[] = "\x1b[?25l";
inline constexpr char kShowCursor[] = "\x1b[?25h";

}  // namespace krm::cli::terminal

/*
 * Formats numbers for display and measures text in columns. The number functions print into a
 * fixed local buffer and return a copy. The column functions treat text as UTF-8 and count one
 * column per code point, by skipping continuation bytes (10xxxxxx).
 */
#include "format.h"

#include <cmath>
#include <cstdio>

namespace krm::cli {

std::string format_size(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024ull * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return text;
}

std::string format_rate(double bytes_per_second) {
    char text[32];
    // Written as a negated comparison so that NaN, which fails every comparison, is caught along
    // with negative rates.
    if (!(bytes_per_second >= 0) || std::isinf(bytes_per_second)) return "-";
    if (bytes_per_second < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytes_per_second / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytes_per_second / (1024.0 * 1024.0));
    }
    return text;
}

std::string format_duration(double seconds) {
    char text[32];
    if (seconds < 0) seconds = 0;
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else {
        // Rounded to whole seconds before the split, so the seconds part stays below 60: 119.6
        // gives "2 min 00 s".
        const long long whole = std::llround(seconds);
        std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
    }
    return text;
}

std::string format_time_left(double seconds) {
    char text[32];
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    // Rounded up, so the countdown shows 0:00 only when nothing is left: 0.2 gives 0:01 and 61.2
    // gives 1:02. Minutes are not split into hours.
    const long long whole = std::llround(std::ceil(seconds));
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

std::string format_address(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(address));
    return text;
}

int count_columns(const std::string& text) {
    int n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string fit_columns(const std::string& text, int columns) {
    if (columns <= 0) return {};
    int n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The cut falls on the first byte of the character that no longer fits, so the one before
        // it keeps all its bytes: "aéb" in 2 columns gives "aé", 3 bytes.
        if (n == columns) return text.substr(0, i);
        ++n;
    }
    return text;
}

}  // namespace krm::cli

// Sizes, rates and durations as the updater prints them.
#pragma once

#include <cstdint>
#include <string>

namespace krm::cli {

std::string format_size(std::uint64_t bytes);       // "512 B", "200.0 KiB", "1.5 MiB"
std::string format_rate(double bytes_per_second);   // "10.9 KiB/s"
std::string format_duration(double seconds);        // "0.4 s", "18.4 s", "2 min 05 s"
std::string format_time_left(double seconds);       // "0:07", "12:30"
std::string format_address(std::uint32_t address);  // "0x08010000"

// At most `columns` characters of text, counting a UTF-8 sequence as one.
std::string fit_columns(const std::string& text, int columns);
int count_columns(const std::string& text);

}  // namespace krm::cli

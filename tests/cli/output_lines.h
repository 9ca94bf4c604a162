// Reading what the updater printed: its lines, the progress lines of a
// bar without a terminal, a station summary's rows.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace krm::test {

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A progress line: the bar's label, spaces, the percent and '%', then details.
struct ProgressLine {
    std::string label;
    int percent = -1;
    std::string detail;
};

inline std::optional<ProgressLine> parse_progress_line(const std::string& line) {
    const auto label_end = line.find(' ');
    if (label_end == std::string::npos) return std::nullopt;
    const auto digits = line.find_first_not_of(' ', label_end);
    if (digits == std::string::npos) return std::nullopt;
    const auto digits_end = line.find_first_not_of("0123456789", digits);
    if (digits_end == digits || digits_end == std::string::npos || line[digits_end] != '%') return std::nullopt;
    ProgressLine p;
    p.label = line.substr(0, label_end);
    p.percent = std::stoi(line.substr(digits, digits_end - digits));
    const auto detail = line.find_first_not_of(' ', digits_end + 1);
    if (detail != std::string::npos) p.detail = line.substr(detail);
    return p;
}

inline std::vector<ProgressLine> progress_lines(const std::string& out, const std::string& label) {
    std::vector<ProgressLine> found;
    for (const auto& line : lines_of(out)) {
        const auto p = parse_progress_line(line);
        if (p && p->label == label) found.push_back(*p);
    }
    return found;
}

// The percents of a bar's lines, in order.
inline std::vector<int> percents_of(const std::string& out, const std::string& label) {
    std::vector<int> percents;
    for (const auto& p : progress_lines(out, label)) percents.push_back(p.percent);
    return percents;
}

inline std::string detail_at(const std::string& out, const std::string& label, int percent) {
    for (const auto& p : progress_lines(out, label))
        if (p.percent == percent) return p.detail;
    return {};
}

inline bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}
inline bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A station summary's row that begins with the word (a port, a position),
// split at blanks.
inline std::vector<std::string> summary_row(const std::string& out, const std::string& first_word) {
    for (const auto& line : lines_of(out)) {
        if (!starts_with(line, first_word + " ")) continue;
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;) row.push_back(w);
        return row;
    }
    return {};
}

}  // namespace krm::test

/*
 * Turns a Failure into lines and prints them wrapped. failure_lines settles the content and order,
 * and print_failure adds only the line breaks, so a report built from the former carries the same
 * words as the terminal.
 */
#include "failure.h"

#include "format.h"
#include "result_text.h"

namespace krm::cli {

// Wrapped lines stay below width, leaving the last column free. With width 8 and indent 4, "  aa
// bb cc" becomes "  aa bb" (7 columns) and "    cc", as adding cc would make 10.
std::string wrap(const std::string& text, int width, std::size_t indent) {
    if (width <= 0 || count_columns(text) < width) return text;
    std::string out;
    std::size_t pos = text.find_first_not_of(' ');
    std::string line = text.substr(0, pos);
    while (pos < text.size()) {
        const std::size_t space = text.find(' ', pos);
        const std::string word = text.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
        pos = space == std::string::npos ? text.size() : space + 1;
        // A line of spaces alone takes the next word whatever its length, so a word too long for
        // the width is kept whole on its own line.
        const bool fresh = line.find_first_not_of(' ') == std::string::npos;
        if (!fresh && count_columns(line) + 1 + count_columns(word) >= width) {
            out += line + '\n';
            line = std::string(indent, ' ');
        }
        line += (line.find_first_not_of(' ') == std::string::npos ? "" : " ") + word;
    }
    return out + line;
}

std::vector<std::string> failure_lines(const Failure& f) {
    std::vector<std::string> lines;
    std::string head = std::string(kProgramName) + ": " + std::string(exit_code_info(f.exit).step) + " failed";
    if (!f.message.empty()) head += ": " + std::string(f.message);
    lines.push_back(head);
    if (f.call)
        lines.push_back("  " + std::string(export_name(*f.call)) + " returned " + std::to_string(f.code) + ": " +
                        std::string(result_meaning(*f.call, f.code)));
    for (const auto& d : f.details) lines.push_back("  " + d);
    // Empty hints are dropped here, so callers may pass one without checking; empty details are
    // kept.
    for (const auto& h : f.hints)
        if (!h.empty()) lines.push_back("  hint: " + h);
    return lines;
}

void print_failure(std::ostream& err, const Failure& f, int width) {
    const std::vector<std::string> lines = failure_lines(f);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The head's continuation lines are indented by 2, a detail's by 4,
        // a hint's past its "hint: ".
        const std::size_t indent = i == 0 ? 2 : lines[i].rfind("  hint: ", 0) == 0 ? 8 : 4;
        err << wrap(lines[i], width, indent) << '\n';
    }
    err << std::flush;
}

}  // namespace krm::cli

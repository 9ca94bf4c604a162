/*
 * Prints the closing table in one pass over the rows, after a first pass has measured the port and
 * position columns. The loop flag picks between two layouts: counts of passed and failed per port,
 * or the result of each row's last record followed by a list of files. Both layouts go through
 * `last`, so each row must point to a live record.
 */
#include "station_summary.h"

#include <algorithm>

#include "device_text.h"
#include "format.h"

namespace krm::cli {
namespace {

// Pads but does not cut: a text longer than its column pushes the rest of its line to the right.
std::string pad(std::string s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Serial numbers come from the adapter and the board: shown escaped.
std::string shown(const std::string& text) {
    return text.empty() ? "-" : device_text(text);
}

// Shows "-" both when no device was recorded and when its serial number is empty.
std::string board_serial(const BoardRecord& r) {
    return r.device ? shown(r.device->serial()) : "-";
}

bool any_position(const std::vector<SummaryRow>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const SummaryRow& r) { return !r.position.empty(); });
}

// "trace t-A.txt, backup b-A.bin"; "" when the board got no file.
std::string files_of(const BoardRecord& r) {
    std::vector<std::string> files;
    if (r.trace_file) files.push_back("trace " + *r.trace_file);
    if (r.backup_file) files.push_back("backup " + *r.backup_file);
    if (r.output_file) files.push_back("read into " + *r.output_file);
    std::string text;
    for (const auto& f : files) text += (text.empty() ? "" : ", ") + f;
    return text;
}

void print_files(std::ostream& out, const std::vector<SummaryRow>& rows) {
    bool heading = false;
    for (const SummaryRow& row : rows) {
        const std::string files = files_of(*row.last);
        if (files.empty()) continue;
        // The heading waits for the first row that has a file, so a run without files prints no
        // empty section.
        if (!heading) out << "\nFiles:\n";
        heading = true;
        const std::string& position = row.position;
        out << "  " << (position.empty() ? row.port : position + " (" + row.port + ")") << ": " << files << '\n';
    }
}

}  // namespace

void print_summary(std::ostream& out, const std::vector<SummaryRow>& rows, bool loop) {
    const bool positions = any_position(rows);
    // The starting widths are the lengths of the headings "Port" and "Position".
    std::size_t port_width = 4;
    std::size_t position_width = 8;
    for (const auto& row : rows) {
        port_width = std::max(port_width, row.port.size());
        position_width = std::max(position_width, row.position.size());
    }
    out << '\n';
    // The position column appears if at least one row has a position; rows without one then show
    // "-".
    if (positions) out << pad("Position", position_width) << "  ";
    out << pad("Port", port_width) << "  " << pad("USB serial", 12) << "  ";
    if (loop) {
        out << "Passed  Failed\n";
    } else {
        out << pad("Result", 11) << "  " << pad("Step", 16) << "  " << pad("Code", 5) << "  " << pad("Time", 8)
            << "  Board serial\n";
    }
    for (const SummaryRow& row : rows) {
        // Dereferenced in the loop layout as well, although that prints only the tally.
        const BoardRecord& r = *row.last;
        if (positions) out << pad(row.position.empty() ? "-" : row.position, position_width) << "  ";
        out << pad(row.port, port_width) << "  " << pad(shown(row.usb_serial), 12) << "  ";
        if (loop) {
            out << pad(std::to_string(row.tally.passed), 6) << "  " << row.tally.failed << '\n';
            continue;
        }
        out << pad(r.result == BoardResult::None ? "-" : std::string(result_name(r.result)), 11) << "  "
            << pad(r.failed_step.empty() ? "-" : r.failed_step, 16) << "  "
            << pad(r.library_code ? std::to_string(*r.library_code) : "-", 5) << "  "
            << pad(format_duration(r.seconds), 8) << "  " << board_serial(r) << '\n';
    }
    // A loop row counts a port's boards while `last` is a single record, so a file list would be
    // partial.
    if (!loop) print_files(out, rows);
    out << std::flush;
}

}  // namespace krm::cli

// The table a station prints at the end: a row per board (or, with --loop,
// per port), and the files each board got, so that a desk can tell which
// trace or backup belongs to which board.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "krm4420/station.h"
#include "report.h"

namespace krm::cli {

struct SummaryRow {
    std::string port;
    std::string position;               // "" when the port has none
    std::string usb_serial;             // the adapter's
    const BoardRecord* last = nullptr;  // the port's last record
    station::Tally tally;               // with --loop
};

void print_summary(std::ostream& out, const std::vector<SummaryRow>& rows, bool loop);

}  // namespace krm::cli

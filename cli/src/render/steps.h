// The updater's one table of the library's steps (krm4420/step.h): beside
// the step's report name and label, which are the library's, the exit code
// a failure in the step ends the program with and the short label a
// station's row shows.
#pragma once

#include <string_view>

#include "exit_codes.h"
#include "krm4420/step.h"

namespace krm::cli {

struct StepWords {
    Step step;
    ExitCode exit;               // where a failure in the step ends the program
    std::string_view row_label;  // a station's row; empty: the report name
};

const StepWords& step_words(Step step);

// "enter_and_erase": events, records' step times.
std::string_view report_name(Step step);
// "enter update mode and erase": failure texts.
std::string_view step_label(Step step);
// "erase": a station's row, where the column is narrow.
std::string_view row_label(Step step);

}  // namespace krm::cli

// How the updater reports a failure: the step, the dialog's own message, the
// library export and its code, then details and hints, wrapped to a
// terminal's width.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "exit_codes.h"
#include "export_list.h"
#include "krm4420/error.h"

namespace krm::cli {

inline constexpr char kProgramName[] = "krm4420-update";

struct Failure {
    ExitCode exit = ExitCode::Internal;
    std::string_view message;  // the utility's own text for this failure, or empty
    std::optional<Export> call;
    std::int32_t code = 0;
    std::vector<std::string> details;
    std::vector<std::string> hints;
    // The library's account of the failure, where there is one: what the
    // JSON record's cause is made of.
    std::optional<Error> error;
};

// Words of `text` on lines of at most `width` columns, every line after the
// first indented by `indent`; 0 keeps the text on one line (logs, pipes).
std::string wrap(const std::string& text, int width, std::size_t indent);

// "krm4420-update: <step> failed: <message>", then the call, details, hints.
void print_failure(std::ostream& err, const Failure& f, int width);

// The failure's lines as print_failure writes them unwrapped, for reports.
std::vector<std::string> failure_lines(const Failure& f);

}  // namespace krm::cli

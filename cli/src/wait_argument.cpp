/*
 * Scans the raw arguments for a number joined to --wait or standing as the next word, and returns
 * its text unconverted.
 */
#include "wait_argument.h"

#include <string_view>

namespace krm::cli {

namespace {

// Tests characters only and converts nothing: "2.5" passes, while "-1", "3s" and an empty text do
// not.
bool is_number(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> number_after_wait(int argc, const char* const* argv) {
    constexpr std::string_view kJoined = "--wait=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg.substr(0, kJoined.size()) == kJoined && is_number(arg.substr(kJoined.size())))
            return std::string(arg.substr(kJoined.size()));
        if (arg == "--wait" && i + 1 < argc && is_number(argv[i + 1])) return std::string(argv[i + 1]);
    }
    return std::nullopt;
}

}  // namespace krm::cli

// `--wait` once took an optional number of seconds. It is a flag now, and
// the limit is --wait-timeout: a number written after it the old way must be
// refused, not taken for the image (a file named "30" is rarer than an old
// script).
#pragma once

#include <optional>
#include <string>

namespace krm::cli {

// The number written after a --wait among the arguments (before any "--"),
// as "--wait 30" or "--wait=2.5", if there is one.
std::optional<std::string> number_after_wait(int argc, const char* const* argv);

}  // namespace krm::cli

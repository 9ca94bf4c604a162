// `convert`: an Intel HEX or S-record file (or a raw image) written as a
// raw image, atomically.
#pragma once

#include <ostream>
#include <string>

namespace krm::cli {

// The exit code: 0, Load when the input cannot be read as an image,
// OutputFailed when the output cannot be written.
int run_convert(const std::string& in, const std::string& out, std::ostream& said, std::ostream& err);

}  // namespace krm::cli

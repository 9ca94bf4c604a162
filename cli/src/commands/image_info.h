// `image`: what an image file is, without a board: its format, its ID, its
// sizes and both SHA-256 a user meets (the raw layout's, which
// --expect-sha256 and the records name, and the file's own, which
// sha256sum prints).
#pragma once

#include <ostream>
#include <string>

namespace krm::cli {

// The exit code: 0; Load when the file is no image; WrongId when an update
// would refuse it (its facts are printed all the same).
int run_image_info(const std::string& path, bool json, std::ostream& out, std::ostream& err);

}  // namespace krm::cli

/*
 * Loads the input as an image, in whichever format it is recognised, and writes the image's raw
 * bytes to the output; a failure goes to err with the exit code of its stage, and success is told
 * on said.
 */
#include "convert.h"

#include <variant>

#include "exit_codes.h"
#include "failure.h"
#include "krm4420/files.h"
#include "krm4420/image.h"

namespace krm::cli {

int run_convert(const std::string& in, const std::string& out, std::ostream& said, std::ostream& err) {
    const auto loaded = Image::load(in);
    if (const auto* error = std::get_if<Error>(&loaded)) {
        err << kProgramName << ": convert failed: " << error->message << '\n';
        return static_cast<int>(ExitCode::Load);
    }
    const Image& image = std::get<Image>(loaded);
    // The call answers with an error text, so a value here means that the write failed.
    if (auto error = write_file_atomically(out, image.bytes())) {
        err << kProgramName << ": convert failed: " << *error << '\n';
        return static_cast<int>(ExitCode::OutputFailed);
    }
    said << in << " (" << image.format_name() << ") -> " << out << " (" << image.size() << " bytes, SHA-256 "
         << image.sha256() << ")\n";
    return 0;
}

}  // namespace krm::cli

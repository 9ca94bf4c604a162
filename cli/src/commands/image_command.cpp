/*
 * Declares the image subcommand; the parser writes the path and the flag straight into request,
 * which must therefore outlive the parse.
 */
#include "image_command.h"

namespace krm::cli {

CLI::App* add_image_command(CLI::App& app, ImageRequest& request) {
    CLI::App* image = app.add_subcommand(
        "image",
        "Show an image's format, ID, sizes and SHA-256, without a board (exit 3: no image; 4: an update would "
        "refuse it)");
    image->add_option("IMAGE", request.path, "The image: raw, Intel HEX or S-record")->type_name("")->required();
    image->add_flag("--json", request.json, "As one JSON object");
    return image;
}

}  // namespace krm::cli

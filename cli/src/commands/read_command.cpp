/*
 * Declares the read subcommand; the parser itself demands --out and refuses --length together with
 * --like, while the case where neither was given is left to require_read_amount.
 */
#include "read_command.h"

#include "setup_options.h"

namespace krm::cli {

CLI::App* add_read_command(CLI::App& app, BoardRequest& request) {
    CLI::App* read =
        app.add_subcommand("read", "Read the board's ID block and application area into a file laid out as an image");
    add_port_options(read, request);
    read->add_option("--out", request.station.out,
                     "The file to write (with several boards: FILE-A, ... by position name, else FILE-1, FILE-2, ...)")
        ->type_name("FILE")
        ->required();
    auto* length =
        read->add_option("--length", request.length, "Bytes of the application area to read (K or M, KiB or MiB)")
            ->type_name("N");
    auto* like =
        read->add_option("--like", request.like, "As many bytes as this image's application area")->type_name("IMAGE");
    // One excludes is enough: the parser refuses the pair in either order.
    length->excludes(like);
    read->add_flag("--no-reboot", request.no_reboot, "Leave the board in update mode");
    add_setup_options(read, request.setup);
    return read;
}

void require_read_amount(const BoardRequest& request) {
    // Both fields start empty, so an option given with an empty value counts as not given.
    if (request.length.empty() && request.like.empty())
        throw CLI::ValidationError("read", "--length N or --like IMAGE says how much to read");
}

}  // namespace krm::cli

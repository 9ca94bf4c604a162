/*
 * Declares the convert subcommand and runs it: parsing fills the ConvertRequest, which must
 * outlive the parse because the options keep references to its fields.
 */
#include "convert_command.h"

#include <iostream>

#include "convert.h"
#include "exit_codes.h"
#include "failure.h"
#include "krm4420/files.h"

namespace krm::cli {

CLI::App* add_convert_command(CLI::App& app, ConvertRequest& request) {
    CLI::App* convert = app.add_subcommand("convert", "Turn an Intel HEX or S-record file into a raw image");
    convert->add_option("IN", request.in, "The file to convert")->type_name("")->required();
    convert->add_option("OUT.BIN", request.out, "The raw image to write")->type_name("")->required();
    return convert;
}

int run_convert_command(const ConvertRequest& request) {
    RunFiles files;
    files.add_input("IN", request.in);
    files.add_output("OUT.BIN", request.out);
    // Asked before the input is opened, so a clash between the names ends as a usage error with
    // nothing written.
    if (auto problem = files.problem()) {
        std::cerr << kProgramName << ": " << *problem << '\n';
        return static_cast<int>(ExitCode::Usage);
    }
    return run_convert(request.in, request.out, std::cout, std::cerr);
}

}  // namespace krm::cli

// The `doctor` subcommand's place on the command line.
#pragma once

#include <CLI/CLI.hpp>

#include "doctor.h"

namespace krm::cli {

// Adds `doctor [--port PORT ...] [--json]`, filling request when it is used.
CLI::App* add_doctor_command(CLI::App& app, DoctorRequest& request);

}  // namespace krm::cli

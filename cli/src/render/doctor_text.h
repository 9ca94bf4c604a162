// The doctor's report as text (one line per finding, the commands that mend
// a problem under it) and as JSON.
#pragma once

#include <string>

#include "krm4420/doctor.h"

namespace krm::cli {

std::string doctor_text(const doctor::Report& report);

// One object: "blocks" (true when some finding blocks an update),
// "machine" (findings) and "ports" (each with "port" and "findings"); a
// finding has "topic", "severity" (ok, note, slow, blocks), "text" and "fix"
// (an array of commands).
std::string doctor_json(const doctor::Report& report);

}  // namespace krm::cli

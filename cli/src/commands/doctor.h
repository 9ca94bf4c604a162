// `doctor`: what on this machine stands between the user and an update,
// port by port, with the commands that mend it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "krm4420/doctor.h"

namespace krm::cli {

struct DoctorRequest {
    std::vector<std::string> ports;  // empty: every serial port
    bool json = false;
};

// Exit code 0 when nothing blocks an update, 1 otherwise (a slow latency
// timer does not block).
int report_doctor(const doctor::Report& report, bool json, std::ostream& out);
int run_doctor(const DoctorRequest& request, std::ostream& out);

}  // namespace krm::cli

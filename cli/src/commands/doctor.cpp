/*
 * Examines the requested ports and prints the findings as JSON or text, the exit code coming from
 * the same report.
 */
#include "doctor.h"

#include "doctor_text.h"

namespace krm::cli {

int report_doctor(const doctor::Report& report, bool json, std::ostream& out) {
    out << (json ? doctor_json(report) + "\n" : doctor_text(report)) << std::flush;
    return doctor::blocks_update(report) ? 1 : 0;
}

int run_doctor(const DoctorRequest& request, std::ostream& out) {
    return report_doctor(doctor::examine(request.ports), request.json, out);
}

}  // namespace krm::cli

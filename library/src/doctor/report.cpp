/*
 * Boils a report down to one yes or no, and severities to fixed words. A single Blocks finding,
 * for the machine or for one port, stops the update; notes and slow ports do not.
 */
#include "krm4420/doctor.h"

namespace krm::doctor {

bool blocks_update(const Report& report) {
    for (const Finding& f : report.machine)
        if (f.severity == Severity::Blocks) return true;
    for (const PortFindings& port : report.ports)
        for (const Finding& f : port.findings)
            if (f.severity == Severity::Blocks) return true;
    return false;
}

const char* severity_name(Severity severity) {
    switch (severity) {
        case Severity::Ok:
            return "ok";
        case Severity::Note:
            return "note";
        case Severity::Slow:
            return "slow";
        case Severity::Blocks:
            return "blocks";
    }
    return "?";
}

}  // namespace krm::doctor

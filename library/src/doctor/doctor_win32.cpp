// The doctor on Windows: what the port list knows of each port. Windows
// cannot tell who holds a port without opening it, and opening one can
// reset a board, so busy stays unknown.
#include <algorithm>

#include "krm4420/doctor.h"
#include "krm4420/ports.h"

namespace krm::doctor {
namespace {

std::string upper(std::string text) {
    // Maps only a to z by hand, so the result does not depend on the locale and other bytes stay
    // as they are.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return text;
}

// COM7, \\.\COM7 and com7 name one port.
std::string com_name(std::string name) {
    // The literal is four characters once its escapes are read, hence the 4: \\.\com7 becomes
    // com7, then COM7.
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    return upper(name);
}

PortFindings examine_port(const std::string& given, const std::vector<ports::PortInfo>& listed) {
    PortFindings out{given, {}};
    // Both sides are normalised before they are compared, while the report keeps the name as the
    // user wrote it.
    const auto found = std::find_if(listed.begin(), listed.end(),
                                    [&](const ports::PortInfo& p) { return com_name(p.path) == com_name(given); });
    if (found == listed.end()) {
        // The checks below read the list's entry, so a port without one gets this finding alone.
        out.findings.push_back(
            {"exists", Severity::Blocks, "no such port (`krm4420-update ports` lists the serial ports)", {}});
        return out;
    }
    const ports::PortInfo& p = *found;
    std::string what = "yes";
    // The ids are shown only when both are known; otherwise the finding is a plain "yes".
    if (p.usb.vid && p.usb.pid) what += ", USB adapter " + ports::hex_id(p.usb.vid) + ":" + ports::hex_id(p.usb.pid);
    out.findings.push_back({"exists", Severity::Ok, what, {}});
    out.findings.push_back({"driver", Severity::Ok, p.driver.empty() ? "unknown" : p.driver, {}});
    // busy has three states: unset means the list could not tell and gives a note, true blocks,
    // and false is fine. It must be tested for a value before it is dereferenced.
    if (!p.busy)
        out.findings.push_back({"busy", Severity::Note, "unknown: Windows tells only by opening the port", {}});
    else if (*p.busy)
        out.findings.push_back(
            {"busy", Severity::Blocks, "held open by " + (p.busy_by.empty() ? "another program" : p.busy_by), {}});
    else
        out.findings.push_back({"busy", Severity::Ok, "no other program holds it open", {}});
    // A timer of 16 ms is reported as slow and one of 1 ms as fine; a port without a timer gets no
    // latency finding at all.
    if (p.latency_timer_ms && *p.latency_timer_ms > 1)
        out.findings.push_back(
            {"latency",
             Severity::Slow,
             "latency timer " + std::to_string(*p.latency_timer_ms) +
                 " ms: every short answer waits for it (1 ms is best)",
             {"Device Manager > Ports > " + p.path + " > Port Settings > Advanced > Latency Timer (msec): 1"}});
    else if (p.latency_timer_ms)
        out.findings.push_back(
            {"latency", Severity::Ok, "latency timer " + std::to_string(*p.latency_timer_ms) + " ms", {}});
    return out;
}

}  // namespace

Report examine(const std::vector<std::string>& given) {
    const std::vector<ports::PortInfo> listed = ports::list_ports();
    Report report;
    // Without names every listed port is examined. If the list is empty too, the machine's
    // findings carry the one blocking entry and no port is reported.
    std::vector<std::string> names = given;
    if (names.empty())
        for (const ports::PortInfo& p : listed) names.push_back(p.path);
    if (names.empty()) report.machine.push_back({"ports", Severity::Blocks, "no serial port found", {}});
    for (const std::string& name : names) report.ports.push_back(examine_port(name, listed));
    return report;
}

}  // namespace krm::doctor

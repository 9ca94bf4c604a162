/*
 * Renders one doctor report in two forms, text for a person and JSON for a program. Both walk the
 * machine's findings first and then each port's, in the report's order. The text form escapes
 * strings through device_text as it appends them, while the JSON form stores them unchanged in an
 * object that json_dump turns into text at the end.
 */
#include "doctor_text.h"

#include "device_text.h"
#include "json_text.h"

namespace krm::cli {
namespace {

using doctor::Finding;
using doctor::Severity;

// The severity in a column of its own, so that problems stand out.
std::string label(Severity severity) {
    switch (severity) {
        case Severity::Ok:
            return "ok     ";
        case Severity::Note:
            return "note   ";
        case Severity::Slow:
            return "SLOW   ";
        case Severity::Blocks:
            return "PROBLEM";
    }
    return "?      ";
}

// Names and texts may come from adapters (a serial number): escaped.
void add_finding(std::string& out, const Finding& f) {
    out += "  " + label(f.severity) + "  " + device_text(f.topic) + ": " + device_text(f.text) + "\n";
    // The 11 spaces put the fix under the topic: 2 of indent, 7 of label and 2 of gap.
    for (const std::string& command : f.fix) out += "           fix: " + device_text(command) + "\n";
}

JsonObject finding_object(const Finding& f) {
    JsonObject o;
    o["topic"] = f.topic;
    o["severity"] = doctor::severity_name(f.severity);
    o["text"] = f.text;
    o["fix"] = f.fix;
    return o;
}

// Counts over the machine and all ports; each comparison adds 0 or 1. Slow and Note findings do
// not count, so a report that holds only those still ends with "nothing blocks an update".
std::size_t blocking(const doctor::Report& report) {
    std::size_t count = 0;
    for (const Finding& f : report.machine) count += f.severity == Severity::Blocks;
    for (const auto& port : report.ports)
        for (const Finding& f : port.findings) count += f.severity == Severity::Blocks;
    return count;
}

}  // namespace

std::string doctor_text(const doctor::Report& report) {
    std::string out = "this machine\n";
    for (const Finding& f : report.machine) add_finding(out, f);
    for (const auto& port : report.ports) {
        out += device_text(port.port) + "\n";
        for (const Finding& f : port.findings) add_finding(out, f);
    }
    const std::size_t problems = blocking(report);
    if (problems == 0) return out + "nothing blocks an update\n";
    return out + std::to_string(problems) + (problems == 1 ? " problem blocks" : " problems block") + " an update\n";
}

std::string doctor_json(const doctor::Report& report) {
    JsonObject o;
    o["blocks"] = doctor::blocks_update(report);
    // Set before the loop so that the key holds an empty array, and is not left out, when there
    // are no findings.
    o["machine"] = JsonObject::array();
    for (const Finding& f : report.machine) o["machine"].push_back(finding_object(f));
    o["ports"] = JsonObject::array();
    for (const auto& port : report.ports) {
        JsonObject p;
        p["port"] = port.port;
        p["findings"] = JsonObject::array();
        for (const Finding& f : port.findings) p["findings"].push_back(finding_object(f));
        o["ports"].push_back(std::move(p));
    }
    return json_dump(o);
}

}  // namespace krm::cli

// What stands between this machine and an update: for each serial port,
// whether it exists, whether this user may open it, whether another
// program holds it, whether ModemManager or brltty will take it, how slow
// its adapter's latency timer is, and whether the udev rule for the
// adapters is installed. Each finding says what was found and, where it
// stops or slows an update, the command that mends it. Nothing here opens a
// port (opening a USB serial line raises DTR, which can reset a board).
#pragma once

#include <string>
#include <vector>

namespace krm::doctor {

enum class Severity {
    Ok,      // nothing to do
    Note,    // worth knowing; an update works
    Slow,    // an update works, slower than it could
    Blocks,  // an update fails, or may fail, until it is mended
};

struct Finding {
    std::string topic;  // "exists", "access", "busy", "ModemManager", "brltty", "latency", "udev rule", ...
    Severity severity = Severity::Ok;
    std::string text;              // what was found
    std::vector<std::string> fix;  // commands that mend it, in order; empty when there is nothing to mend
};

struct PortFindings {
    std::string port;  // as given, or as listed
    std::vector<Finding> findings;
};

struct Report {
    std::vector<Finding> machine;  // what holds for every port
    std::vector<PortFindings> ports;
};

// True when some finding blocks an update.
bool blocks_update(const Report& report);

// "ok", "note", "slow", "blocks": the JSON and the tests' name for it.
const char* severity_name(Severity severity);

// This machine: the ports given (paths, COM names, usb:VID:PID[:SERIAL]),
// or every serial port listed when none is given.
Report examine(const std::vector<std::string>& ports);

}  // namespace krm::doctor

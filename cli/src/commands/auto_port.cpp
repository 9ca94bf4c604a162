/*
 * Turns the word auto in a list of ports into a real path. The ids are parsed first, then matched
 * against the listed ports, and the list changes only once both succeed. An empty result means
 * carry on; a number is the exit code, its reason already written.
 */
#include "auto_port.h"

#include <algorithm>
#include <variant>

#include "device_text.h"
#include "exit_codes.h"
#include "failure.h"
#include "krm4420/usb_adapters.h"

namespace krm::cli {
namespace {

constexpr char kAuto[] = "auto";

int refuse(std::ostream& err, const std::string& why) {
    err << kProgramName << ": " << why << '\n' << std::flush;
    return static_cast<int>(ExitCode::Usage);
}

}  // namespace

std::optional<int> resolve_auto_ports(std::vector<std::string>& ports, const std::vector<std::string>& usb_ids,
                                      const std::vector<ports::PortInfo>& listed, std::ostream& err) {
    // Without auto the ids are not parsed, so a malformed one is not refused here.
    if (std::find(ports.begin(), ports.end(), kAuto) == ports.end()) return std::nullopt;
    std::vector<ports::UsbId> ids;
    for (const std::string& text : usb_ids) {
        const auto id = ports::parse_usb_id(text);
        if (!id) return refuse(err, "usb_ids: \"" + device_text(text) + "\" is not VID:PID (e.g. 0403:6001)");
        ids.push_back(*id);
    }
    const auto picked = ports::pick_auto_port(listed, ids);
    if (const auto* why = std::get_if<std::string>(&picked)) return refuse(err, *why);
    // One pick serves each entry: two autos become the same path twice.
    std::replace(ports.begin(), ports.end(), std::string(kAuto), std::get<ports::PortInfo>(picked).path);
    return std::nullopt;
}

std::optional<int> resolve_auto_ports(std::vector<std::string>& ports, const std::vector<std::string>& usb_ids,
                                      std::ostream& err) {
    if (std::find(ports.begin(), ports.end(), kAuto) == ports.end()) return std::nullopt;
    return resolve_auto_ports(ports, usb_ids, ports::list_ports(), err);
}

}  // namespace krm::cli

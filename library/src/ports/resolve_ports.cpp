// A station's port list: paths and COM names as given, USB selectors
// turned into the one adapter they name, and no board named twice.
#include <string>
#include <variant>
#include <vector>

#include "device_text.h"
#include "krm4420/ports.h"

namespace krm::ports {

std::variant<std::vector<ResolvedPort>, std::string> resolve_ports(const std::vector<std::string>& given) {
    return resolve_ports(given, list_ports());
}

std::variant<std::vector<ResolvedPort>, std::string> resolve_ports(const std::vector<std::string>& given,
                                                                   const std::vector<PortInfo>& listed) {
    if (given.size() > kMaxPorts)
        return std::to_string(given.size()) + " ports given; at most " + std::to_string(kMaxPorts) + " at once";

    std::vector<ResolvedPort> resolved;
    for (const std::string& g : given) {
        ResolvedPort r;
        r.given = g;
        if (g.rfind("usb:", 0) == 0 || g.rfind("USB:", 0) == 0) {
            std::string why;
            const auto selector = parse_selector(g, &why);
            if (!selector) return "--port " + g + ": " + why;
            const auto matched = match(*selector, listed);
            if (matched.size() != 1) {
                std::string text = "--port " + g + " matches " + std::to_string(matched.size()) + " ports";
                // Appended piece by piece: GCC 12 warns (-Wrestrict, falsely)
                // about "text" + std::string in this function.
                // An adapter without a serial number is told apart only by
                // the socket it is plugged into: its by-path link.
                bool some_without_serial = false;
                for (const auto& m : matched) {
                    text.append("\n  ").append(device_text(m.path));
                    if (!m.usb.serial.empty()) text.append(" (serial ").append(device_text(m.usb.serial)).append(")");
                    if (!m.stable_path.empty()) text.append(" ").append(device_text(m.stable_path));
                    if (m.usb.serial.empty()) {
                        some_without_serial = true;
                        if (!m.location_path.empty()) text.append(" ").append(device_text(m.location_path));
                    }
                }
                text += matched.empty() ? "\n  `krm4420-update ports` lists the serial ports and their USB identity"
                        : some_without_serial
                            ? "\n  an adapter without a serial number: name its socket, --port /dev/serial/by-path/..."
                            : "\n  add the adapter's serial number: usb:VID:PID:SERIAL";
                return text;
            }
            r.path = matched.front().path;
            r.usb = matched.front().usb;
        } else {
            r.path = g;
            // The identity, when the port list knows the device behind the name.
            for (const auto& p : listed)
                if (same_device(p.path, g)) r.usb = p.usb;
        }
        resolved.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < resolved.size(); ++i)
        for (std::size_t j = i + 1; j < resolved.size(); ++j)
            if (resolved[i].path == resolved[j].path || same_device(resolved[i].path, resolved[j].path))
                return "--port " + resolved[i].given + " and --port " + resolved[j].given +
                       " reach the same device; each board must be named once";
    return resolved;
}

}  // namespace krm::ports

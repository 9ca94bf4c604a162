// The USB serial adapters that KRM4420 boards are flashed through, and the
// one port among the machine's whose adapter is such: `--port auto` on a
// desk with one board, where the /dev/ttyUSB number moves between plug-ins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "krm4420/ports.h"

namespace krm::ports {

struct UsbId {
    std::uint16_t vid = 0, pid = 0;
    bool operator==(const UsbId&) const = default;
};

struct KnownAdapter {
    UsbId id;
    std::string_view name;
};

// The adapters that the package's udev rule (60-krm4420.rules) sets up, in
// its order: the default list of `--port auto`.
std::span<const KnownAdapter> known_adapters();

// The known adapters' IDs as "0403:6001", the form a station file gives.
std::vector<std::string> default_usb_ids();

// "0403:6001": 1 to 4 hex digits each, either case; nullopt otherwise.
std::optional<UsbId> parse_usb_id(std::string_view text);

// "0403:6001", lower case, as lsusb writes it.
std::string usb_id_text(UsbId id);

// The one listed port whose adapter's VID:PID is among ids. None or
// several: the reason, with the candidates (path, VID:PID, serial, and a
// link that names it) on lines of their own. Nothing is opened.
std::variant<PortInfo, std::string> pick_auto_port(const std::vector<PortInfo>& listed, const std::vector<UsbId>& ids);

}  // namespace krm::ports

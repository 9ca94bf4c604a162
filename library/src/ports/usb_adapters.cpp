// The adapters a flashing desk uses, and `--port auto` among them.
#include "krm4420/usb_adapters.h"

#include <algorithm>
#include <array>

#include "device_text.h"

namespace krm::ports {
namespace {

// Kept in step with packaging/udev/60-krm4420.rules; a test compares the two.
constexpr std::array<KnownAdapter, 6> kKnownAdapters{{
    {{0x0403, 0x6001}, "FTDI FT232R"},
    {{0x0403, 0x6014}, "FTDI FT232H"},
    {{0x0403, 0x6010}, "FTDI FT2232"},
    {{0x10c4, 0xea60}, "Silicon Labs CP210x"},
    {{0x1a86, 0x7523}, "WCH CH340"},
    {{0x067b, 0x2303}, "Prolific PL2303"},
}};

// A port counts as USB only when both numbers are known. With just one of them it gets no id, so
// pick_auto_port passes over it.
std::optional<UsbId> usb_id_of(const PortInfo& port) {
    if (!port.usb.vid || !port.usb.pid) return std::nullopt;
    return UsbId{*port.usb.vid, *port.usb.pid};
}

// "  /dev/ttyUSB0  0403:6001  serial A1B2C3  /dev/serial/by-id/..."
std::string candidate_line(const PortInfo& port) {
    std::string line = "\n  " + device_text(port.path);
    if (const auto id = usb_id_of(port)) line += "  " + usb_id_text(*id);
    line += port.usb.serial.empty() ? "  no serial" : "  serial " + device_text(port.usb.serial);
    // The by-id style link wins, and the location link stands in when that is empty. The reference
    // points into port, so nothing is copied. With both empty the line ends after the serial
    // column.
    const std::string& link = port.stable_path.empty() ? port.location_path : port.stable_path;
    if (!link.empty()) line += "  " + device_text(link);
    return line;
}

std::string id_list(const std::vector<UsbId>& ids) {
    std::string text;
    for (const UsbId& id : ids) text += (text.empty() ? "" : ", ") + usb_id_text(id);
    return text.empty() ? "(none)" : text;
}

}  // namespace

// The span views the constant table itself, so it stays valid for the whole run.
std::span<const KnownAdapter> known_adapters() {
    return kKnownAdapters;
}

std::vector<std::string> default_usb_ids() {
    std::vector<std::string> ids;
    for (const KnownAdapter& adapter : kKnownAdapters) ids.push_back(usb_id_text(adapter.id));
    return ids;
}

std::optional<UsbId> parse_usb_id(std::string_view text) {
    // The selector's own parser, so that both accept the same spellings.
    const auto selector = parse_selector("usb:" + std::string(text), nullptr);
    // A selector may carry a serial number, an id may not: "0403:6001" passes, "0403:6001:A1B2C3"
    // is refused.
    if (!selector || selector->serial) return std::nullopt;
    return UsbId{selector->vid, selector->pid};
}

std::string usb_id_text(UsbId id) {
    return hex_id(id.vid) + ":" + hex_id(id.pid);
}

// Returns the one matching port, or the error text to show. Two adapters with the same id are
// never chosen between. The pointers refer into listed, which must stay unchanged during the call;
// the port returned is a copy.
std::variant<PortInfo, std::string> pick_auto_port(const std::vector<PortInfo>& listed, const std::vector<UsbId>& ids) {
    std::vector<const PortInfo*> matched;
    std::vector<const PortInfo*> usb_ports;
    for (const PortInfo& port : listed) {
        const auto id = usb_id_of(port);
        if (!id) continue;
        usb_ports.push_back(&port);
        // Each port is tested once against the whole list, so an id given twice in ids does not
        // make one adapter look like two.
        if (std::find(ids.begin(), ids.end(), *id) != ids.end()) matched.push_back(&port);
    }
    if (matched.size() == 1) return *matched.front();

    std::string text;
    if (matched.empty()) {
        text = "--port auto: no port's adapter is one of " + id_list(ids);
        if (usb_ports.empty()) text += "; no USB serial port is plugged in";
        // Lists the USB ports that were passed over, so the user can read off the VID:PID to add.
        for (const PortInfo* port : usb_ports) text += candidate_line(*port);
        text += "\n  name the port with --port, or add its adapter's VID:PID to usb_ids";
    } else {
        text = "--port auto: " + std::to_string(matched.size()) + " ports have an adapter of " + id_list(ids);
        for (const PortInfo* port : matched) text += candidate_line(*port);
        text += "\n  name one with --port (each adapter's serial number or link picks it)";
    }
    return text;
}

}  // namespace krm::ports

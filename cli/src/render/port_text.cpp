#include "port_text.h"

#include <cstdio>
#include <filesystem>

#include "device_text.h"

namespace krm::cli {
namespace {

// A path names a device on Linux; a COM name has none.
bool is_device_path(const std::string& path) {
    return path.find('/') != std::string::npos;
}

// How the timer is lowered: sysfs on Linux (until the adapter is plugged in
// again; the udev rule sets it each time), the driver's settings on Windows.
std::string latency_fix(const ports::PortInfo& p) {
    if (is_device_path(p.path))
        return "echo 1 | sudo tee /sys/bus/usb-serial/devices/" + std::filesystem::path(p.path).filename().string() +
               "/latency_timer";
    return "Device Manager > Ports > " + p.path + " > Port Settings > Advanced > Latency Timer (msec): 1";
}

std::string busy_text(const ports::PortInfo& p) {
    if (!p.busy) return "  busy unknown";
    if (!*p.busy) return "";
    return "  BUSY" + (p.busy_by.empty() ? "" : " by " + device_text(p.busy_by));
}

}  // namespace

// Names, serial numbers and process names come from the adapters and the
// system: each is shown escaped.
std::string port_text(const ports::PortInfo& p) {
    std::string out = device_text(p.path);
    if (p.usb.vid && p.usb.pid) out += "  " + ports::hex_id(p.usb.vid) + ":" + ports::hex_id(p.usb.pid);
    if (!p.usb.serial.empty()) out += "  serial " + device_text(p.usb.serial);
    if (!p.manufacturer.empty() || !p.product.empty())
        out += "  " + device_text(p.manufacturer) + " " + device_text(p.product);
    if (!p.driver.empty()) out += "  (" + device_text(p.driver) + ")";
    out += busy_text(p) + "\n";
    if (!p.stable_path.empty()) out += "    " + device_text(p.stable_path) + "\n";
    // Without a serial number the adapter has no by-id link worth keeping;
    // the socket's link is what names it from one plug-in to the next.
    if (p.usb.vid && p.usb.serial.empty() && !p.location_path.empty())
        out += "    " + device_text(p.location_path) + "  (no USB serial number: this link names the socket)\n";
    if (p.latency_timer_ms) {
        const int ms = *p.latency_timer_ms;
        out += "    latency timer " + std::to_string(ms) + " ms";
        if (ms > 1) {
            out += ": above 1 ms, every short answer waits for it and an update takes longer\n";
            out += "    fix: " + device_text(latency_fix(p));
        }
        out += "\n";
    }
    return out;
}

}  // namespace krm::cli

// The serial ports of this machine and who they are: a production station
// plugs in many boards at once, and /dev/ttyUSB* numbers (or COM numbers)
// move between plug-ins, so a board is picked by its adapter's USB identity.
// Nothing here opens a port: opening a USB serial line raises DTR, which can
// reset a board. One enumerator per OS, chosen by the build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krm::cli::ports {

struct PortInfo {
    std::string path;           // what the library opens: /dev/ttyUSB0, or COM7 on Windows
    std::string stable_path;    // /dev/serial/by-id/... : follows the adapter wherever it is plugged; empty when none
    std::string location_path;  // /dev/serial/by-path/... : follows the socket whatever is plugged in; empty when none
    std::optional<std::uint16_t> vid, pid;
    std::string serial, manufacturer, product, driver;  // empty when unknown
    // true: another process holds the port open; false: none does; nullopt:
    // this process may not look at every holder (on Linux, another user's
    // processes unless running as root) or the OS gives no way to tell
    // without opening the port (Windows).
    std::optional<bool> busy;
    std::string busy_by;  // "pid 1234 (minicom)", comma-separated when several; empty when none is known
    // An FTDI adapter's latency timer (Linux: sysfs; Windows: the FTDI
    // driver's registry value); nullopt for other ports or when unknown.
    std::optional<int> latency_timer_ms;
};

// Every serial port, in natural order of path (ttyUSB2 before ttyUSB10).
std::vector<PortInfo> list_ports();

// Runs of digits compare as numbers, so that COM2 comes before COM10.
bool natural_less(std::string_view a, std::string_view b);

// A board picked by its adapter's USB identity: "usb:VID:PID[:SERIAL]".
struct Selector {
    std::uint16_t vid = 0, pid = 0;
    std::optional<std::string> serial;  // exact, case-sensitive
};

// VID and PID are 1 to 4 hex digits in either case; the serial number is
// everything after the third colon (it may hold colons itself) and may not
// be empty. On failure returns nullopt and, when error is given, why.
std::optional<Selector> parse_selector(std::string_view text, std::string* error);

// The ports that the selector picks, in the order given.
std::vector<PortInfo> match(const Selector& selector, const std::vector<PortInfo>& ports);

// True when the two names reach the same device: a by-id link and its
// target, "COM6" and /dev/ttyS5 on Linux, "COM6" and "\\.\com6" on Windows.
// A name that reaches nothing is the same as no other name, itself included.
bool same_device(const std::string& a, const std::string& b);

// The device path that the library opens for a port name on POSIX: COMn
// (also \\.\COMn), n from 1 to 256, is /dev/ttyS<n-1>; any other name is
// its own path.

// A JSON array with one object per port. vid and pid are 4-digit lower-case
// hex strings (as lsusb and the selector write them) or null; busy is true,
// false or null; latency_timer_ms a number or null.
std::string to_json(const std::vector<PortInfo>& ports);

// The text as the body of a JSON string: quotes, backslashes and control
// characters (C0, DEL and C1) escaped, other valid UTF-8 passed through,
// every byte that is not part of valid UTF-8 replaced with U+FFFD so that
// the output stays valid.
std::string json_escape(std::string_view text);

// The USB identity of a Windows port from the instance IDs of its device
// node and of the nodes above it, nearest first: e.g. the FTDI driver's
// "FTDIBUS\VID_0403+PID_6001+A1B2C3A\0000" under "USB\VID_0403&PID_6001\A1B2C3",
// or a CDC interface "USB\VID_2E8A&PID_000A&MI_00\6&2C3D1E&0&0000" under its
// device. The serial number is the last part of the USB device's own ID, when
// Windows took it from the device (an ID that Windows made up holds '&').
// Portable so that every build tests it.
struct UsbIdentity {
    std::optional<std::uint16_t> vid, pid;
    std::string serial;
};
UsbIdentity usb_identity_from_instance_ids(const std::vector<std::string>& nearest_first);

}  // namespace krm::cli::ports

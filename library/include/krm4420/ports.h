// The serial ports of this machine and who they are: a production station
// plugs in many boards at once, and /dev/ttyUSB* numbers (or COM numbers)
// move between plug-ins, so a board is picked by its adapter's USB identity.
// Nothing here opens a port: opening a USB serial line raises DTR, which can
// reset a board. One enumerator per OS, chosen by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace krm::ports {

// The USB identity of a port's adapter, as far as it is known.
struct UsbIdentity {
    std::optional<std::uint16_t> vid, pid;
    std::string serial;  // empty when unknown
};

struct PortInfo {
    std::string path;           // what the library opens: /dev/ttyUSB0, or COM7 on Windows
    std::string stable_path;    // /dev/serial/by-id/... : follows the adapter wherever it is plugged; empty when none
    std::string location_path;  // /dev/serial/by-path/... : follows the socket whatever is plugged in; empty when none
    UsbIdentity usb;
    std::string manufacturer, product, driver;  // empty when unknown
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

// Other programs that hold the port open now (a terminal program, a
// forgotten cat): "pid 1234 (cat)". Neither this process nor the process
// at a pseudo-terminal's other end (a simulated board) is one. Empty when
// none is seen, and always on Windows, where opening a port is exclusive
// and refuses one that is in use by itself.
std::vector<std::string> other_holders(const std::string& path);

// Runs of digits compare as numbers, so that COM2 comes before COM10.
bool natural_less(std::string_view a, std::string_view b);

// "0403": a USB ID as lsusb and the selectors write it, 4 lower-case hex
// digits; empty when unknown.
std::string hex_id(std::optional<std::uint16_t> id);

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

// A station takes at most this many boards at once.
inline constexpr std::size_t kMaxPorts = 32;

// A port as a station opens it.
struct ResolvedPort {
    std::string given;  // as on the command line
    std::string path;   // what the session opens
    UsbIdentity usb;
};

// Turns selectors into ports and refuses, before anything is sent, a
// selector that matches no port or several, and two entries that reach the
// same device. An error names what was matched.
std::variant<std::vector<ResolvedPort>, std::string> resolve_ports(const std::vector<std::string>& given);
// The same against a port list given by the caller, so that a machine's
// USB adapters can be made up.
std::variant<std::vector<ResolvedPort>, std::string> resolve_ports(const std::vector<std::string>& given,
                                                                   const std::vector<PortInfo>& listed);

// The USB identity of a Windows port from the instance IDs of its device
// node and of the nodes above it, nearest first: e.g. the FTDI driver's
// "FTDIBUS\VID_0403+PID_6001+A1B2C3A\0000" under "USB\VID_0403&PID_6001\A1B2C3",
// or a CDC interface "USB\VID_2E8A&PID_000A&MI_00\6&2C3D1E&0&0000" under its
// device. The serial number is the last part of the USB device's own ID, when
// Windows took it from the device (an ID that Windows made up holds '&').
// Portable so that every build tests it.
UsbIdentity usb_identity_from_instance_ids(const std::vector<std::string>& nearest_first);

}  // namespace krm::ports

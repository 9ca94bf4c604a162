// `ports` as text, port by port: what a line must show and must not.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "port_text.h"

namespace krm::cli {
namespace {

// A port with every link and a serial number. The latency is the parameter because it decides
// whether the text carries a warning and a fix: 16 does, 1 does not.
ports::PortInfo ftdi(int latency_ms) {
    ports::PortInfo p;
    p.path = "/dev/ttyUSB0";
    p.stable_path = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    p.location_path = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0";
    p.usb = {0x0403, 0x6001, "A1B2C3"};
    p.manufacturer = "FTDI";
    p.product = "FT232R USB UART";
    p.driver = "ftdi_sio";
    p.busy = false;
    p.latency_timer_ms = latency_ms;
    return p;
}

// The serial is empty and stable_path stays unset, which leaves the by-path link as the one to
// show. The latency timer stays unset too, so the text must not mention it.
ports::PortInfo ch340() {
    ports::PortInfo p;
    p.path = "/dev/ttyUSB1";
    p.location_path = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    p.usb = {0x1a86, 0x7523, ""};
    p.driver = "ch341-uart";
    p.busy = false;
    return p;
}

ports::PortInfo windows_port() {
    ports::PortInfo p = ftdi(16);
    p.path = "COM7";
    p.stable_path.clear();
    p.location_path.clear();
    p.busy.reset();  // Windows cannot tell without opening the port
    return p;
}

// A port and the fragments its text is judged by. Line breaks and indents inside a fragment count,
// so they also pin where a line begins or ends.
struct Case {
    const char* name;
    ports::PortInfo port;
    std::vector<std::string> shown;  // in this order
    std::vector<std::string> not_shown;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PortText : public testing::TestWithParam<Case> {};

TEST_P(PortText, ShowsWhatAUserNeeds) {
    const Case& c = GetParam();
    const std::string text = port_text(c.port);
    // The search for a part starts behind the one before it, which enforces the order. A part that
    // is not found leaves the position alone, so the later parts are still checked and reported.
    std::size_t at = 0;
    for (const std::string& part : c.shown) {
        const std::size_t found = text.find(part, at);
        EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in\n" << text;
        if (found != std::string::npos) at = found + part.size();
    }
    for (const std::string& part : c.not_shown)
        EXPECT_EQ(text.find(part), std::string::npos) << part << " in\n" << text;
}

// The absent fragments matter as much as the shown ones: by-path must vanish when a by-id link
// exists. In NoSerialShowsTheSocketLink, "  serial " has two leading blanks so that it does not
// match the single blank in "no USB serial number".
const Case kCases[] = {
    {"Latency16WithTheFix",
     ftdi(16),
     {"/dev/ttyUSB0  0403:6001  serial A1B2C3", "\n    /dev/serial/by-id/", "\n    latency timer 16 ms: above 1 ms",
      "\n    fix: echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer\n"},
     {"by-path", "busy"}},
    {"Latency1WithoutAFix", ftdi(1), {"\n    latency timer 1 ms\n"}, {"fix:", "above"}},
    {"NoSerialShowsTheSocketLink",
     ch340(),
     {"/dev/ttyUSB1  1a86:7523  (ch341-uart)\n",
      "    /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0  (no USB serial number: this link names the socket)"},
     {"latency", "  serial "}},
    {"BusyUnknownOnWindows",
     windows_port(),
     {"COM7  0403:6001", "busy unknown\n", "latency timer 16 ms", "fix: Device Manager > Ports > COM7"},
     {"sysfs", "/sys/"}},
    {"BusyByAProcess",
     [] {
         // The busy flag and its holder are set on top of a port that is known to be free.
         ports::PortInfo p = ch340();
         p.busy = true;
         p.busy_by = "pid 4242 (minicom)";
         return p;
     }(),
     {"BUSY by pid 4242 (minicom)"},
     {"unknown"}},
};

INSTANTIATE_TEST_SUITE_P(Ports, PortText, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::cli

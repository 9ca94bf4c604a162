// The station machine's port list as it must come out, port by port, and
// the comparison that names the field that differs: shared by the port
// list's tests and the tests of its JSON.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_machine.h"
#include "krm4420/ports.h"
#include "port_list_linux.h"

namespace krm::ports {

// Failures print the whole port, not its bytes.
inline void PrintTo(const PortInfo& p, std::ostream* os) {
    // An absent value is formatted as 0 and then discarded for "-", so a port without USB ids
    // prints "-:-" and stays distinct from one whose id really is 0000. A present value gets four
    // lower-case digits: 0x0403 prints as "0403".
    const auto hex = [](const std::optional<std::uint16_t>& v) {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", v.value_or(0));
        return v ? std::string(text) : std::string("-");
    };
    *os << "{" << p.path << " by-id=" << p.stable_path << " by-path=" << p.location_path << " " << hex(p.usb.vid) << ":"
        << hex(p.usb.pid) << " serial=" << p.usb.serial << " mfr=" << p.manufacturer << " product=" << p.product
        << " driver=" << p.driver << " busy=" << (p.busy ? (*p.busy ? "yes" : "no") : "unknown") << " by=" << p.busy_by
        << " latency=" << (p.latency_timer_ms ? std::to_string(*p.latency_timer_ms) : "-") << "}";
}

namespace fake {

// The serial goes into both the by-id link and usb.serial, and the port number only into the
// by-path link: "1" gives "pci-0000:00:14.0-usb-0:1:1.0-port0". Everything else is the same for
// each adapter built here.
inline PortInfo expected_ftdi(const Roots& roots, const std::string& name, const std::string& serial,
                              const std::string& port_number, int latency_timer_ms) {
    PortInfo p;
    p.path = (roots.dev / name).string();
    p.stable_path = (roots.dev / "serial/by-id" / ("usb-FTDI_FT232R_USB_UART_" + serial + "-if00-port0")).string();
    p.location_path =
        (roots.dev / "serial/by-path" / ("pci-0000:00:14.0-usb-0:" + port_number + ":1.0-port0")).string();
    p.usb.vid = 0x0403;
    p.usb.pid = 0x6001;
    p.usb.serial = serial;
    p.manufacturer = "FTDI";
    p.product = "FT232R USB UART";
    p.driver = "ftdi_sio";
    // Set to false, not left empty: an empty busy means unknown, and the comparison tells the two
    // apart.
    p.busy = false;
    p.latency_timer_ms = latency_timer_ms;
    return p;
}

// What the station's list must be, port by port, in this order.
inline std::vector<PortInfo> expected_station(const Roots& roots) {
    // Fields not assigned here keep their defaults and are compared all the same, so this port
    // must come out with no by-path link and no latency timer.
    PortInfo acm;
    acm.path = (roots.dev / "ttyACM0").string();
    acm.stable_path = (roots.dev / "serial/by-id/usb-Raspberry_Pi_Pico_E6605838837-if00").string();
    acm.usb.vid = 0x2e8a;
    acm.usb.pid = 0x000a;
    acm.usb.serial = "E6605838837";
    acm.manufacturer = "Raspberry Pi";
    acm.product = "Pico";
    acm.driver = "cdc_acm";
    acm.busy = false;

    // A port without USB behind it: ids, serial, links and names must all stay unset.
    PortInfo uart;
    uart.path = (roots.dev / "ttyS0").string();
    uart.driver = "serial";
    uart.busy = false;

    // Begins as an idle adapter and then gains its holders, which are expected in one string,
    // joined by a comma.
    PortInfo held = expected_ftdi(roots, "ttyUSB10", kFtdiSerialB, "2", 1);
    held.busy = true;
    held.busy_by = "pid 4242 (minicom), pid 4243 (screen)";
    // ttyUSB2 stands before ttyUSB10, so the order is by number; plain string order would swap
    // them.
    return {acm, uart, expected_ftdi(roots, "ttyUSB2", kFtdiSerialA, "1", 16), held};
}

// Each check is an EXPECT, so one run reports every field that differs, and the trace says which
// port it was. A field added to PortInfo goes unchecked until it gets a line here.
inline void expect_same_port(const PortInfo& got, const PortInfo& want) {
    SCOPED_TRACE(want.path);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.stable_path, want.stable_path);
    EXPECT_EQ(got.location_path, want.location_path);
    EXPECT_EQ(got.usb.vid, want.usb.vid);
    EXPECT_EQ(got.usb.pid, want.usb.pid);
    EXPECT_EQ(got.usb.serial, want.usb.serial);
    EXPECT_EQ(got.manufacturer, want.manufacturer);
    EXPECT_EQ(got.product, want.product);
    EXPECT_EQ(got.driver, want.driver);
    EXPECT_EQ(got.busy, want.busy);
    EXPECT_EQ(got.busy_by, want.busy_by);
    EXPECT_EQ(got.latency_timer_ms, want.latency_timer_ms);
}

inline void expect_ports(const std::vector<PortInfo>& got, const std::vector<PortInfo>& want) {
    // The sizes must agree before the loop indexes got by want's length. A failed ASSERT returns
    // from this function only; the calling test carries on.
    ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
    for (std::size_t i = 0; i < want.size(); ++i) expect_same_port(got[i], want[i]);
}

}  // namespace fake
}  // namespace krm::ports

// The station's --port list turned into ports on a machine of the test's
// own making (two FT232R adapters with one VID:PID, a Pico-style CDC board,
// a UART): a USB selector must pick exactly one adapter, and one board must
// not be named twice, or the station refuses before anything is sent.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "fake_machine.h"
#include "krm4420/ports.h"

namespace krm::ports {
namespace {

using fake::kFtdiSerialA;
using fake::kFtdiSerialB;
using fake::StationMachine;

struct Resolved {
    std::string path;  // "{dev}" stands for the machine's /dev
    // IDs as hex_id writes them, four lower-case hex digits such as "2e8a", or empty when the port
    // has no USB identity.
    std::string vid, pid, serial;
};

// A row fills either resolved or error. The test takes a non-empty error as the sign that the list
// must be refused.
struct ResolveCase {
    const char* name;
    std::vector<std::string> given;  // "{dev}" likewise
    std::vector<Resolved> resolved;  // when accepted
    std::vector<std::string> error;  // when refused: what the error must say
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
    *os << c.name;
}

// Puts the machine's /dev in place of each "{dev}". The rows cannot hold the real path, since each
// test makes its own scratch directory only when it runs. The text is taken by value and serves as
// the working copy.
std::string on(const StationMachine& machine, std::string text) {
    const std::string dev = machine.roots.dev.string();
    // The search goes on behind the inserted path, not at its start, so the loop ends even if that
    // path itself contained "{dev}".
    for (auto at = text.find("{dev}"); at != std::string::npos; at = text.find("{dev}", at + dev.size()))
        text.replace(at, 5, dev);
    return text;
}

const std::string kByIdA = std::string("{dev}/serial/by-id/usb-FTDI_FT232R_USB_UART_") + kFtdiSerialA + "-if00-port0";

class ResolvePorts : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePorts, AcceptExactlyOneDevicePerEntry) {
    const ResolveCase& c = GetParam();
    StationMachine machine;
    std::vector<std::string> given;
    for (const auto& g : c.given) given.push_back(on(machine, g));

    // Only the list comes from the scratch machine. The given entries already carry its paths,
    // because on() has replaced the placeholders.
    const auto result = resolve_ports(given, list_ports(machine.roots));
    if (!c.error.empty()) {
        // std::get throws when the variant holds the other alternative, so this has to stop the
        // test first.
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "accepted";
        const std::string& error = std::get<std::string>(result);
        // Each part must occur somewhere in the error; their order is not checked. The parts go
        // through on() too, as some of them name ports of this machine.
        for (const auto& part : c.error) EXPECT_NE(error.find(on(machine, part)), std::string::npos) << part << " in\n" << error;
        return;
    }
    // The message reads the error string only when the assertion fails, which is when the variant
    // does hold a string.
    ASSERT_TRUE(std::holds_alternative<std::vector<ResolvedPort>>(result)) << std::get<std::string>(result);
    const auto& ports = std::get<std::vector<ResolvedPort>>(result);
    // The loop indexes three vectors with one counter, so the counts have to agree before it
    // starts.
    ASSERT_EQ(ports.size(), c.resolved.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(given[i]);
        // The entry is kept as the user gave it, beside the path it led to: "usb:0403:6001:..."
        // stays in given while path is the tty.
        EXPECT_EQ(ports[i].given, given[i]);
        EXPECT_EQ(ports[i].path, on(machine, c.resolved[i].path));
        EXPECT_EQ(hex_id(ports[i].usb.vid), c.resolved[i].vid);
        EXPECT_EQ(hex_id(ports[i].usb.pid), c.resolved[i].pid);
        EXPECT_EQ(ports[i].usb.serial, c.resolved[i].serial);
    }
}

// The names all differ, so a list that is too long cannot be refused for naming one device twice.
// With kMaxPorts + 1 it runs from ttyUSB0 to ttyUSB32, which is 33 entries.
std::vector<std::string> many_ports(std::size_t n) {
    std::vector<std::string> given;
    for (std::size_t i = 0; i < n; ++i) given.push_back("/dev/ttyUSB" + std::to_string(i));
    return given;
}

// Refusals have to tell the user what to do next: two matches list each port with its serial, no
// match points to the ports command, and a bad selector is quoted before its reason. Two entries
// for one board are caught after selectors are resolved, so a selector and the path it picks
// collide as well.
INSTANTIATE_TEST_SUITE_P(
    Selectors, ResolvePorts,
    testing::Values(
        ResolveCase{"OneMatchGivesItsPathAndIdentity",
                    {std::string("usb:0403:6001:") + kFtdiSerialA},
                    {{"{dev}/ttyUSB2", "0403", "6001", kFtdiSerialA}},
                    {}},
        ResolveCase{"HexInEitherCaseAndShortVid",
                    {std::string("USB:403:6001:") + kFtdiSerialB, "usb:2E8A:000A"},
                    {{"{dev}/ttyUSB10", "0403", "6001", kFtdiSerialB}, {"{dev}/ttyACM0", "2e8a", "000a", "E6605838837"}},
                    {}},
        ResolveCase{"TwoMatchesAreRefusedAndBothListed",
                    {"usb:0403:6001"},
                    {},
                    {"--port usb:0403:6001 matches 2 ports",
                     std::string("{dev}/ttyUSB2 (serial ") + kFtdiSerialA + ")",
                     std::string("{dev}/ttyUSB10 (serial ") + kFtdiSerialB + ")", "usb:VID:PID:SERIAL"}},
        ResolveCase{"NoMatchIsRefused",
                    {"usb:1234:5678"},
                    {},
                    {"--port usb:1234:5678 matches 0 ports", "krm4420-update ports"}},
        ResolveCase{"SerialOfNoAdapterIsRefused",
                    {"usb:0403:6001:NOPE"},
                    {},
                    {"matches 0 ports"}},
        ResolveCase{"BadSelectorIsRefusedWithTheReason", {"usb:0403"}, {}, {"--port usb:0403: "}},
        ResolveCase{"ByIdLinkAndItsTargetAreOneBoard",
                    {kByIdA, "{dev}/ttyUSB2"},
                    {},
                    {"--port " + kByIdA + " and --port {dev}/ttyUSB2 reach the same device"}},
        ResolveCase{"SelectorAndThePathItPicksAreOneBoard",
                    {std::string("usb:0403:6001:") + kFtdiSerialA, "{dev}/ttyUSB2"},
                    {},
                    {"reach the same device"}},
        ResolveCase{"OnePathTwice", {"{dev}/ttyACM0", "{dev}/ttyACM0"}, {}, {"reach the same device"}},
        ResolveCase{"TooManyPorts", many_ports(kMaxPorts + 1), {}, {"33 ports given; at most 32"}}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.name); });

// A path is used as given: the by-id link is not replaced by ttyUSB2, but it gets the identity of
// the listed port it reaches. A path that matches no listed port is still accepted, with an empty
// identity, so the caller cannot take acceptance as proof that the port exists.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolvePorts,
    testing::Values(
        ResolveCase{"ByIdLinkKeepsItsNameAndGetsTheAdaptersIdentity",
                    {kByIdA},
                    {{kByIdA, "0403", "6001", kFtdiSerialA}},
                    {}},
        ResolveCase{"PortWithoutUsbHasNoIdentity", {"{dev}/ttyS0"}, {{"{dev}/ttyS0", "", "", ""}}, {}},
        ResolveCase{"PathOutsideTheListHasNoIdentity",
                    {"{dev}/no-such-port"},
                    {{"{dev}/no-such-port", "", "", ""}},
                    {}},
        ResolveCase{"SeveralBoardsKeepTheirOrder",
                    {std::string("usb:0403:6001:") + kFtdiSerialB, "{dev}/ttyACM0",
                     std::string("usb:0403:6001:") + kFtdiSerialA},
                    {{"{dev}/ttyUSB10", "0403", "6001", kFtdiSerialB},
                     {"{dev}/ttyACM0", "2e8a", "000a", "E6605838837"},
                     {"{dev}/ttyUSB2", "0403", "6001", kFtdiSerialA}},
                    {}}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.name); });

// Two CH340s, which carry no serial number: only the socket tells them
// apart, so the refusal names each one's by-path link and suggests it.
TEST(ResolvePortsWithoutSerials, TwoMatchesAreRefusedWithTheirSocketLinks) {
    fake::FakeMachine machine;
    // The port number is the only difference between the two adapters. For "1" it gives the device
    // 1-1, its interface 1-1:1.0, the tty ttyUSB1 and a by-path link containing usb-0:1:1.0.
    for (const char* port : {"1", "2"}) {
        const std::string at = std::string(fake::kUsbController) + "/usb1/1-" + port;
        const auto device = machine.usb_device(at, "1a86", "7523", "", "QinHeng", "USB Serial");
        const std::string tty = std::string("ttyUSB") + port;
        // The driver is bound to the interface directory and not to the device, and the tty sits
        // below that interface, while the vendor and product IDs belong to the device above.
        machine.bind(device / ("1-" + std::string(port) + ":1.0"), "usb", "ch341");
        machine.tty(tty, device / ("1-" + std::string(port) + ":1.0") / tty);
        machine.udev_link("by-path", "pci-0000:00:14.0-usb-0:" + std::string(port) + ":1.0-port0", tty);
    }
    const auto result = resolve_ports({"usb:1a86:7523"}, list_ports(machine.roots));
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "accepted";
    const std::string& error = std::get<std::string>(result);
    // The two link names are checked without what stands before them, as that part is the scratch
    // directory's path. The last part is fixed advice that names the ordinary /dev.
    for (const std::string part :
         {"matches 2 ports", "/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",
          "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "--port /dev/serial/by-path/"})
        EXPECT_NE(error.find(part), std::string::npos) << part << " in\n" << error;
    // The advice to add a serial must be left out here, since neither adapter has one that could
    // be added.
    EXPECT_EQ(error.find("usb:VID:PID:SERIAL"), std::string::npos) << error;
}

}  // namespace
}  // namespace krm::ports

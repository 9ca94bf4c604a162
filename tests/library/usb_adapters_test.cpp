// The known adapters against the udev rule that sets them up, and
// --port auto's pick among a machine's ports.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "krm4420/usb_adapters.h"

// packaging/udev/60-krm4420.rules in this tree.
const char* krm_udev_rule_file();

namespace krm::ports {
namespace {

// The rule file is the reference. Both lists become "vid:pid name" strings and are compared as
// vectors, so an adapter added, renamed or moved on one side alone fails the test.
TEST(KnownAdapters, AreTheAdaptersOfTheUdevRule) {
    std::ifstream rule(krm_udev_rule_file());
    ASSERT_TRUE(rule) << krm_udev_rule_file();
    // Anchored at the start of the line and limited to four lower-case hex digits per ID, so
    // comments and other rules are skipped. Text after the adapter name is ignored.
    const std::regex adapter_line(
        R"re(^ATTRS\{idVendor\}=="([0-9a-f]{4})", ATTRS\{idProduct\}=="([0-9a-f]{4})", ENV\{KRM4420_ADAPTER\}="([^"]+)")re");
    std::vector<std::string> in_rule;
    for (std::string line; std::getline(rule, line);) {
        std::smatch m;
        if (std::regex_search(line, m, adapter_line))
            in_rule.push_back(m[1].str() + ":" + m[2].str() + " " + m[3].str());
    }
    std::vector<std::string> in_code;
    for (const KnownAdapter& a : known_adapters()) in_code.push_back(usb_id_text(a.id) + " " + std::string(a.name));
    EXPECT_EQ(in_code, in_rule);
    EXPECT_EQ(default_usb_ids().size(), known_adapters().size());
}

// Hex digits are accepted in either case, and a short half is padded: "403" reads as 0x0403. Five
// digits, an empty half or a second colon give no ID.
TEST(UsbId, ParsesVidColonPid) {
    struct Case {
        const char* text;
        std::optional<UsbId> id;
    } cases[] = {
        {"0403:6001", UsbId{0x0403, 0x6001}},
        {"10C4:EA60", UsbId{0x10c4, 0xea60}},
        {"403:6001", UsbId{0x0403, 0x6001}},
        {"0403", std::nullopt},
        {"0403:6001:A1", std::nullopt},
        {"0403:", std::nullopt},
        {"usb:0403:6001", std::nullopt},
        {"04031:6001", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_usb_id(c.text);
        // Has to stop the test on a mismatch, because *c.id below is read only on the strength of
        // got having a value.
        ASSERT_EQ(got.has_value(), c.id.has_value());
        if (got) {
            EXPECT_EQ(usb_id_text(*got), usb_id_text(*c.id));
        }
    }
}

PortInfo usb_port(const std::string& path, std::uint16_t vid, std::uint16_t pid, const std::string& serial) {
    PortInfo p;
    p.path = path;
    p.usb.vid = vid;
    p.usb.pid = pid;
    p.usb.serial = serial;
    return p;
}

// An empty picked selects the refusal checks. With a path in picked, the two mention lists are not
// looked at.
struct AutoCase {
    const char* name;
    std::vector<PortInfo> listed;
    std::string picked;                  // empty: refused
    std::vector<std::string> mentioned;  // in the refusal, in this order
    std::vector<std::string> not_mentioned;
};

// A port with no USB details set, which a refusal must not list as a candidate.
PortInfo uart() {
    PortInfo p;
    p.path = "/dev/ttyS0";
    return p;
}

// kAutoCases copies these three during initialisation, which runs in order of definition, so they
// must stay above it.
const PortInfo kFtdi = usb_port("/dev/ttyUSB0", 0x0403, 0x6001, "A1B2C3");
const PortInfo kCh340 = usb_port("/dev/ttyUSB1", 0x1a86, 0x7523, "");
const PortInfo kArduino = usb_port("/dev/ttyACM0", 0x2341, 0x0043, "7583");

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes.
void PrintTo(const AutoCase& c, std::ostream* os) {
    *os << c.name;
}

class AutoPort : public testing::TestWithParam<AutoCase> {};

TEST_P(AutoPort, PicksTheOneKnownAdapterOrRefusesWithTheCandidates) {
    const AutoCase& c = GetParam();
    std::vector<UsbId> ids;
    for (const KnownAdapter& a : known_adapters()) ids.push_back(a.id);
    const auto got = pick_auto_port(c.listed, ids);
    if (!c.picked.empty()) {
        // The streamed operand is evaluated only on failure, when the variant holds the other
        // alternative, so this std::get does not throw.
        ASSERT_TRUE(std::holds_alternative<PortInfo>(got)) << std::get<std::string>(got);
        EXPECT_EQ(std::get<PortInfo>(got).path, c.picked);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<PortInfo>(got).path;
    const std::string& why = std::get<std::string>(got);
    // Moves past each match, so the parts must appear in table order without overlapping. In
    // "Two", the ttyUSB1 line has to follow "serial A1B2C3". A part not found leaves it unchanged,
    // and the remaining parts are still checked.
    std::size_t at = 0;
    for (const std::string& part : c.mentioned) {
        const std::size_t found = why.find(part, at);
        EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in\n" << why;
        if (found != std::string::npos) at = found + part.size();
    }
    for (const std::string& part : c.not_mentioned) EXPECT_EQ(why.find(part), std::string::npos) << why;
}

// In "Two", three USB ports are listed but the count must be 2, since kArduino's ID is not a known
// one.
const AutoCase kAutoCases[] = {
    {"None", {uart()}, "", {"no port's adapter is one of 0403:6001", "no USB serial port is plugged in"}, {"ttyS0"}},
    {"One", {uart(), kFtdi}, "/dev/ttyUSB0", {}, {}},
    {"OneBesideAnUnknownAdapter", {kArduino, uart(), kCh340}, "/dev/ttyUSB1", {}, {}},
    {"OnlyAnUnknownAdapter",
     {kArduino, uart()},
     "",
     {"no port's adapter is one of", "/dev/ttyACM0  2341:0043  serial 7583", "usb_ids"},
     {"ttyS0"}},
    {"Two",
     {kFtdi, kArduino, kCh340},
     "",
     {"2 ports have an adapter of", "/dev/ttyUSB0  0403:6001  serial A1B2C3", "/dev/ttyUSB1  1a86:7523  no serial"},
     {"ttyACM0"}},
};

// The names become part of the test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(UsbAdapters, AutoPort, testing::ValuesIn(kAutoCases),
                         [](const testing::TestParamInfo<AutoCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::ports

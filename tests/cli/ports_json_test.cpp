// The port list as `ports --json` writes it, read back with a real JSON
// parser: strings escaped whatever an adapter calls itself, IDs as lsusb
// writes them, unknowns as null.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_machine.h"
#include "json_text.h"
#include "port_expectations.h"

namespace krm::cli {
namespace {

using nlohmann::json;
using ports::PortInfo;
using ports::fake::expect_same_port;
using ports::fake::StationMachine;

// --- JSON -------------------------------------------------------------------

struct EscapeCase {
    const char* name;
    // A std::string rather than a C string, because OtherControls holds a zero byte in its middle
    // and passes its length of 4 explicitly.
    std::string raw;
    std::string parsed;  // what a JSON parser reads back
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, ParserReadsBackTheText) {
    const EscapeCase& c = GetParam();
    const std::string document = json_string(c.raw);
    // Declared outside the assertion so that the parsed value is still there for the comparison. A
    // parse error ends the test and prints the document.
    json value;
    ASSERT_NO_THROW(value = json::parse(document)) << document;
    EXPECT_EQ(value.get<std::string>(), c.parsed) << document;
}

// Valid text comes back byte for byte. Where the input is not valid UTF-8, the expectation is one
// U+FFFD, the bytes ef bf bd, for each bad byte: the truncated e6 97 gives two, the surrogate ed
// a0 80 three, f4 90 80 80 four. StrayByte splits its literals because "\xffb" would be read as
// one longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Strings, JsonEscape,
    testing::Values(EscapeCase{"Plain", "FT232R USB UART", "FT232R USB UART"}, EscapeCase{"Empty", "", ""},
                    EscapeCase{"Quotes", "say \"hi\"", "say \"hi\""},
                    EscapeCase{"Backslashes", "\\\\.\\COM6", "\\\\.\\COM6"},
                    EscapeCase{"NamedControls", "a\nb\tc\rd\be\ff", "a\nb\tc\rd\be\ff"},
                    EscapeCase{"OtherControls", std::string("\x01\x1f\x00z", 4), std::string("\x01\x1f\x00z", 4)},
                    EscapeCase{"Delete", "\x7f", "\x7f"}, EscapeCase{"EncodedC1Control", "\xc2\x9b", "\xc2\x9b"},
                    EscapeCase{"TwoByteUtf8", "M\xc3\xbcller", "M\xc3\xbcller"},
                    EscapeCase{"ThreeByteUtf8", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
                    EscapeCase{"FourByteUtf8", "\xf0\x9f\x94\x8c", "\xf0\x9f\x94\x8c"},
                    EscapeCase{"LineSeparator", "\xe2\x80\xa8", "\xe2\x80\xa8"},
                    EscapeCase{"StrayByte",
                               "a\xff"
                               "b",
                               "a\xef\xbf\xbd"
                               "b"},
                    EscapeCase{"LoneContinuation", "\x80", "\xef\xbf\xbd"},
                    EscapeCase{"TruncatedSequence", "\xe6\x97", "\xef\xbf\xbd\xef\xbf\xbd"},
                    EscapeCase{"OverlongSlash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
                    EscapeCase{"Surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
                    EscapeCase{"BeyondUnicode", "\xf4\x90\x80\x80",
                               "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

// Null becomes an empty optional, so an unknown ID stays distinct from ID 0. The digits are read
// in base 16: "000a" gives 10. Upper case would be accepted here as well, so the exact spelling is
// pinned by the test of the IDs below.
std::optional<std::uint16_t> hex_or_null(const json& value) {
    if (value.is_null()) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(value.get<std::string>(), nullptr, 16));
}

// A round trip: the list is written, parsed and rebuilt field by field into a fresh PortInfo, then
// compared with the source. Order counts, since entry i is held against port i.
TEST(JsonOutput, StationListReadsBackPortByPort) {
    StationMachine machine;
    const auto ports = ports::list_ports(machine.roots);
    const json document = json::parse(ports_json(ports));
    ASSERT_TRUE(document.is_array());
    // Fatal on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(document.size(), ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const json& o = document[i];
        SCOPED_TRACE(o.dump());
        ASSERT_TRUE(o.is_object());
        // Matches the twelve members read below. A member added to the output fails here until the
        // rebuilding code reads it too.
        EXPECT_EQ(o.size(), 12u);
        PortInfo back;
        back.path = o.at("path").get<std::string>();
        back.stable_path = o.at("stable_path").get<std::string>();
        back.location_path = o.at("location_path").get<std::string>();
        back.usb.vid = hex_or_null(o.at("vid"));
        back.usb.pid = hex_or_null(o.at("pid"));
        back.usb.serial = o.at("serial").get<std::string>();
        back.manufacturer = o.at("manufacturer").get<std::string>();
        back.product = o.at("product").get<std::string>();
        back.driver = o.at("driver").get<std::string>();
        // Null is skipped, which leaves the optional empty as it was built. Unknown is therefore
        // not confused with false, and the latency below is handled the same way.
        if (!o.at("busy").is_null()) back.busy = o.at("busy").get<bool>();
        back.busy_by = o.at("busy_by").get<std::string>();
        if (!o.at("latency_timer_ms").is_null()) back.latency_timer_ms = o.at("latency_timer_ms").get<int>();
        expect_same_port(back, ports[i]);
    }
}

// Checks the spelling that the round trip would let through: 0x2E8A must come out in lower case as
// "2e8a", and 0x000A keeps its leading zeros as "000a". The second port leaves its optional values
// unset to show the nulls.
TEST(JsonOutput, IdsAreFourLowerCaseHexDigitsAndUnknownsAreNull) {
    PortInfo known;
    known.path = "/dev/ttyACM0";
    known.usb.vid = 0x2E8A;
    known.usb.pid = 0x000A;
    known.busy = false;
    known.latency_timer_ms = 16;
    PortInfo unknown;
    unknown.path = "/dev/ttyS0";
    unknown.product = "odd \"name\"\n";
    const json document = json::parse(ports_json({known, unknown}));
    EXPECT_EQ(document[0]["vid"], "2e8a");
    EXPECT_EQ(document[0]["pid"], "000a");
    EXPECT_EQ(document[0]["busy"], false);
    EXPECT_TRUE(document[1]["vid"].is_null());
    EXPECT_TRUE(document[1]["pid"].is_null());
    EXPECT_TRUE(document[1]["busy"].is_null());
    EXPECT_EQ(document[0]["latency_timer_ms"], 16);
    EXPECT_TRUE(document[1]["latency_timer_ms"].is_null());
    EXPECT_EQ(document[1]["product"], "odd \"name\"\n");
    // An empty list is still a document, an empty array, not null or empty text.
    EXPECT_EQ(json::parse(ports_json({})), json::array());
}

}  // namespace
}  // namespace krm::cli

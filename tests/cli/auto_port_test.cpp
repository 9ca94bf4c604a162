// --port auto on the command line: "auto" replaced by the one known
// adapter's port, or the run refused with exit 2 before any port is touched.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "auto_port.h"
#include "krm4420/usb_adapters.h"

namespace krm::cli {
namespace {

// Feeds resolve_auto_ports a fixed list of two made-up USB ports instead of the machine's own, so
// the outcome depends only on the IDs passed in. The function edits the list of given ports in
// place and returns nullopt to go on or an exit code to stop, with the reason written to err.
ports::PortInfo usb_port(const std::string& path, std::uint16_t vid, std::uint16_t pid) {
    ports::PortInfo p;
    p.path = path;
    p.usb.vid = vid;
    p.usb.pid = pid;
    return p;
}

const std::vector<ports::PortInfo> kListed = {usb_port("/dev/ttyACM0", 0x2341, 0x0043),
                                              usb_port("/dev/ttyUSB0", 0x0403, 0x6001)};

TEST(AutoPortOption, ReplacesAutoWithThePickedPort) {
    std::vector<std::string> given = {"auto"};
    std::ostringstream err;
    EXPECT_EQ(resolve_auto_ports(given, ports::default_usb_ids(), kListed, err), std::nullopt) << err.str();
    EXPECT_EQ(given, std::vector<std::string>{"/dev/ttyUSB0"});
    EXPECT_EQ(err.str(), "");
}

// The same two ports as above but another ID list, and the pick moves from ttyUSB0 to ttyACM0.
TEST(AutoPortOption, UsbIdsOfTheStationFileDecide) {
    std::vector<std::string> given = {"auto"};
    std::ostringstream err;
    EXPECT_EQ(resolve_auto_ports(given, {"2341:0043"}, kListed, err), std::nullopt) << err.str();
    EXPECT_EQ(given, std::vector<std::string>{"/dev/ttyACM0"});
}

// Zero matches and two matches are both refused: with 2341:0043 and 0403:6001 listed, each port
// matches one ID, and no first match is taken.
TEST(AutoPortOption, RefusalsAreExit2WithTheReason) {
    struct Case {
        const char* name;
        std::vector<std::string> usb_ids;
        std::string said;
    } cases[] = {
        {"none of the list", {"10c4:ea60"}, "no port's adapter is one of 10c4:ea60"},
        {"two of the list", {"2341:0043", "0403:6001"}, "2 ports have an adapter of"},
        {"not an ID", {"0403-6001"}, "usb_ids: \"0403-6001\" is not VID:PID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> given = {"auto"};
        std::ostringstream err;
        EXPECT_EQ(resolve_auto_ports(given, c.usb_ids, kListed, err), 2);
        EXPECT_NE(err.str().find(c.said), std::string::npos) << err.str();
        // A refusal leaves the caller's list as it was.
        EXPECT_EQ(given, std::vector<std::string>{"auto"});
    }
}

TEST(AutoPortOption, WithoutAutoNothingIsLookedAt) {
    std::vector<std::string> given = {"/dev/ttyS0"};
    std::ostringstream err;
    // Even a list that auto would refuse: it is not asked.
    EXPECT_EQ(resolve_auto_ports(given, {"not an id"}, {}, err), std::nullopt);
    EXPECT_EQ(given, std::vector<std::string>{"/dev/ttyS0"});
}

}  // namespace
}  // namespace krm::cli

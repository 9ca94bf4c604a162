// The port list on a machine of the test's own making: a sysfs, /dev and
// /proc tree in a scratch directory with two FTDI adapters, a CDC-ACM
// board, a UART, a ttyS slot without a UART and a virtual console. Then
// selectors, matching and names that reach the same device.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fake_machine.h"
#include "krm4420/ports.h"
#include "latency_timer_linux.h"
#include "port_expectations.h"
#include "port_list_linux.h"

namespace krm::ports {

namespace {

namespace fs = std::filesystem;

using namespace fake;
// --- the list ---------------------------------------------------------------

TEST(PortList, StationShowsEveryRealPortWithItsIdentityInNaturalOrder) {
    StationMachine machine;
    // The expected ports are built from the same roots as the list, since the scratch directory's
    // path is part of each port's path and differs from run to run.
    expect_ports(list_ports(machine.roots), expected_station(machine.roots));
}

TEST(PortList, EmptyWhenTheMachineHasNoTtys) {
    FakeMachine machine;
    // An empty class/tty is a machine that has sysfs but no ttys, which is a different path
    // through the listing than the missing tree below.
    fs::create_directories(machine.roots.sys / "class/tty");
    EXPECT_TRUE(list_ports(machine.roots).empty());
    FakeMachine nothing_at_all;  // not even /sys: an empty list, not a crash
    EXPECT_TRUE(list_ports(nothing_at_all.roots).empty());
}

TEST(PortList, UartPortWithoutATypeAttributeIsShown) {
    // Not every serial driver is a serial_core one with a port type; only a
    // type that says "no UART here" hides a port.
    FakeMachine machine;
    const fs::path device = machine.roots.sys / "devices/platform/3f201000.serial";
    machine.bind(device, "amba", "uart-pl011");
    machine.tty("ttyAMA0", device);
    const auto ports = list_ports(machine.roots);
    // ASSERT rather than EXPECT: the checks below index ports[0], which is undefined on an empty
    // vector.
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].path, (machine.roots.dev / "ttyAMA0").string());
    EXPECT_EQ(ports[0].driver, "uart-pl011");
    // A port outside USB is listed with its driver but leaves the vendor ID without a value.
    EXPECT_FALSE(ports[0].usb.vid);
}

// --- busy -------------------------------------------------------------------

// An FTDI adapter's latency timer, for any name that reaches its tty, read
// without opening the port; other ports have none.
TEST(LatencyTimer, ReadFromSysfsForAnyNameOfThePort) {
    StationMachine machine;
    // The sysfs directory of ttyUSB2, whose latency_timer file the second loop overwrites with bad
    // text.
    const fs::path ftdi_device = machine.roots.sys / "devices" / kUsbController / "usb1/1-1/1-1:1.0/ttyUSB2";
    struct Case {
        std::string port;
        // nullopt means that no timer could be read, whether the port has none or does not exist.
        std::optional<int> ms;
    } cases[] = {
        {(machine.roots.dev / "ttyUSB2").string(), 16},
        {(machine.roots.dev / "ttyUSB10").string(), 1},
        {(machine.roots.dev / "serial/by-id" /
          ("usb-FTDI_FT232R_USB_UART_" + std::string(kFtdiSerialA) + "-if00-port0"))
             .string(),
         16},
        {(machine.roots.dev / "ttyACM0").string(), std::nullopt},  // CDC-ACM: no timer
        {(machine.roots.dev / "ttyS0").string(), std::nullopt},
        {(machine.roots.dev / "ttyUSB7").string(), std::nullopt},  // no such port
        {"COM300", std::nullopt},                                  // no such COM number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        // The name of the port goes in whole and only the sysfs root is passed beside it. The
        // by-id row gives 16, the value of ttyUSB2, only if the link is followed to the tty behind
        // it.
        EXPECT_EQ(krm::platform::sysfs::adapter_latency_timer_ms(c.port, machine.roots.sys), c.ms);
    }
    // What the kernel would never write is not taken for a timer.
    for (const char* text : {"", "abc\n", "16ms\n", "-1\n", "256\n"}) {
        SCOPED_TRACE(text);
        // This spoils the file from which the first loop expects 16, so that loop has to run
        // before this one. The texts cover an empty file, no digits, digits with a suffix, a
        // number below zero and 256, which is one more than a byte can hold. Each has to give
        // nullopt, not a number cut out of the text.
        write_file(ftdi_device / "latency_timer", text);
        EXPECT_EQ(
            krm::platform::sysfs::adapter_latency_timer_ms((machine.roots.dev / "ttyUSB2").string(), machine.roots.sys),
            std::nullopt);
    }
}

TEST(PortBusy, ProcessWhoseDescriptorsCannotBeReadMakesIdlePortsUnknown) {
    // Another user's process: its fd directory cannot be read, so an idle
    // port might be held by it. The holder that was seen still counts.
    StationMachine machine;
    // A plain file in place of the fd directory cannot be opened as a directory even by root,
    // whereas permission bits would not stop root. The test therefore behaves the same whichever
    // user runs it.
    write_file(machine.roots.proc / "99" / "fd", "not a directory");
    const auto ports = list_ports(machine.roots);
    ASSERT_EQ(ports.size(), 4u);
    for (const PortInfo& port : ports) {
        // ttyUSB10 is the port that a process in the station's own proc tree holds. A holder that
        // was found settles the answer, so the unreadable process cannot turn it into unknown.
        if (port.path == (machine.roots.dev / "ttyUSB10").string()) {
            // busy has three states: true, false and no value for unknown. An empty optional is
            // unequal to both true and false, so this fails on unknown as well as on idle.
            EXPECT_EQ(port.busy, true);
        } else {
            EXPECT_EQ(port.busy, std::nullopt) << port.path;
        }
    }
}

TEST(PortBusy, WithoutProcNothingIsKnown) {
    StationMachine machine;
    Roots roots = machine.roots;
    // Only proc is replaced in the copy; sysfs and /dev are still the station's. The path is one
    // that the test does not create.
    roots.proc = machine.scratch_path() / "not-mounted";
    const auto ports = list_ports(roots);
    // The four ports are still listed: finding ports does not depend on proc, only the busy state
    // does.
    ASSERT_EQ(ports.size(), 4u);
    for (const PortInfo& port : ports) {
        EXPECT_EQ(port.busy, std::nullopt) << port.path;
        // With no process to read, the holder's text stays empty even for ttyUSB10, which is busy
        // in the station's own proc tree.
        EXPECT_EQ(port.busy_by, "") << port.path;
    }
}

TEST(PortBusy, ProcessThatHasEndedHoldsNothing) {
    StationMachine machine;
    fs::create_directories(machine.roots.proc / "98");  // listed, but its fd directory is gone
    // Either true or false will do here, as ttyUSB10 does have a holder. What must not happen is
    // unknown: a missing fd directory means the process is gone, while one that exists but cannot
    // be read, as in the test with pid 99, leaves the idle ports in doubt.
    for (const PortInfo& port : list_ports(machine.roots)) EXPECT_TRUE(port.busy.has_value()) << port.path;
}

TEST(PortBusy, ThisProcessHoldingAPortIsSeenThroughTheRealProc) {
    StationMachine machine;
    Roots roots = machine.roots;
    // The real proc is combined with the scratch sysfs and /dev, so that a descriptor of this very
    // process can be found pointing into the scratch tree.
    roots.proc = "/proc";
    const fs::path held = roots.dev / "ttyACM0";
    // The descriptor has to stay open until the first listing is done, since the port counts as
    // held only while it appears in this process's fd directory.
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string comm;
    // The name is read back from the kernel rather than taken from the program's file name,
    // because Linux cuts it to 15 characters. getline also drops the newline at the end of the
    // file.
    std::getline(std::ifstream("/proc/self/comm"), comm);
    // The form in which a holder is reported, such as "pid 500 (gpsd)" for process 500 named gpsd.
    const std::string me = "pid " + std::to_string(::getpid()) + " (" + comm + ")";

    const auto find = [&](const std::vector<PortInfo>& ports) {
        for (const PortInfo& port : ports)
            if (port.path == held.string()) return port;
        // A port that is not in the list comes back as a default PortInfo with an empty path, so
        // callers have to check more than the absence of a holder.
        return PortInfo{};
    };
    const PortInfo while_open = find(list_ports(roots));
    EXPECT_EQ(while_open.busy, true);
    EXPECT_EQ(while_open.busy_by, me);

    ::close(fd);
    // A PortInfo is a snapshot, so the ports have to be listed again to see the effect of the
    // close.
    const PortInfo after_close = find(list_ports(roots));
    // This makes sure the port was found at all. Without it, the default PortInfo from find could
    // satisfy the two checks that follow.
    EXPECT_EQ(after_close.path, held.string());
    // The check is "not true" rather than "false", because the real proc may contain other users'
    // processes whose descriptors cannot be read, and then an idle port is unknown.
    EXPECT_NE(after_close.busy, true);
    EXPECT_EQ(after_close.busy_by, "");
}

// Device nodes are what a real machine has: a holder that opened the device
// through another node with the same device number holds the same port.
TEST(PortBusy, HolderThroughAnotherNodeOfTheSameDevice) {
    FakeMachine machine;
    const fs::path device = machine.roots.sys / "devices/usb1/1-1/1-1:1.0";
    machine.bind(device, "usb", "cdc_acm");
    machine.tty("ttyACM0", device);
    // mknod fails with EEXIST if the name is taken, so whatever stands at this path has to go
    // before the device node is made.
    fs::remove(machine.roots.dev / "ttyACM0");
    // Making a device node needs a privilege that ordinary users and many containers lack, so a
    // failure here skips the test. No driver has to exist for the number, because the node is only
    // examined, not opened by this test.
    if (::mknod((machine.roots.dev / "ttyACM0").c_str(), S_IFCHR | 0600, makedev(166, 0)) != 0)
        GTEST_SKIP() << "cannot make device nodes here (mknod: " << strerror(errno) << ")";
    // The same number, 166:0, under a second name. From here on a failure is an error and not a
    // skip, since the first mknod has shown that nodes can be made.
    ASSERT_EQ(::mknod((machine.roots.dev / "modem").c_str(), S_IFCHR | 0600, makedev(166, 0)), 0) << strerror(errno);
    // A node that differs in the minor number alone, 166:1, and so is a different device.
    ASSERT_EQ(::mknod((machine.roots.dev / "other").c_str(), S_IFCHR | 0600, makedev(166, 1)), 0) << strerror(errno);
    machine.process(500, "gpsd", 7, machine.roots.dev / "modem");
    machine.process(501, "getty", 0, machine.roots.dev / "other");

    const auto ports = list_ports(machine.roots);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].busy, true);
    // Only pid 500 is named. It holds modem, which is 166:0 like ttyACM0, while pid 501 holds
    // 166:1 and must not be counted.
    EXPECT_EQ(ports[0].busy_by, "pid 500 (gpsd)");
}

// --- selectors --------------------------------------------------------------

struct SelectorCase {
    // Becomes part of the test's name, so it has to be unique in its table and consist of letters
    // and digits only.
    const char* name;
    const char* text;
    std::optional<Selector> want;  // nullopt: refused
    const char* reason;            // part of the error when refused
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SelectorCase. Without it a failing case is shown as raw bytes.
void PrintTo(const SelectorCase& c, std::ostream* os) {
    *os << c.name << " '" << c.text << "'";
}

class SelectorParse : public testing::TestWithParam<SelectorCase> {};

TEST_P(SelectorParse, ParsesOrRefusesWithAReason) {
    const SelectorCase& c = GetParam();
    std::string error;
    const auto got = parse_selector(c.text, &error);
    if (c.want) {
        // got is dereferenced below, so an unexpected refusal has to end the test here, with the
        // parser's reason in the message.
        ASSERT_TRUE(got) << error;
        EXPECT_EQ(got->vid, c.want->vid);
        EXPECT_EQ(got->pid, c.want->pid);
        EXPECT_EQ(got->serial, c.want->serial);
        // Success must leave no error text behind, so a caller does not see a reason beside a
        // valid selector.
        EXPECT_EQ(error, "");
    } else {
        EXPECT_FALSE(got);
        EXPECT_NE(error.find(c.reason), std::string::npos) << "error: " << error;
        EXPECT_FALSE(parse_selector(c.text, nullptr));  // no error wanted: still refused
    }
}

// The serial is everything after the third colon: "usb:0403:6001:AB:CD" gives 0403, 6001 and
// "AB:CD". IDs are numbers, so case and leading zeros do not matter and "a" is 0x000a, but the
// serial is kept as typed. A missing part and an empty one are told apart: "usb:0403" has no
// product ID, while "usb:0403:" has one that is not hex digits.
const SelectorCase kSelectorCases[] = {
    {"VidPid", "usb:0403:6001", Selector{0x0403, 0x6001, std::nullopt}, ""},
    {"WithSerial", "usb:0403:6001:A1B2C3", Selector{0x0403, 0x6001, "A1B2C3"}, ""},
    {"UpperCaseHexAndPrefix", "USB:ABCD:EF01", Selector{0xabcd, 0xef01, std::nullopt}, ""},
    {"MixedCaseHex", "usb:aBcD:eF01", Selector{0xabcd, 0xef01, std::nullopt}, ""},
    {"ShortIds", "usb:403:a", Selector{0x0403, 0x000a, std::nullopt}, ""},
    {"SerialWithColons", "usb:0403:6001:AB:CD", Selector{0x0403, 0x6001, "AB:CD"}, ""},
    {"SerialKeepsItsCase", "usb:0403:6001:a1b2c3", Selector{0x0403, 0x6001, "a1b2c3"}, ""},
    {"Empty", "", std::nullopt, "begins with 'usb:'"},
    {"NoPrefix", "0403:6001", std::nullopt, "begins with 'usb:'"},
    {"OtherPrefix", "pci:0403:6001", std::nullopt, "begins with 'usb:'"},
    {"PrefixOnly", "usb:", std::nullopt, "no product ID"},
    {"NoProductId", "usb:0403", std::nullopt, "no product ID"},
    {"EmptyVendorId", "usb::6001", std::nullopt, "vendor ID '' is not"},
    {"EmptyProductId", "usb:0403:", std::nullopt, "product ID '' is not"},
    {"FiveDigitVendorId", "usb:04030:6001", std::nullopt, "vendor ID '04030' is not 1 to 4 hex digits"},
    {"HexPrefixIsNotHex", "usb:0x403:6001", std::nullopt, "vendor ID '0x403'"},
    {"NonHexProductId", "usb:0403:60g1", std::nullopt, "product ID '60g1'"},
    {"SpaceInId", "usb: 403:6001", std::nullopt, "vendor ID ' 403'"},
    {"EmptySerial", "usb:0403:6001:", std::nullopt, "serial number after the last ':' is empty"},
};

INSTANTIATE_TEST_SUITE_P(Table, SelectorParse, testing::ValuesIn(kSelectorCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MatchCase {
    const char* name;
    const char* selector;
    std::vector<std::string> want;  // tty names, in list order
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name << " " << c.selector;
}

class SelectorMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(SelectorMatch, PicksThePortsOfThatIdentity) {
    StationMachine machine;
    const auto selector = parse_selector(GetParam().selector, nullptr);
    ASSERT_TRUE(selector);
    std::vector<std::string> got;
    // Matching keeps the order of the list, so the got vector can be compared with the wanted
    // names as it stands.
    for (const PortInfo& port : match(*selector, list_ports(machine.roots)))
        got.push_back(fs::path(port.path).filename().string());
    EXPECT_EQ(got, GetParam().want);
}

// A selector without a serial matches each adapter of that product, one with a serial only the
// adapter whose serial is equal to the letter. "usb:2E8A:A" finds the board because both IDs are
// compared as numbers. An empty want means that nothing matches, which is a valid result here and
// not an error.
INSTANTIATE_TEST_SUITE_P(Station, SelectorMatch,
                         testing::Values(MatchCase{"BothFtdiAdapters", "usb:0403:6001", {"ttyUSB2", "ttyUSB10"}},
                                         MatchCase{"OneAdapterBySerial", "usb:0403:6001:B9C8D7", {"ttyUSB10"}},
                                         MatchCase{"SerialIsCaseSensitive", "usb:0403:6001:b9c8d7", {}},
                                         MatchCase{"SerialOfAnotherProduct", "usb:0403:6001:E6605838837", {}},
                                         MatchCase{"TheCdcBoard", "usb:2E8A:A", {"ttyACM0"}},
                                         MatchCase{"NoSuchDevice", "usb:1234:5678", {}},
                                         MatchCase{"RootHubHasNoPort", "usb:1d6b:0002", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- names of one device ----------------------------------------------------

struct SameDeviceCase {
    const char* name;
    const char* a;  // relative to a scratch directory holding "target", "other" and links
    const char* b;
    bool same;
};

void PrintTo(const SameDeviceCase& c, std::ostream* os) {
    *os << c.name << " (" << c.a << ", " << c.b << ")";
}

class SameDevice : public testing::TestWithParam<SameDeviceCase> {};

TEST_P(SameDevice, ComparesWhatTheNamesReach) {
    ScratchDir dir;
    const fs::path d = dir.path();
    write_file(d / "target", "");
    write_file(d / "other", "");
    // A hard link has a path of its own and is no symlink, so resolving links would not show that
    // it is the same file; device and inode numbers do.
    fs::create_hard_link(d / "target", d / "hard-link");
    // The target is relative to the link's own directory, by-id, so "../target" leads back to the
    // file in the scratch directory.
    make_link(d / "by-id/usb-FTDI_A1B2C3-if00-port0", "../target");
    make_link(d / "link-to-link", "by-id/usb-FTDI_A1B2C3-if00-port0");
    make_link(d / "dangling", "missing");
    const SameDeviceCase& c = GetParam();
    EXPECT_EQ(same_device((d / c.a).string(), (d / c.b).string()), c.same);
    // The answer must not depend on which name comes first, so each pair is tried both ways round.
    EXPECT_EQ(same_device((d / c.b).string(), (d / c.a).string()), c.same);
}

// Names that reach nothing are not the same device, even when they are spelled alike: "missing"
// compared with itself is false.
INSTANTIATE_TEST_SUITE_P(
    Files, SameDevice,
    testing::Values(SameDeviceCase{"ByIdLinkAndItsTarget", "by-id/usb-FTDI_A1B2C3-if00-port0", "target", true},
                    SameDeviceCase{"ChainOfLinks", "link-to-link", "target", true},
                    SameDeviceCase{"HardLink", "hard-link", "target", true},
                    SameDeviceCase{"ItselfByAnotherSpelling", "by-id/../target", "target", true},
                    SameDeviceCase{"TwoDifferentFiles", "target", "other", false},
                    SameDeviceCase{"LinkAndAnotherFile", "link-to-link", "other", false},
                    SameDeviceCase{"MissingPath", "missing", "target", false},
                    SameDeviceCase{"MissingPathAndItself", "missing", "missing", false},
                    SameDeviceCase{"DanglingLinkAndItsMissingTarget", "dangling", "missing", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SameDeviceNodes, TwoNodesWithOneDeviceNumberAreOneDevice) {
    ScratchDir dir;
    const fs::path null_copy = dir.path() / "null";
    const fs::path zero_copy = dir.path() / "zero";
    // The copy is another inode in another directory, so only the device number, 1:3 as for
    // /dev/null, can tie the two together.
    if (::mknod(null_copy.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make device nodes here (mknod: " << strerror(errno) << ")";
    ASSERT_EQ(::mknod(zero_copy.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0) << strerror(errno);
    EXPECT_TRUE(same_device(null_copy.string(), "/dev/null"));
    // Major number 1 is shared and only the minor differs, 5 against 3, so both halves of the
    // number have to be compared.
    EXPECT_FALSE(same_device(zero_copy.string(), "/dev/null"));
    EXPECT_TRUE(same_device(zero_copy.string(), "/dev/zero"));
}

TEST(SameDeviceNodes, ComNameIsItsTtyS) {
    if (!fs::exists("/dev/ttyS0")) GTEST_SKIP() << "this machine has no /dev/ttyS0";
    // COM numbers start at 1 and ttyS numbers at 0, so COM1 is ttyS0 and COM2 would be ttyS1. The
    // next check uses the long Windows spelling, \\.\COM1 once the escapes are read.
    EXPECT_TRUE(same_device("COM1", "/dev/ttyS0"));
    EXPECT_TRUE(same_device("\\\\.\\COM1", "/dev/ttyS0"));
    EXPECT_FALSE(same_device("COM2", "/dev/ttyS0"));
}

// --- order ------------------------------------------------------------------

TEST(NaturalOrder, DigitRunsCompareAsNumbers) {
    // In each pair a sorts before b. Text decides before any later digits do, so ttyACM9 precedes
    // ttyS0. Equal numbers need a tie-break, and ttyS1 comes before ttyS01, as otherwise two
    // different names would count as equal.
    struct Case {
        const char* a;
        const char* b;
    } ascending[] = {
        {"/dev/ttyUSB2", "/dev/ttyUSB10"},
        {"/dev/ttyACM9", "/dev/ttyS0"},
        {"COM2", "COM10"},
        {"COM9", "COM10"},
        {"ttyS1", "ttyS01"},
        {"a1b2", "a1b10"},
        {"ttyUSB", "ttyUSB0"},
        {"x", "y"},
        {"ttyUSB99", "ttyUSB100"},
    };
    for (const Case& c : ascending) {
        EXPECT_TRUE(natural_less(c.a, c.b)) << c.a << " < " << c.b;
        // A comparison used for sorting has to be strict: if a is before b, b must not be before
        // a, and a name is not before itself.
        EXPECT_FALSE(natural_less(c.b, c.a)) << c.b << " < " << c.a;
    }
    EXPECT_FALSE(natural_less("COM7", "COM7"));
}

// --- Windows device IDs -----------------------------------------------------

struct WindowsIdCase {
    const char* name;
    // Instance IDs beginning with the port's own device and going up through its parents.
    std::vector<std::string> nearest_first;
    std::optional<std::uint16_t> vid, pid;
    // Empty when the chain gives no real serial number.
    std::string serial;
};

void PrintTo(const WindowsIdCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowsIds : public testing::TestWithParam<WindowsIdCase> {};

TEST_P(WindowsIds, UsbIdentityFromTheDeviceChain) {
    const WindowsIdCase& c = GetParam();
    // The function takes only strings, so the Windows rules can be checked without any Windows
    // call.
    const UsbIdentity got = usb_identity_from_instance_ids(c.nearest_first);
    EXPECT_EQ(got.vid, c.vid);
    EXPECT_EQ(got.pid, c.pid);
    EXPECT_EQ(got.serial, c.serial);
}

// The FTDI driver's own ID shows the serial with a letter added, A1B2C3A for A1B2C3, so the serial
// is taken from the USB parent and is empty without one. A last part with '&' in it, such as
// 5&1F2E3D4C&0&2, is made up by Windows and is no serial. For an interface (MI_00) the search goes
// on to the parent, which holds the real one. VID_04 is too short to be an ID, so nothing is taken
// from it.
INSTANTIATE_TEST_SUITE_P(
    Chains, WindowsIds,
    testing::Values(
        WindowsIdCase{"UsbSerialDevice",
                      {"USB\\VID_2341&PID_0043\\85736323838351F0C1A1", "USB\\ROOT_HUB30\\4&1F2E&0&0"},
                      0x2341,
                      0x0043,
                      "85736323838351F0C1A1"},
        WindowsIdCase{"FtdiDriverUnderItsUsbDevice",
                      {"FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000", "USB\\VID_0403&PID_6001\\A1B2C3"},
                      0x0403,
                      0x6001,
                      "A1B2C3"},
        WindowsIdCase{"FtdiDriverAlone", {"FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000"}, 0x0403, 0x6001, ""},
        WindowsIdCase{"CdcInterfaceOfACompositeDevice",
                      {"USB\\VID_2E8A&PID_000A&MI_00\\6&2C3D1E&0&0000", "USB\\VID_2E8A&PID_000A\\E6605838837"},
                      0x2e8a,
                      0x000a,
                      "E6605838837"},
        WindowsIdCase{"DeviceWithoutASerialNumber", {"USB\\VID_1A86&PID_7523\\5&1F2E3D4C&0&2"}, 0x1a86, 0x7523, ""},
        WindowsIdCase{"LowerCaseKeys", {"usb\\vid_10c4&pid_ea60\\0001"}, 0x10c4, 0xea60, "0001"},
        WindowsIdCase{"MotherboardPort", {"ACPI\\PNP0501\\1", "ACPI\\PNP0A08\\0"}, std::nullopt, std::nullopt, ""},
        WindowsIdCase{"TruncatedVendorId", {"USB\\VID_04\\X"}, std::nullopt, std::nullopt, ""},
        WindowsIdCase{"NoIds", {}, std::nullopt, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::ports

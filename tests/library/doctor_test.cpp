// The doctor's checks on a machine of the test's own making: the station's
// ports (two FTDI adapters, one of them held by minicom and screen), plus a
// CH340 and a pty, with /etc/group, the udev database, udev rules, brltty
// and ModemManager laid out as the system keeps them, and a made-up user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "doctor_linux.h"
#include "fake_machine.h"

namespace krm::doctor {
namespace {

namespace fs = std::filesystem;
using ports::fake::make_link;
using ports::fake::write_file;

// The constructor lists this name in the group file, and the access findings quote it, as in
// "alice is not in group dialout".
constexpr char kUser[] = "alice";

// Starts from a state in which ttyUSB2 passes the access check, so that a case changes only what
// it is about. A test builds its own machine, lets the setup edit files and the view, and only
// then calls examine(); an edit made after that call would not be in the report.
class DoctorMachine : public ports::fake::StationMachine {
public:
    DoctorMachine() {
        // The nodes' group is whatever the test runner's files get: it plays
        // dialout, so that the test passes whoever runs it.
        struct stat st {};
        const fs::path port = roots.dev / "ttyUSB2";
        EXPECT_EQ(::stat(port.c_str(), &st), 0);
        dialout = st.st_gid;
        // Mode 0660 lets the group in and others out, so membership of dialout decides access for
        // a user who is neither the owner nor root.
        for (const char* tty : {"ttyUSB2", "ttyUSB10", "ttyS0", "ttyACM0"}) set_mode(tty, 0660);
        // The group file and the process's own groups, set below, are separate, so a case can take
        // the user out of one and leave the other as it is.
        groups("dialout:x:" + std::to_string(dialout) + ":bob," + kUser + "\n");

        const fs::path ch340 = usb_device(std::string(ports::fake::kUsbController) + "/usb1/1-4", "1a86", "7523", "",
                                          "QinHeng", "USB Serial");
        bind(ch340 / "1-4:1.0", "usb", "ch341");
        bind(ch340 / "1-4:1.0/ttyUSB3", "usb-serial", "ch341-uart");
        tty("ttyUSB3", ch340 / "1-4:1.0/ttyUSB3");
        set_mode("ttyUSB3", 0660);
        write_file(roots.dev / "pts/3", "");
        set_mode("pts/3", 0660);
        write_file(roots.dev / "ptmx", "");
        // The numbers lead from a port to its udev record: 188:2 goes with run/udev/data/c188:2,
        // the path udev_data() writes. Naming std::pair in the first element fixes the type of the
        // list, which lets the second be a bare brace list.
        for (const auto& [name, numbers] : {std::pair{"ttyUSB2", "188:2"}, {"ttyUSB3", "188:3"}})
            write_file(roots.sys / "class/tty" / name / "dev", std::string(numbers) + "\n");

        view.root = scratch_path();
        // A runner with uid 1000 gives 1001 here, and root gives 1, so root's right to open
        // anything does not slip into the other cases.
        view.identity.uid = ::getuid() + 1;  // never the nodes' owner
        view.identity.user = kUser;
        // The primary group is a different one, so dialout reaches the user through process_groups
        // alone, and a case can remove it there.
        view.identity.primary_gid = dialout + 1;
        view.identity.process_groups = {dialout + 1, dialout};
    }

    void groups(const std::string& lines) { write_file(view_root() / "etc/group", lines); }
    void udev_data(const std::string& numbers, const std::string& lines) {
        write_file(view_root() / "run/udev/data" / ("c" + numbers), lines);
    }
    // The text may be left empty where the file's mere presence is the point, as for a program or
    // a masking rule.
    void file(const std::string& path, const std::string& text = "") { write_file(view_root() / path, text); }
    // fs::permissions replaces the whole mode by default, so setting 0600 also strips the group
    // bits that the constructor gave.
    void set_mode(const std::string& tty, mode_t mode) { fs::permissions(roots.dev / tty, fs::perms(mode)); }
    std::string port(const std::string& tty) const { return (roots.dev / tty).string(); }

    gid_t dialout = 0;
    SystemView view;

private:
    // The constructor writes the group file before it sets view.root, so the helpers must take the
    // path from scratch_path() and not from the view.
    fs::path view_root() const { return scratch_path(); }
};

// Lays down both halves of a brltty finding, the program and an active rule for 1a86:7523. The
// rows below take away one half at a time, by removing the program or masking the rule file, and
// expect the finding to go.
void brltty_installed(DoctorMachine& m) {
    m.file("usr/bin/brltty");
    m.file("usr/lib/udev/rules.d/85-brltty.rules",
           "# Device: 1A86:7523\n"
           "ENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\", GOTO=\"brltty_usb_run\"\n"
           "# ENV{PRODUCT}==\"10c4/ea60/*\", a line left out\n");
}

// An empty file under this name is enough to count as running. ModemManagerFoundByProcessName
// leaves it out and relies on the process table instead.
void modem_manager_running(DoctorMachine& m) {
    m.file("run/systemd/units/invocation:ModemManager.service");
}

struct Case {
    const char* name;
    // Runs on a freshly built machine, before anything is examined.
    std::function<void(DoctorMachine&)> setup;
    std::string tty;  // the port examined, under the machine's /dev
    std::string topic;
    std::optional<Severity> severity;  // nullopt: no such finding
    std::string text_part;
    // When empty, an Ok finding must offer no fix at all; for the other severities the fix is then
    // left unchecked.
    std::string fix_part;
    // Can differ from the row's own severity: Latency1 expects an Ok latency finding but a blocked
    // update, because minicom and screen hold ttyUSB10.
    bool blocks = false;  // the report as a whole
};

// GoogleTest calls this to print a parameter; without it, the raw bytes of the struct would fill
// the messages.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

void nothing(DoctorMachine&) {}

const Case kCases[] = {
    {"InGroup", nothing, "ttyUSB2", "access", Severity::Ok, "you are in group dialout", "", false},
    {"NotInGroup",
     [](DoctorMachine& m) {
         // Takes the user out of both the file and the running process. NeedsNewLogin changes only
         // the process, so the file still lists alice and the advice becomes a new login.
         m.groups("dialout:x:" + std::to_string(m.dialout) + ":bob\n");
         m.view.identity.process_groups = {m.dialout + 1};
     },
     "ttyUSB2", "access", Severity::Blocks, "alice is not in group dialout", "sudo usermod -aG dialout $USER", true},
    {"NeedsNewLogin", [](DoctorMachine& m) { m.view.identity.process_groups = {m.dialout + 1}; }, "ttyUSB2", "access",
     Severity::Blocks, "a new login is needed", "newgrp dialout", true},
    {"OnlyOwnerMayOpen", [](DoctorMachine& m) { m.set_mode("ttyUSB2", 0600); }, "ttyUSB2", "access", Severity::Blocks,
     "mode 0600; only its owner may open it", "sudo chgrp dialout ", true},
    {"RootMayOpenAnything",
     [](DoctorMachine& m) {
         // The same mode blocks alice in OnlyOwnerMayOpen, so the Ok here can come only from uid
         // 0. The group list is reduced to 0 as well, which rules out dialout as the reason.
         m.set_mode("ttyUSB2", 0600);
         m.view.identity.uid = 0;
         m.view.identity.process_groups = {0};
     },
     "ttyUSB2", "access", Severity::Ok, "root may open it", "", false},
    {"BusyByPid", nothing, "ttyUSB10", "busy", Severity::Blocks, "held open by pid 4242 (minicom), pid 4243 (screen)",
     "kill 4242 4243", true},
    {"NotBusy", nothing, "ttyUSB2", "busy", Severity::Ok, "no other program holds it open", "", false},
    {"BusyUnknownWhenProcessesAreHidden",
     [](DoctorMachine& m) { write_file(m.roots.proc / "99" / "fd", "not a directory"); }, "ttyUSB2", "busy",
     Severity::Note, "unknown", "", false},
    {"PtyHeldByItsOtherEndIsNotBusy",
     [](DoctorMachine& m) {
         m.process(500, "krm4420-devsim", 3, m.roots.dev / "pts/3");
         m.process(500, "krm4420-devsim", 4, m.roots.dev / "ptmx");
         // The tty-index of an open ptmx says which pts it drives: 3 means pts/3. Process 500 is
         // therefore the other end, and its own handle on pts/3 does not count as a rival.
         write_file(m.roots.proc / "500/fdinfo/4", "pos:\t0\nflags:\t02\ntty-index:\t3\n");
     },
     "pts/3", "busy", Severity::Ok, "pid 500 (krm4420-devsim) holds its other end", "", false},
    {"PtyHeldByAnotherProgramIsBusy",
     [](DoctorMachine& m) {
         m.process(500, "krm4420-devsim", 4, m.roots.dev / "ptmx");
         write_file(m.roots.proc / "500/fdinfo/4", "tty-index:\t3\n");
         m.process(501, "picocom", 3, m.roots.dev / "pts/3");
         m.process(502, "other-pty", 4, m.roots.dev / "ptmx");
         // Index 30 begins with the same digit as 3 but is another pty. Process 502 is thus no
         // other end of pts/3, and its handle on fd 5 makes it a holder beside 501, while 500 is
         // left out.
         write_file(m.roots.proc / "502/fdinfo/4", "tty-index:\t30\n");
         m.process(502, "other-pty", 5, m.roots.dev / "pts/3");
     },
     "pts/3", "busy", Severity::Blocks, "held open by pid 501 (picocom), pid 502 (other-pty)", "kill 501 502", true},
    {"ModemManagerNotIgnoringThePort",
     [](DoctorMachine& m) {
         modem_manager_running(m);
         // The record marks ttyUSB2 as a candidate and has no ID_MM_DEVICE_IGNORE, which is the
         // property that turns the finding to Ok in ModemManagerIgnoringThePort.
         m.udev_data("188:2", "I:123\nE:ID_VENDOR_ID=0403\nE:ID_MM_CANDIDATE=1\nG:systemd\n");
     },
     "ttyUSB2", "ModemManager", Severity::Blocks, "not told to ignore the port", "sudo udevadm control --reload-rules",
     true},
    {"ModemManagerFoundByProcessName",
     [](DoctorMachine& m) {
         // The descriptor points to a socket and not to the port, so only the process name gives
         // ModemManager away.
         m.process(600, "ModemManager", 3, "socket:[1]");
         m.udev_data("188:2", "E:ID_MM_CANDIDATE=1\n");
     },
     "ttyUSB2", "ModemManager", Severity::Blocks, "not told to ignore the port", "sudo systemctl stop ModemManager",
     true},
    {"ModemManagerIgnoringThePort",
     [](DoctorMachine& m) {
         modem_manager_running(m);
         m.udev_data("188:2", "E:ID_MM_DEVICE_IGNORE=1\n");
     },
     "ttyUSB2", "ModemManager", Severity::Ok, "ID_MM_DEVICE_IGNORE=1", "", false},
    {"ModemManagerLeavesUartsAlone", modem_manager_running, "ttyS0", "ModemManager", std::nullopt, "", "", false},
    {"ModemManagerNotRunning", nothing, "ttyUSB2", "ModemManager", std::nullopt, "", "", false},
    {"BrlttyClaimingTheCh340", brltty_installed, "ttyUSB3", "brltty", Severity::Blocks, "WCH CH340 (1a86:7523)",
     "sudo apt-get remove brltty", true},
    {"BrlttyRuleCommentedOutForCp210x", brltty_installed, "ttyUSB2", "brltty", std::nullopt, "", "", false},
    {"BrlttyRuleMaskedInEtc",
     [](DoctorMachine& m) {
         brltty_installed(m);
         // udev lets a file in /etc/udev/rules.d replace one of the same name in /usr/lib, so an
         // empty file there switches the rule off.
         m.file("etc/udev/rules.d/85-brltty.rules");
     },
     "ttyUSB3", "brltty", std::nullopt, "", "", false},
    {"BrlttyRulesWithoutBrltty",
     [](DoctorMachine& m) {
         brltty_installed(m);
         // The rule stays in place but has no program to run, so nothing would claim the adapter.
         // The root is reached as the parent of sys because view_root() is private.
         fs::remove(m.roots.sys.parent_path() / "usr/bin/brltty");
     },
     "ttyUSB3", "brltty", std::nullopt, "", "", false},
    {"Latency16IsSlowButDoesNotBlock", nothing, "ttyUSB2", "latency", Severity::Slow, "latency timer 16 ms",
     "echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB2/latency_timer", false},
    {"Latency1", nothing, "ttyUSB10", "latency", Severity::Ok, "latency timer 1 ms", "", true},
    {"NoLatencyTimerOnACh340", nothing, "ttyUSB3", "latency", std::nullopt, "", "", false},
    {"PortMissing", nothing, "ttyUSB9", "exists", Severity::Blocks, "no such device", "", true},
    {"PortByUsbSelector", nothing, "usb:0403:6001:A1B2C3", "exists", Severity::Ok, "ttyUSB2, USB adapter 0403:6001", "",
     false},
};

struct MachineCase {
    const char* name;
    std::function<void(DoctorMachine&)> setup;
    std::string topic;
    Severity severity;
    std::string text_part;
    std::string fix_part;
};

// These findings concern the machine as a whole. ModemManager and brltty are only a Note here,
// though the same setups can give Blocks on a single port in kCases.
const MachineCase kMachineCases[] = {
    {"RuleMissing", nothing, "udev rule", Severity::Note, "60-krm4420.rules is not installed",
     "sudo install -m 0644 packaging/udev/60-krm4420.rules /etc/udev/rules.d/"},
    {"RuleInstalledByThePackage", [](DoctorMachine& m) { m.file("usr/lib/udev/rules.d/60-krm4420.rules"); },
     "udev rule", Severity::Ok, "installed: /usr/lib/udev/rules.d/60-krm4420.rules", ""},
    {"RuleInstalledByHand", [](DoctorMachine& m) { m.file("etc/udev/rules.d/60-krm4420.rules"); }, "udev rule",
     Severity::Ok, "installed: /etc/udev/rules.d/60-krm4420.rules", ""},
    {"ModemManagerRunning", modem_manager_running, "ModemManager", Severity::Note, "running", ""},
    {"BrlttyClaiming", brltty_installed, "brltty", Severity::Note, "claim WCH CH340 (1a86:7523) adapters",
     "sudo apt-get remove brltty"},
};

void PrintTo(const MachineCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the lines so that one search covers the whole fix, whichever line holds the fragment.
std::string fixes(const Finding& f) {
    std::string text;
    for (const std::string& line : f.fix) text += line + "\n";
    return text;
}

void expect_finding(const std::vector<Finding>& findings, const std::string& topic, std::optional<Severity> severity,
                    const std::string& text_part, const std::string& fix_part) {
    // If several findings share the topic, the last one is kept and checked.
    const Finding* found = nullptr;
    for (const Finding& f : findings)
        if (f.topic == topic) found = &f;
    if (!severity) {
        // The message is evaluated only when the check fails, which is when found is not null, so
        // reading its text here is sound.
        EXPECT_EQ(found, nullptr) << "unexpected: " << found->text;
        return;
    }
    // A failed ASSERT leaves only this function; the calling test carries on with its remaining
    // checks.
    ASSERT_NE(found, nullptr) << "no finding on " << topic;
    EXPECT_STREQ(severity_name(found->severity), severity_name(*severity)) << found->text;
    EXPECT_NE(found->text.find(text_part), std::string::npos) << found->text;
    if (fix_part.empty()) {
        EXPECT_TRUE(found->severity != Severity::Ok || found->fix.empty()) << "a fix for nothing: " << fixes(*found);
    } else {
        EXPECT_NE(fixes(*found).find(fix_part), std::string::npos) << fixes(*found);
    }
}

class PortCheck : public testing::TestWithParam<Case> {};

TEST_P(PortCheck, FindsWhatTheMachineHolds) {
    const Case& c = GetParam();
    DoctorMachine machine;
    c.setup(machine);
    // A usb: selector goes to examine() as written, while a bare name becomes a path under the
    // machine's own /dev.
    const std::string port = c.tty.rfind("usb:", 0) == 0 ? c.tty : machine.port(c.tty);
    const Report report = examine(machine.view, {port});
    // Must stop the test on failure, since the next lines read ports[0].
    ASSERT_EQ(report.ports.size(), 1u);
    EXPECT_EQ(report.ports[0].port, port);
    expect_finding(report.ports[0].findings, c.topic, c.severity, c.text_part, c.fix_part);
    EXPECT_EQ(blocks_update(report), c.blocks);
}

INSTANTIATE_TEST_SUITE_P(Doctor, PortCheck, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class MachineCheck : public testing::TestWithParam<MachineCase> {};

TEST_P(MachineCheck, FindsWhatTheMachineHolds) {
    const MachineCase& c = GetParam();
    DoctorMachine machine;
    c.setup(machine);
    const Report report = examine(machine.view, {machine.port("ttyUSB2")});
    expect_finding(report.machine, c.topic, c.severity, c.text_part, c.fix_part);
}

INSTANTIATE_TEST_SUITE_P(Doctor, MachineCheck, testing::ValuesIn(kMachineCases),
                         [](const testing::TestParamInfo<MachineCase>& info) { return std::string(info.param.name); });

TEST(Doctor, WithoutPortsGivenEveryListedPortIsExamined) {
    DoctorMachine machine;
    const Report report = examine(machine.view, {});
    std::vector<std::string> examined;
    for (const PortFindings& p : report.ports) examined.push_back(p.port);
    // Numbers in names are ordered by value, so ttyUSB10 comes after ttyUSB3; a plain string sort
    // would put it before ttyUSB2. The pty is not among the listed ports.
    EXPECT_EQ(examined,
              (std::vector<std::string>{machine.port("ttyACM0"), machine.port("ttyS0"), machine.port("ttyUSB2"),
                                        machine.port("ttyUSB3"), machine.port("ttyUSB10")}));
}

TEST(Doctor, NoPortAtAllBlocks) {
    DoctorMachine machine;
    // The nodes under /dev remain, so this also shows that ports are listed from sysfs and not
    // from /dev.
    fs::remove_all(machine.roots.sys / "class/tty");
    const Report report = examine(machine.view, {});
    EXPECT_TRUE(report.ports.empty());
    expect_finding(report.machine, "ports", Severity::Blocks, "no serial port found", "");
    EXPECT_TRUE(blocks_update(report));
}

}  // namespace
}  // namespace krm::doctor

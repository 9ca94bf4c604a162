// The doctor's checks on Linux, each a function of a "system view": the
// root under which /proc, /sys, /dev, /etc and /run are read, and who this
// process runs as. Tests hand in a tree of their own and a made-up user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "krm4420/doctor.h"
#include "krm4420/ports.h"
#include "krm4420/usb_adapters.h"
#include "port_list_linux.h"

namespace krm::doctor {

struct Identity {
    uid_t uid = 0;
    std::string user;                   // the login name; empty when unknown
    gid_t primary_gid = 0;              // from the password database
    std::vector<gid_t> process_groups;  // what this process holds: getgroups() and its effective group

    static Identity of_this_process();
};

struct SystemView {
    std::filesystem::path root = "/";
    Identity identity;

    ports::Roots roots() const;
    static SystemView this_machine();
};

// One line of /etc/group.
struct Group {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

std::vector<Group> read_groups(const std::filesystem::path& group_file);

// A device node's owner, group and permission bits.
struct NodeFacts {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // the permission bits
};

// Whether this user may open a node with these facts, and if not, why and
// what mends it: joining its group, or a new login after joining it.
Finding access_finding(const std::string& path, const NodeFacts& node, const Identity& who,
                       const std::vector<Group>& groups);

// Whether another process holds the port open. The process that holds a
// pseudo-terminal's other end (a simulated board) does not count.
Finding busy_finding(const SystemView& view, const std::string& path);
// The programs other than this_process that hold the port open, as
// "pid 1234 (minicom)"; the peer at a pty's other end is not one of them.
std::vector<std::string> rivals_for_line(const SystemView& view, const std::string& path, long this_process);

// An FTDI adapter's latency timer, when the port has one (tty: its name).
std::optional<Finding> latency_finding(const ports::PortInfo& port, const std::string& tty);

bool modem_manager_running(const SystemView& view);
Finding modem_manager_machine_finding(bool running);
// For a USB port (tty: its name): whether ModemManager will leave it alone.
Finding modem_manager_port_finding(const SystemView& view, const std::string& tty);

// brltty as installed: whether it is, and which of the adapters it is
// known to take (CH340, CP210x) its udev rules claim.
struct Brltty {
    bool installed = false;
    std::vector<ports::UsbId> claimed;
};
Brltty find_brltty(const SystemView& view);
Finding brltty_machine_finding(const Brltty& brltty);
// For a USB port: a finding only when brltty claims its adapter.
std::optional<Finding> brltty_port_finding(const Brltty& brltty, ports::UsbId id);

// Whether 60-krm4420.rules is where udev reads rules from.
Finding udev_rule_finding(const SystemView& view);

// The commands that install the udev rule and apply it to the adapters
// plugged in.
std::vector<std::string> udev_rule_install_fix();

Report examine(const SystemView& view, const std::vector<std::string>& ports);

}  // namespace krm::doctor

// The doctor on Linux: the machine's findings once, then each port's.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "doctor_linux.h"

namespace krm::doctor {
namespace {

namespace fs = std::filesystem;

// The tty's name in sysfs: where the path (a by-id link, say) leads.
std::string tty_name(const std::string& path) {
    std::error_code ec;
    // Follows symbolic links to the node itself, so a by-id link that leads to /dev/ttyUSB0 gives
    // "ttyUSB0". When the path cannot be resolved, its own last part serves.
    const fs::path node = fs::canonical(path, ec);
    return (ec ? fs::path(path) : node).filename().string();
}

// The port list's entry for the device at path, if it lists one.
std::optional<ports::PortInfo> listed_port(const std::vector<ports::PortInfo>& listed, const std::string& path) {
    for (const ports::PortInfo& p : listed)
        if (p.path == path || ports::same_device(p.path, path)) return p;
    return std::nullopt;
}

// A port as given, usb:VID:PID[:SERIAL] resolved against the list: its
// path, or why there is none.
struct GivenPort {
    std::string path;
    std::string error;
};

GivenPort port_path(const std::string& given, const std::vector<ports::PortInfo>& listed) {
    // Anything without the usb: prefix passes through unchecked; whether it exists is settled by
    // the stat in examine_port.
    if (given.rfind("usb:", 0) != 0 && given.rfind("USB:", 0) != 0) return {given, {}};
    const auto resolved = ports::resolve_ports({given}, listed);
    if (const auto* error = std::get_if<std::string>(&resolved)) return {{}, *error};
    // Only one name was asked for, so the first resolved port is the answer.
    return {std::get<std::vector<ports::ResolvedPort>>(resolved).front().path, {}};
}

PortFindings examine_port(const SystemView& view, const std::string& given, const std::vector<ports::PortInfo>& listed,
                          const std::vector<Group>& groups, bool modem_manager, const Brltty& brltty) {
    PortFindings out{given, {}};
    const GivenPort resolved = port_path(given, listed);
    if (!resolved.error.empty()) {
        // Without a path there is nothing to stat or open, so the later checks are left out and
        // this is the port's only finding.
        out.findings.push_back({"exists", Severity::Blocks, resolved.error, {}});
        return out;
    }
    const std::string& path = resolved.path;
    struct stat st {};
    // stat follows links, so the owner, group and mode judged below are the device's and not those
    // of a by-id link.
    if (::stat(path.c_str(), &st) != 0) {
        std::string why = "no such device (`krm4420-update ports` lists the serial ports)";
        if (!brltty.claimed.empty()) why += "; brltty takes CH340 and CP210x adapters' ports as they are plugged in";
        out.findings.push_back({"exists", Severity::Blocks, why, {}});
        return out;
    }
    // A node can exist without being in the list. It still gets the access and busy findings, but
    // no USB or latency ones.
    const std::optional<ports::PortInfo> port = listed_port(listed, path);
    const std::string tty = tty_name(path);
    std::string what = path == given ? "yes" : "yes: " + path;
    if (port && port->usb.vid && port->usb.pid)
        what += ", USB adapter " + ports::usb_id_text({*port->usb.vid, *port->usb.pid}) +
                (port->usb.serial.empty() ? "" : " serial " + port->usb.serial);
    out.findings.push_back({"exists", Severity::Ok, what, {}});

    // Drops the file type from the mode and keeps the permission bits, which access_finding
    // compares.
    const NodeFacts node{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
    out.findings.push_back(access_finding(path, node, view.identity, groups));
    out.findings.push_back(busy_finding(view, path));
    // Both ids must be known, as the brltty check dereferences them; a port without them is not
    // taken for a USB adapter.
    if (port && port->usb.vid && port->usb.pid) {
        if (modem_manager) out.findings.push_back(modem_manager_port_finding(view, tty));
        if (auto f = brltty_port_finding(brltty, {*port->usb.vid, *port->usb.pid})) out.findings.push_back(*f);
    }
    if (port)
        if (auto f = latency_finding(*port, tty)) out.findings.push_back(*f);
    return out;
}

}  // namespace

Identity Identity::of_this_process() {
    Identity who;
    // The effective user, not the real one, is what counts when a file is opened; under sudo this
    // is root.
    who.uid = ::geteuid();
    // The entry lies in storage the library reuses, so its fields are copied at once. Without an
    // entry the name stays empty.
    if (const passwd* pw = ::getpwuid(who.uid)) {
        who.user = pw->pw_name;
        who.primary_gid = pw->pw_gid;
    }
    // A size of zero asks only for the number of groups; the second call fills the list, which is
    // then cut to what it returned.
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, groups.data());
        if (got >= 0) groups.resize(static_cast<std::size_t>(got));
        who.process_groups = groups;
    }
    // getgroups need not include the effective group, so it is added here. A duplicate does no
    // harm, since the list is only searched.
    who.process_groups.push_back(::getegid());
    return who;
}

ports::Roots SystemView::roots() const {
    // The names are relative on purpose: appending "/sys" would replace the root instead of
    // extending it, and a test's tree would be bypassed.
    return {root / "sys", root / "dev", root / "proc"};
}

SystemView SystemView::this_machine() {
    return {"/", Identity::of_this_process()};
}

Report examine(const SystemView& view, const std::vector<std::string>& given) {
    // The port list, the groups and the two services' states are gathered once and shared, so
    // every port is judged against the same picture.
    const std::vector<ports::PortInfo> listed = ports::list_ports(view.roots());
    const std::vector<Group> groups = read_groups(view.root / "etc/group");
    const bool modem_manager = modem_manager_running(view);
    const Brltty brltty = find_brltty(view);

    Report report;
    report.machine.push_back(modem_manager_machine_finding(modem_manager));
    report.machine.push_back(brltty_machine_finding(brltty));
    report.machine.push_back(udev_rule_finding(view));

    // Named ports are examined in the order given, including ones the list lacks; with none named,
    // the listed ones are taken. If that leaves nothing, the machine's findings say so and the
    // loop below does nothing.
    std::vector<std::string> names = given;
    if (names.empty())
        for (const ports::PortInfo& p : listed) names.push_back(p.path);
    if (names.empty())
        report.machine.push_back({"ports",
                                  Severity::Blocks,
                                  "no serial port found: is the adapter plugged in? (`sudo dmesg | tail` shows whether "
                                  "a driver took it)",
                                  {}});
    for (const std::string& name : names)
        report.ports.push_back(examine_port(view, name, listed, groups, modem_manager, brltty));
    return report;
}

Report examine(const std::vector<std::string>& ports) {
    return examine(SystemView::this_machine(), ports);
}

}  // namespace krm::doctor

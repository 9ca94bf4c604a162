// Linux: the ports from sysfs, their names from udev's /dev/serial links,
// their holders from /proc. sysfs is read directly rather than through
// libudev so that tests can hand the enumerator a tree of their own; the
// only thing udev adds here is the /dev/serial links, which are plain
// symlinks.
#include "port_list_linux.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "latency_timer_linux.h"
#include "port_names.h"

namespace krm::ports {
namespace {

namespace fs = std::filesystem;

// What makes two names the same device: for device nodes the device number
// (two nodes can carry it), for anything else the file itself.
struct NodeId {
    mode_t type = 0;
    dev_t rdev = 0;
    dev_t dev = 0;
    ino_t ino = 0;

    bool operator==(const NodeId& other) const {
        if (type != other.type) return false;
        if (type == S_IFCHR || type == S_IFBLK) return rdev == other.rdev;
        return dev == other.dev && ino == other.ino;
    }
};

std::optional<NodeId> node_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return NodeId{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_rdev, st.st_dev, st.st_ino};
}

// A sysfs attribute's first line, without its newline; empty when missing.
std::string read_attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return line;
}

std::string uevent_value(const fs::path& dir, const std::string& key) {
    std::ifstream in(dir / "uevent");
    std::string line;
    while (std::getline(in, line))
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    return {};
}

std::string link_name(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

std::optional<std::uint16_t> hex_attribute(const fs::path& file) {
    const std::string text = read_attribute(file);
    std::uint16_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.size() > 4 || std::from_chars(text.data(), end, value, 16).ptr != end) return std::nullopt;
    return value;
}

// Calls fn for each entry of dir. Iterates with error codes throughout: a
// process's descriptor directory can vanish half-way through its reading.
template <typename Fn>
std::error_code for_each_entry(const fs::path& dir, Fn fn) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) fn(it->path());
    return ec;
}

bool is_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

// The driver that serves the port. Newer kernels put a "serial-base" port
// and controller device (drivers "port", "ctrl") between a UART's tty and
// the hardware; the driver worth naming is the one above them (serial8250,
// serial, ...).
std::string driver_of(fs::path device) {
    for (int depth = 0; depth < 4 && link_name(device / "subsystem") == "serial-base"; ++depth)
        device = device.parent_path();
    return link_name(device / "driver");
}

// The USB device above the tty, if any: the nearest ancestor with vendor and
// product IDs (an interface has neither; the root hub above the device has
// its own and is never reached first).
void read_usb_identity(fs::path dir, const fs::path& devices_root, PortInfo& info) {
    for (; is_under(dir, devices_root) && dir != devices_root; dir = dir.parent_path()) {
        const auto vid = hex_attribute(dir / "idVendor");
        const auto pid = hex_attribute(dir / "idProduct");
        if (!vid || !pid) continue;
        info.usb.vid = vid;
        info.usb.pid = pid;
        info.usb.serial = read_attribute(dir / "serial");
        info.manufacturer = read_attribute(dir / "manufacturer");
        info.product = read_attribute(dir / "product");
        return;
    }
}

// A tty is a serial port when it has hardware behind it (virtual consoles,
// ptys and the like have no "device" link) and, for the UART ports of
// serial_core, when a UART was found there: the 8250 driver registers a
// fixed number of ttyS ports whether or not the machine has them, and those
// without one report port type 0 (PORT_UNKNOWN). Opening one of those fails,
// so listing it would only offer a port that cannot work.
std::optional<PortInfo> read_tty(const fs::path& tty_dir, const Roots& roots, const fs::path& devices_root) {
    std::error_code ec;
    const fs::path device = fs::canonical(tty_dir / "device", ec);
    if (ec || !fs::is_directory(device, ec)) return std::nullopt;
    if (read_attribute(tty_dir / "type") == "0") return std::nullopt;

    PortInfo info;
    std::string name = uevent_value(tty_dir, "DEVNAME");
    if (name.empty()) name = tty_dir.filename().string();
    info.path = (roots.dev / name).string();
    info.driver = driver_of(device);
    read_usb_identity(device, devices_root, info);
    info.latency_timer_ms = platform::sysfs::latency_timer_of_tty(tty_dir);
    return info;
}

// udev's links for each port: the first in name order, so that the answer
// does not depend on directory order.
void add_links(const fs::path& dir, std::string PortInfo::*field, const std::vector<std::optional<NodeId>>& ids,
               std::vector<PortInfo>& ports) {
    std::vector<fs::path> links;
    for_each_entry(dir, [&](const fs::path& link) { links.push_back(link); });
    std::sort(links.begin(), links.end());
    for (const fs::path& link : links) {
        const auto id = node_id(link);
        if (!id) continue;
        for (std::size_t i = 0; i < ports.size(); ++i)
            if (ids[i] && *ids[i] == *id && (ports[i].*field).empty()) ports[i].*field = link.string();
    }
}

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
}

// Who holds each node open, from every process's descriptor links, without
// opening anything. Only links into the device directory are looked at
// further: following any other (a file on a hung network or FUSE mount)
// could block the scan.
std::vector<Holders> scan_holders(const Roots& roots, const std::vector<std::optional<NodeId>>& ids) {
    std::error_code ec;
    const std::string dev_prefix = roots.dev.string() + "/";
    const fs::path canonical_dev = fs::weakly_canonical(roots.dev, ec);
    const std::string canonical_prefix = ec ? dev_prefix : canonical_dev.string() + "/";

    std::vector<std::map<long, std::string>> by_pid(ids.size());  // pid -> comm
    bool some_hidden = false;
    const std::error_code proc_ec = for_each_entry(roots.proc, [&](const fs::path& process) {
        const std::string pid = process.filename().string();
        if (!all_digits(pid) || pid.size() > 9) return;
        const std::error_code fd_ec = for_each_entry(process / "fd", [&](const fs::path& fd) {
            std::error_code link_ec;
            const std::string target = fs::read_symlink(fd, link_ec).string();
            if (link_ec || !(starts_with(target, dev_prefix) || starts_with(target, canonical_prefix))) return;
            const auto id = node_id(fd);
            if (!id) return;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (!ids[i] || !(*ids[i] == *id)) continue;
                auto [it, added] = by_pid[i].try_emplace(std::stol(pid));
                if (added) it->second = read_attribute(process / "comm");
            }
        });
        // A process that ended meanwhile holds nothing; one whose descriptors
        // may not be read might hold anything.
        if (fd_ec && fd_ec.value() != ENOENT) some_hidden = true;
    });
    if (proc_ec) some_hidden = true;  // no /proc: nobody's descriptors were seen
    std::vector<Holders> holders(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (const auto& [pid, comm] : by_pid[i]) holders[i].processes.push_back({pid, comm});
        holders[i].some_hidden = some_hidden;
    }
    return holders;
}

void find_holders(const Roots& roots, const std::vector<std::optional<NodeId>>& ids, std::vector<PortInfo>& ports) {
    const std::vector<Holders> holders = scan_holders(roots, ids);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!holders[i].processes.empty()) {
            ports[i].busy = true;
            for (const Holder& h : holders[i].processes)
                ports[i].busy_by += (ports[i].busy_by.empty() ? "" : ", ") + holder_text(h);
        } else if (!holders[i].some_hidden) {
            ports[i].busy = false;
        }
    }
}

}  // namespace

std::vector<PortInfo> list_ports(const Roots& roots) {
    std::error_code ec;
    fs::path devices_root = fs::weakly_canonical(roots.sys / "devices", ec);
    if (ec) devices_root = roots.sys / "devices";

    std::vector<PortInfo> ports;
    for_each_entry(roots.sys / "class" / "tty", [&](const fs::path& tty) {
        if (auto info = read_tty(tty, roots, devices_root)) ports.push_back(std::move(*info));
    });

    std::vector<std::optional<NodeId>> ids;
    for (const PortInfo& port : ports) ids.push_back(node_id(port.path));
    add_links(roots.dev / "serial" / "by-id", &PortInfo::stable_path, ids, ports);
    add_links(roots.dev / "serial" / "by-path", &PortInfo::location_path, ids, ports);
    find_holders(roots, ids, ports);

    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return natural_less(a.path, b.path); });
    return ports;
}

std::vector<PortInfo> list_ports() {
    return list_ports(Roots{});
}

std::string holder_text(const Holder& holder) {
    return "pid " + std::to_string(holder.pid) + " (" + holder.comm + ")";
}

Holders holders_of(const Roots& roots, const std::string& path) {
    return scan_holders(roots, {node_id(path)}).front();
}

bool same_device(const std::string& a, const std::string& b) {
    const auto id_a = node_id(port_names::posix_path(a));
    const auto id_b = node_id(port_names::posix_path(b));
    return id_a && id_b && *id_a == *id_b;
}

}  // namespace krm::ports

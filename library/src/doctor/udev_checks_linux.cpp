// What udev and the services it starts do to a USB serial port: ModemManager
// probes it with AT commands unless the udev database tells it to ignore the
// port, brltty's rules take some adapters (CH340, CP210x) for braille
// displays, and this system's own rule sets the adapters up. All of it is
// read from files, as udev itself keeps them.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <system_error>

#include "doctor_linux.h"

namespace krm::doctor {
namespace {

namespace fs = std::filesystem;

constexpr char kRuleName[] = "60-krm4420.rules";

// Where udev reads rules from, in order of precedence: a file in an earlier
// directory hides one of the same name in a later one.
std::vector<fs::path> rule_dirs(const SystemView& view) {
    // The parts are relative on purpose: joining a path that starts with '/' would drop view.root
    // and read the running system instead.
    return {view.root / "etc/udev/rules.d", view.root / "run/udev/rules.d", view.root / "usr/lib/udev/rules.d",
            view.root / "lib/udev/rules.d"};
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 0x7F.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The rule files in effect whose name contains part, each once.
std::vector<fs::path> rule_files_named(const SystemView& view, const std::string& part) {
    // Keyed by file name, and try_emplace keeps the first entry: as rule_dirs lists the
    // directories by precedence, a file in etc hides its namesake in usr/lib. The map also puts
    // the result in name order.
    std::map<std::string, fs::path> by_name;
    for (const fs::path& dir : rule_dirs(view)) {
        std::error_code ec;
        // A directory that is missing or unreadable sets ec and counts as empty; an error part way
        // ends that directory only.
        for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find(part) != std::string::npos) by_name.try_emplace(name, it->path());
        }
    }
    std::vector<fs::path> files;
    for (const auto& [name, path] : by_name) files.push_back(path);
    return files;
}

// A rule line names the adapter: as ENV{PRODUCT}=="1a86/7523/*" (brltty's
// form) or by idVendor and idProduct.
bool line_names(const std::string& line, ports::UsbId id) {
    // The line must already be in lower case, as find_brltty makes it: the searches below are
    // exact and look for idvendor, where rules write idVendor.
    const std::string vid = ports::hex_id(id.vid), pid = ports::hex_id(id.pid);
    if (line.find("\"" + vid + "/" + pid + "/") != std::string::npos) return true;
    // Starting at the attribute's name lets both ATTR{...} and ATTRS{...} match. Vendor and
    // product must stand on the same line.
    return line.find("idvendor}==\"" + vid + "\"") != std::string::npos &&
           line.find("idproduct}==\"" + pid + "\"") != std::string::npos;
}

// The udev database's properties of a tty ("E:KEY=VALUE" lines of
// /run/udev/data/c<major>:<minor>); nullopt when udev has no record of it.
std::optional<std::vector<std::string>> udev_properties(const SystemView& view, const std::string& tty) {
    // The kernel's dev file holds the numbers as udev's file name needs them: "188:0" leads to
    // run/udev/data/c188:0.
    std::ifstream dev(view.root / "sys/class/tty" / tty / "dev");
    std::string numbers;
    if (!dev || !std::getline(dev, numbers) || numbers.empty()) return std::nullopt;
    std::ifstream data(view.root / "run/udev/data" / ("c" + numbers));
    if (!data) return std::nullopt;
    std::vector<std::string> properties;
    // Only the two characters "E:" are cut off, so that callers compare whole KEY=VALUE strings.
    for (std::string line; std::getline(data, line);)
        if (line.rfind("E:", 0) == 0) properties.push_back(line.substr(2));
    return properties;
}

// Goes through every entry of proc; those without a readable comm file, such as non-process
// entries or a process that has just ended, are passed over. The kernel cuts comm to 15
// characters, so a longer name would not match; "ModemManager" has 12.
bool process_named(const SystemView& view, const std::string& comm) {
    std::error_code ec;
    for (fs::directory_iterator it(view.roots().proc, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path() / "comm");
        std::string name;
        if (in && std::getline(in, name) && name == comm) return true;
    }
    return false;
}

// An adapter that is not in the known table is shown by its USB ID alone.
std::string adapter_name(ports::UsbId id) {
    for (const ports::KnownAdapter& a : ports::known_adapters())
        if (a.id == id) return std::string(a.name) + " (" + ports::usb_id_text(id) + ")";
    return ports::usb_id_text(id);
}

}  // namespace

// The order matters: the file must be in place before the reload, and the trigger then replays
// events so that ports already plugged in get the rule too.
std::vector<std::string> udev_rule_install_fix() {
    return {"sudo install -m 0644 packaging/udev/" + std::string(kRuleName) +
                " /etc/udev/rules.d/  # from the source tree; the krm4420-update package installs it",
            "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty"};
}

Finding udev_rule_finding(const SystemView& view) {
    for (const fs::path& dir : rule_dirs(view)) {
        std::error_code ec;
        // The first directory that has the file settles it. The root is taken off the path, so a
        // view rooted elsewhere still reports /etc/udev/rules.d/60-krm4420.rules.
        if (fs::exists(dir / kRuleName, ec))
            return {"udev rule", Severity::Ok, "installed: /" + fs::relative(dir / kRuleName, view.root).string(), {}};
    }
    return {"udev rule", Severity::Note,
            std::string(kRuleName) +
                " is not installed: the adapters' ports keep ModemManager probing them, the FTDI latency timer "
                "at 16 ms and no /dev/krm4420/ link",
            udev_rule_install_fix()};
}

bool modem_manager_running(const SystemView& view) {
    std::error_code ec;
    return fs::exists(view.root / "run/systemd/units/invocation:ModemManager.service", ec) ||
           process_named(view, "ModemManager");
}

// At most a note: a running ModemManager harms only ports it has not been told to ignore, and
// modem_manager_port_finding judges those one by one.
Finding modem_manager_machine_finding(bool running) {
    if (!running) return {"ModemManager", Severity::Ok, "not running", {}};
    return {"ModemManager",
            Severity::Note,
            "running: it opens new USB serial ports and sends AT commands unless udev tells it to ignore them",
            {}};
}

// Does not look whether ModemManager is running, so a Blocks from here means something only when
// it is. Without a udev record the answer stays a note, since nothing is known either way.
Finding modem_manager_port_finding(const SystemView& view, const std::string& tty) {
    const auto properties = udev_properties(view, tty);
    if (!properties)
        return {"ModemManager",
                Severity::Note,
                "udev has no record of the port, so whether ModemManager ignores it is unknown",
                {}};
    // The whole entry is compared: ID_MM_DEVICE_IGNORE with a value other than 1 does not count as
    // told to ignore.
    if (std::find(properties->begin(), properties->end(), "ID_MM_DEVICE_IGNORE=1") != properties->end())
        return {"ModemManager", Severity::Ok, "told to ignore the port (ID_MM_DEVICE_IGNORE=1)", {}};
    std::vector<std::string> fix = udev_rule_install_fix();
    // Put before the rule's own steps because it helps at once, while the rule is the lasting
    // cure.
    fix.insert(fix.begin(), "sudo systemctl stop ModemManager  # for now; the udev rule makes it leave the port alone");
    return {"ModemManager", Severity::Blocks,
            "not told to ignore the port: it may hold the port and send AT commands while the update runs",
            std::move(fix)};
}

// Gathers two separate facts, whether the program is there and which adapters its rules name; the
// findings below work from this result and read no files.
Brltty find_brltty(const SystemView& view) {
    Brltty found;
    std::error_code ec;
    for (const char* program : {"usr/bin/brltty", "bin/brltty", "usr/sbin/brltty", "sbin/brltty"})
        if (fs::exists(view.root / program, ec)) found.installed = true;
    // Only these two IDs are looked for, so a rule that takes some other adapter leaves claimed
    // unchanged.
    const ports::UsbId taken[] = {{0x1a86, 0x7523}, {0x10c4, 0xea60}};
    for (const fs::path& file : rule_files_named(view, "brltty")) {
        std::ifstream in(file);  // a rule masked by a link to /dev/null reads as empty
        for (std::string line; std::getline(in, line);) {
            line = lower(line);
            const auto start = line.find_first_not_of(" \t");
            // Blank lines and comments are skipped, indented ones too; otherwise a rule that was
            // commented out would still count as a claim.
            if (start == std::string::npos || line[start] == '#') continue;
            // An ID goes in once, however many lines or files name it, so that
            // brltty_machine_finding does not list an adapter twice.
            for (const ports::UsbId id : taken)
                if (line_names(line, id) &&
                    std::find(found.claimed.begin(), found.claimed.end(), id) == found.claimed.end())
                    found.claimed.push_back(id);
        }
    }
    if (!found.installed) found.claimed.clear();  // rules left behind start nothing
    return found;
}

// A claim is only a note here, because the machine may have no such adapter plugged in;
// brltty_port_finding raises it to Blocks for a port that has one.
Finding brltty_machine_finding(const Brltty& brltty) {
    if (!brltty.installed) return {"brltty", Severity::Ok, "not installed", {}};
    if (brltty.claimed.empty())
        return {"brltty", Severity::Ok, "installed; its udev rules claim no CH340 or CP210x", {}};
    std::string names;
    for (const ports::UsbId id : brltty.claimed) names += (names.empty() ? "" : ", ") + adapter_name(id);
    return {"brltty",
            Severity::Note,
            "installed, and its udev rules claim " + names +
                " adapters as braille displays: such an adapter's port vanishes when it is plugged in",
            {"sudo apt-get remove brltty"}};
}

// No finding at all for an adapter that is not claimed. This covers a machine without brltty as
// well, since find_brltty then empties the list.
std::optional<Finding> brltty_port_finding(const Brltty& brltty, ports::UsbId id) {
    if (std::find(brltty.claimed.begin(), brltty.claimed.end(), id) == brltty.claimed.end()) return std::nullopt;
    return Finding{"brltty",
                   Severity::Blocks,
                   "claims this adapter (" + adapter_name(id) + ") for a braille display and may take the port",
                   {"sudo apt-get remove brltty", "unplug the adapter and plug it in again"}};
}

// A port without a latency timer gets no finding. A timer of 1 ms or less is fine; 16 ms, for
// instance, is reported as Slow, which does not block an update. The tty's name is needed only for
// the path in the fix.
std::optional<Finding> latency_finding(const ports::PortInfo& port, const std::string& tty) {
    if (!port.latency_timer_ms) return std::nullopt;
    const int ms = *port.latency_timer_ms;
    if (ms <= 1) return Finding{"latency", Severity::Ok, "latency timer " + std::to_string(ms) + " ms", {}};
    return Finding{"latency",
                   Severity::Slow,
                   "latency timer " + std::to_string(ms) +
                       " ms: every short answer waits for it, an update takes longer (1 ms is best; the udev rule "
                       "sets it at each plug-in)",
                   {"echo 1 | sudo tee /sys/bus/usb-serial/devices/" + tty + "/latency_timer"}};
}

}  // namespace krm::doctor

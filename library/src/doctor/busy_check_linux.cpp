// Whether another process holds a port open, from /proc. A pseudo-terminal
// is always held by the process at its other end (the simulated board, a
// terminal emulator): that one is the peer, not a rival for the line, and
// the kernel names the pty each master descriptor serves (fdinfo's
// "tty-index").
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "doctor_linux.h"

namespace krm::doctor {
namespace {

namespace fs = std::filesystem;

// The number of the pty whose slave the path is (/dev/pts/3: 3).
std::optional<long> pty_number(const SystemView& view, const std::string& path) {
    std::error_code ec;
    const fs::path node = fs::weakly_canonical(path, ec);
    if (ec || node.parent_path() != fs::weakly_canonical(view.roots().dev / "pts", ec)) return std::nullopt;
    const std::string name = node.filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stol(name);
}

std::optional<long> tty_index(const fs::path& fdinfo) {
    std::ifstream in(fdinfo);
    constexpr std::string_view key = "tty-index:";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size(), key) == 0) {
            try {
                return std::stol(line.substr(key.size()));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    return std::nullopt;
}

// The process holds the master side of pty number.
bool holds_master_of(const SystemView& view, long pid, long number) {
    const fs::path process = view.roots().proc / std::to_string(pid);
    std::error_code ec;
    for (fs::directory_iterator it(process / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(it->path(), link_ec).filename().string();
        if (link_ec || target != "ptmx") continue;
        if (tty_index(process / "fdinfo" / it->path().filename()) == number) return true;
    }
    return false;
}

std::string joined(const std::vector<ports::Holder>& holders, const std::string& separator, bool pids_only) {
    std::string text;
    for (const ports::Holder& h : holders)
        text += (text.empty() ? "" : separator) + (pids_only ? std::to_string(h.pid) : ports::holder_text(h));
    return text;
}

struct Split {
    std::vector<ports::Holder> rivals, peers;
    bool some_hidden = false;
};

// The port's holders: rivals for the line, and the peers at a pty's other end.
Split split_holders(const SystemView& view, const std::string& path, long this_process) {
    const ports::Holders holders = ports::holders_of(view.roots(), path);
    Split split;
    split.some_hidden = holders.some_hidden;
    const auto number = pty_number(view, path);
    for (const ports::Holder& h : holders.processes) {
        if (h.pid == this_process) continue;
        (number && holds_master_of(view, h.pid, *number) ? split.peers : split.rivals).push_back(h);
    }
    return split;
}

}  // namespace

std::vector<std::string> rivals_for_line(const SystemView& view, const std::string& path, long this_process) {
    std::vector<std::string> texts;
    for (const ports::Holder& h : split_holders(view, path, this_process).rivals)
        texts.push_back(ports::holder_text(h));
    return texts;
}

Finding busy_finding(const SystemView& view, const std::string& path) {
    // The doctor holds no port itself: every holder counts.
    const Split split = split_holders(view, path, 0);
    const std::vector<ports::Holder>& rivals = split.rivals;
    const std::vector<ports::Holder>& peers = split.peers;

    const std::string peer_text =
        peers.empty() ? "" : "; " + joined(peers, ", ", false) + " holds its other end, the device side";
    if (!rivals.empty())
        return {"busy",
                Severity::Blocks,
                "held open by " + joined(rivals, ", ", false) + peer_text +
                    ": close it (two programs on one line garble each other's bytes)",
                {"kill " + joined(rivals, " ", true)}};
    if (split.some_hidden)
        return {"busy", Severity::Note, "unknown: other users' processes cannot be seen without root" + peer_text, {}};
    return {"busy", Severity::Ok, "no other program holds it open" + peer_text, {}};
}

}  // namespace krm::doctor

namespace krm::ports {

std::vector<std::string> other_holders(const std::string& path) {
    // Only the machine's tree: who this process runs as is not asked (the
    // password database's calls are not safe on several boards' threads).
    doctor::SystemView view;
    view.root = "/";
    return doctor::rivals_for_line(view, path, static_cast<long>(::getpid()));
}

}  // namespace krm::ports

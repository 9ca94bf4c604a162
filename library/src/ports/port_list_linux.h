// The Linux enumerator with its roots given, so that tests can point it at a
// tree of their own instead of the machine's /sys, /dev and /proc.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "krm4420/ports.h"

namespace krm::ports {

struct Roots {
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
    std::filesystem::path proc = "/proc";
};

// What list_ports() returns, read under the given roots.
std::vector<PortInfo> list_ports(const Roots& roots);

// A process that holds a device open.
struct Holder {
    long pid = 0;
    std::string comm;  // the process's name, as /proc gives it
};

struct Holders {
    std::vector<Holder> processes;  // by pid
    // Some process's descriptors could not be read (another user's, without
    // root): a node that nobody was seen holding may still be held.
    bool some_hidden = false;
};

// "pid 1234 (minicom)"
std::string holder_text(const Holder& holder);

// Who holds the node at path open (any name of it: a link, another node of
// the same device), from the descriptor links under roots.proc.
Holders holders_of(const Roots& roots, const std::string& path);

}  // namespace krm::ports

// The Linux enumerator with its roots given, so that tests can point it at a
// tree of their own instead of the machine's /sys, /dev and /proc.
#pragma once

#include <filesystem>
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

}  // namespace krm::ports

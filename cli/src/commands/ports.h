// `ports`: the serial ports, their USB identity and whether another
// program holds them, as lines or as JSON.
#pragma once

#include <ostream>

namespace krm::cli {

// Exit code 0: an empty list is an answer too.
int run_ports(bool json, std::ostream& out);

}  // namespace krm::cli

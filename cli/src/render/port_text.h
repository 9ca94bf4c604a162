// One port of `ports` as text: its identity and state on one line, then
// the links that name it, and its adapter's latency timer with the command
// that lowers it when it holds answers back.
#pragma once

#include <string>

#include "krm4420/ports.h"

namespace krm::cli {

std::string port_text(const ports::PortInfo& port);

}  // namespace krm::cli

// `--port auto`: the one port whose adapter's VID:PID is in the station's
// list (usb_ids), for a desk with one board whose /dev/ttyUSB number moves.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "krm4420/ports.h"

namespace krm::cli {

// Replaces each "auto" among ports with the path of that port. None or
// several such ports, or an entry of usb_ids that is no VID:PID: writes why
// (with the candidates) to err and returns the exit code. Nothing is opened.
std::optional<int> resolve_auto_ports(std::vector<std::string>& ports, const std::vector<std::string>& usb_ids,
                                      const std::vector<ports::PortInfo>& listed, std::ostream& err);
// The same against this machine's ports, listed only when "auto" is given.
std::optional<int> resolve_auto_ports(std::vector<std::string>& ports, const std::vector<std::string>& usb_ids,
                                      std::ostream& err);

}  // namespace krm::cli

// JSON as the updater writes it by hand: the body of a JSON string, and the
// port list (`ports --json`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "krm4420/ports.h"

namespace krm::cli {

// The text as the body of a JSON string: quotes, backslashes and control
// characters (C0, DEL and C1) escaped, other valid UTF-8 passed through,
// every byte that is not part of valid UTF-8 replaced with U+FFFD so that
// the output stays valid.
std::string json_escape(std::string_view text);

// A JSON array with one object per port. vid and pid are 4-digit lower-case
// hex strings (as lsusb and the selector write them) or null; busy is true,
// false or null; latency_timer_ms a number or null.
std::string ports_json(const std::vector<ports::PortInfo>& ports);

}  // namespace krm::cli

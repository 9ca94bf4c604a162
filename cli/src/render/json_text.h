// JSON as the updater writes it, with nlohmann-json: JSON Lines (events and
// records), report files and the port list. Every line is ASCII only: text
// from a device or an adapter (control bytes, C1 controls, DEL, bytes that
// are not UTF-8) cannot act on a terminal that shows the file, and no
// line breaks a parser; bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "krm4420/ports.h"

namespace krm::cli {

// An object whose fields keep the order they were set in.
using JsonObject = nlohmann::ordered_json;

// The value on one line, as the updater writes every JSON value.
std::string json_dump(const JsonObject& value);

// The text as a JSON string, quotes included.
std::string json_string(std::string_view text);

// A JSON array with one object per port, one a line. vid and pid are 4-digit
// lower-case hex strings (as lsusb and the selector write them) or null;
// busy is true, false or null; latency_timer_ms a number or null.
std::string ports_json(const std::vector<ports::PortInfo>& ports);

}  // namespace krm::cli

// Tags a station puts on every record of a board (lot, operator, station):
// --tag KEY=VALUE on the command line, `tags` in the station file.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace krm::cli {

using Tags = std::map<std::string, std::string>;

// Adds "KEY=VALUE" to tags (a later one replaces an earlier one with the
// same key); nullopt, else why it is malformed.
std::optional<std::string> add_tag(Tags& tags, const std::string& key_value);

}  // namespace krm::cli

/*
 * Splits a KEY=VALUE text at its first '=' and stores the pair, refusing malformed text before the
 * map is changed.
 */
#include "tags.h"

namespace krm::cli {
namespace {

bool printable(const std::string& text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and being
    // refused.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

std::optional<std::string> add_tag(Tags& tags, const std::string& key_value) {
    const auto equals = key_value.find('=');
    if (equals == std::string::npos) return "--tag " + key_value + ": must be KEY=VALUE (lot=L42)";
    const std::string key = key_value.substr(0, equals);
    if (key.empty()) return "--tag " + key_value + ": the KEY before '=' is missing";
    if (!printable(key_value)) return "--tag: KEY and VALUE must not hold control characters";
    // "a=b=c" stores b=c under a; "a=" stores an empty value.
    tags[key] = key_value.substr(equals + 1);
    return std::nullopt;
}

}  // namespace krm::cli

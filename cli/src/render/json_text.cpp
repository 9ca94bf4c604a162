/*
 * Turns strings, ports and whole JSON values into ASCII text for output. json_dump is the common
 * exit: it rebuilds the value with broken UTF-8 replaced, then serialises the copy on one line.
 * json_string and ports_json both pass through it, so they share the same escaping.
 */
#include "json_text.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "device_text.h"

namespace krm::cli {
namespace {

JsonObject hex_id_or_null(const std::optional<std::uint16_t>& value) {
    // An absent ID stays null, so a reader can tell it from an ID of zero.
    return value ? JsonObject(ports::hex_id(value)) : JsonObject(nullptr);
}

JsonObject port_object(const ports::PortInfo& p) {
    JsonObject o;
    o["path"] = p.path;
    o["stable_path"] = p.stable_path;
    o["location_path"] = p.location_path;
    o["vid"] = hex_id_or_null(p.usb.vid);
    o["pid"] = hex_id_or_null(p.usb.pid);
    o["serial"] = p.usb.serial;
    o["manufacturer"] = p.manufacturer;
    o["product"] = p.product;
    o["driver"] = p.driver;
    o["busy"] = p.busy ? JsonObject(*p.busy) : JsonObject(nullptr);
    o["busy_by"] = p.busy_by;
    o["latency_timer_ms"] = p.latency_timer_ms ? JsonObject(*p.latency_timer_ms) : JsonObject(nullptr);
    return o;
}

// Each byte that is not part of valid UTF-8 replaced with U+FFFD.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // ASCII bytes count as one without a lookup. A length of 0 means no valid sequence starts
        // here; only that one byte is replaced, so "\xFF" followed by "A" gives U+FFFD and then
        // "A".
        const std::size_t length =
            static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utf8_sequence_length(text.substr(i));
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// The value with every string, keys included, made valid UTF-8.
JsonObject with_valid_utf8(const JsonObject& value) {
    if (value.is_string()) return valid_utf8(value.get_ref<const std::string&>());
    if (value.is_array()) {
        JsonObject out = JsonObject::array();
        for (const auto& item : value) out.push_back(with_valid_utf8(item));
        return out;
    }
    if (value.is_object()) {
        JsonObject out = JsonObject::object();
        // Keys that become equal once cleaned share one entry, which holds the later value.
        for (const auto& [key, item] : value.items()) out[valid_utf8(key)] = with_valid_utf8(item);
        return out;
    }
    return value;
}

}  // namespace

std::string json_dump(const JsonObject& value) {
    // Escaped to ASCII, DEL and the C1 controls included.
    constexpr bool ascii_only = true;
    // Cleaning has to come first, because dump() throws on invalid UTF-8 by default. The indent of
    // -1 keeps the result on one line.
    return with_valid_utf8(value).dump(-1, ' ', ascii_only);
}

std::string json_string(std::string_view text) {
    return json_dump(JsonObject(std::string(text)));
}

std::string ports_json(const std::vector<ports::PortInfo>& ports) {
    if (ports.empty()) return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i)
        out += (i == 0 ? "\n  " : ",\n  ") + json_dump(port_object(ports[i]));
    return out + "\n]";
}

}  // namespace krm::cli

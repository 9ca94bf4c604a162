/*
 * Builds JSON text by appending to one string. ports_json lays out the array and the commas, and
 * the add_ helpers each write a quoted name with its value. Text values pass through json_escape,
 * so a serial number that holds a quote cannot end its string early. Nothing is kept between
 * calls.
 */
#include "ports_json.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "device_text.h"

namespace krm::cli {
namespace {

// JSON's two-character escapes; null for a character that has none.
const char* short_escape(char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

// Only the value is escaped: the name goes out as it stands, so it must be a literal that needs no
// escaping.
void add_field(std::string& out, const char* name, std::string_view value) {
    out += '"';
    out += name;
    out += "\": \"";
    out += json_escape(value);
    out += '"';
}

// The test is for presence, so an ID of 0 is still written as a quoted string and not as null.
void add_hex_field(std::string& out, const char* name, const std::optional<std::uint16_t>& value) {
    out += '"';
    out += name;
    out += "\": ";
    out += value ? '"' + ports::hex_id(value) + '"' : "null";
}

}  // namespace

std::string json_escape(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
        // and miss the UTF-8 branch.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text.substr(i));
            if (length == 0) {
                // One byte is replaced and the scan resumes at the next, so valid text after a bad
                // byte is kept.
                out += "\xEF\xBF\xBD";
                ++i;
            } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // A C1 control: valid JSON either way, but escaped it cannot
                // act on a terminal that shows the file.
                const auto code = static_cast<unsigned char>(text[i + 1]);
                out += "\\u00";
                out += digits[code >> 4];
                out += digits[code & 0xF];
                i += length;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        if (const char* escape = short_escape(static_cast<char>(c))) {
            out += escape;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

std::string ports_json(const std::vector<ports::PortInfo>& ports) {
    if (ports.empty()) return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const ports::PortInfo& p = ports[i];
        // The comma goes before every object but the first, which leaves none after the last.
        out += i == 0 ? "\n  {" : ",\n  {";
        add_field(out, "path", p.path);
        out += ", ";
        add_field(out, "stable_path", p.stable_path);
        out += ", ";
        add_field(out, "location_path", p.location_path);
        out += ", ";
        add_hex_field(out, "vid", p.usb.vid);
        out += ", ";
        add_hex_field(out, "pid", p.usb.pid);
        out += ", ";
        add_field(out, "serial", p.usb.serial);
        out += ", ";
        add_field(out, "manufacturer", p.manufacturer);
        out += ", ";
        add_field(out, "product", p.product);
        out += ", ";
        add_field(out, "driver", p.driver);
        out += ", \"busy\": ";
        // Presence is tested before the value: a port known to be free holds false and must not
        // come out as null.
        out += p.busy ? (*p.busy ? "true" : "false") : "null";
        out += ", ";
        add_field(out, "busy_by", p.busy_by);
        out += ", \"latency_timer_ms\": ";
        out += p.latency_timer_ms ? std::to_string(*p.latency_timer_ms) : "null";
        out += '}';
    }
    out += "\n]";
    return out;
}

}  // namespace krm::cli

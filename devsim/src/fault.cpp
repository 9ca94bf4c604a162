/*
 * Turns a fault written as colon-separated text into a Fault, and gives the names and help text
 * that go with that notation. One constant table of kinds serves parsing, naming and help, so the
 * three can't disagree about which names exist. Parsing cuts the text at its colons, looks up the
 * kind, then hands each field to a small parser for numbers, selectors or hex bytes. Malformed
 * text ends in std::invalid_argument, so a caller gets a whole Fault or none. Nothing here keeps
 * state between calls.
 */
#include "fault.h"

#include <charconv>
#include <stdexcept>

namespace krm::devsim {
namespace {

struct KindName {
    FaultKind kind;
    std::string_view name;
    // Shown in the help only. The defaults it mentions are not filled in by parsing: param stays
    // empty, and the code that acts on the fault picks the value.
    std::string_view param_help;
};

// A kind needs a row here to be parsed or listed. Names are matched exactly, case included, and
// can't contain a colon, which would split them. Row order is the order of the help.
constexpr KindName kKinds[] = {
    {FaultKind::Silent, "silent", "no answer, command not carried out"},
    {FaultKind::Reply, "reply", "PARAM = hex answer parameters (status byte, or a query's data); not carried out"},
    {FaultKind::BadCrc, "badcrc", "answer with a wrong CRC"},
    {FaultKind::Address, "address", "PARAM = address byte of the answer (default 0x04)"},
    {FaultKind::Group, "group", "PARAM = group byte of the answer (default: the other group)"},
    {FaultKind::ParamCount, "paramcount", "PARAM = parameter count of the answer (default: one more)"},
    {FaultKind::Split, "split", "PARAM = ms between the two halves of the answer (default 50)"},
    {FaultKind::Noise, "noise", "PARAM = garbage bytes before the frame (default 8)"},
    {FaultKind::Late, "late", "PARAM = ms after the request before answering (default 2500)"},
    {FaultKind::Duplicate, "duplicate", "PARAM = extra copies of the answer (default 1)"},
    {FaultKind::FlipBit, "flipbit", "PARAM = wire bit to flip (default: bit 0 of the CRC byte)"},
    {FaultKind::DropByte, "dropbyte", "PARAM = wire byte to leave out (default: the CRC byte)"},
    {FaultKind::Truncate, "truncate", "PARAM = wire bytes to send (default: all but the end byte)"},
    {FaultKind::DropLine, "dropline", "close the line instead of answering"},
    {FaultKind::Pretend, "pretend", "answer as if done, without doing it"},
    {FaultKind::Command, "command", "PARAM = command byte of the answer (default: the group's next)"},
    {FaultKind::Misread, "misread", "PARAM = a ReadMemory is answered for the address PARAM bytes on (default 1024)"},
    {FaultKind::Hold, "hold", "PARAM = later answers sent first; the held one goes just ahead of the next (default 1)"},
};

// Keeps empty fields, so positions stay fixed: "late:3:4::2" gives "late", "3", "4", "" and "2".
// Empty text gives one empty field. The views point into the caller's text and must not outlive
// it.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto colon = text.find(':');
        fields.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        text.remove_prefix(colon + 1);
    }
}

// Decimal, or hex after 0x; a leading zero alone does not change the base, so "010" is ten. A
// sign, an empty field or a value beyond 32 bits throws.
std::uint32_t parse_number(std::string_view field, const char* what) {
    int base = 10;
    if (field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
        field.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    // from_chars stops quietly at the first character it can't use, so the end is checked too;
    // otherwise "12x" would pass as 12.
    if (ec != std::errc() || end != field.data() + field.size())
        throw std::invalid_argument(std::string("fault: bad ") + what + " '" + std::string(field) + "'");
    return value;
}

// No value means that any group or command matches; an empty field counts the same as "*".
std::optional<std::uint8_t> parse_selector(std::string_view field, const char* what) {
    if (field == "*" || field.empty()) return std::nullopt;
    const std::uint32_t v = parse_number(field, what);
    if (v > 0xFF) throw std::invalid_argument(std::string("fault: ") + what + " above 0xFF");
    return static_cast<std::uint8_t>(v);
}

std::vector<std::uint8_t> parse_hex_bytes(std::string_view field) {
    if (field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) field.remove_prefix(2);
    // Two digits make one byte, in the order written: "0x0102" gives 01, 02.
    if (field.empty() || field.size() % 2 != 0)
        throw std::invalid_argument("fault: reply needs an even number of hex digits");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < field.size(); i += 2) {
        std::uint8_t b = 0;
        const auto [end, ec] = std::from_chars(field.data() + i, field.data() + i + 2, b, 16);
        if (ec != std::errc() || end != field.data() + i + 2)
            throw std::invalid_argument("fault: bad hex in reply '" + std::string(field) + "'");
        bytes.push_back(b);
    }
    return bytes;
}

}  // namespace

std::string_view fault_kind_name(FaultKind kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return k.name;
    return "?";
}

Fault parse_fault(std::string_view text) {
    const auto fields = split_fields(text);
    if (fields.size() < 3 || fields.size() > 7)
        throw std::invalid_argument("fault: expected KIND:GROUP:CMD[:NTH[:COUNT[:PARAM[:exec|noexec]]]], got '" +
                                    std::string(text) + "'");
    Fault f;
    bool known = false;
    for (const auto& k : kKinds) {
        if (k.name == fields[0]) {
            f.kind = k.kind;
            known = true;
        }
    }
    if (!known) throw std::invalid_argument("fault: unknown kind '" + std::string(fields[0]) + "'");
    f.group = parse_selector(fields[1], "group");
    f.command = parse_selector(fields[2], "command");
    // From here on an empty field leaves the Fault's own default in place.
    if (fields.size() > 3 && !fields[3].empty()) {
        f.nth = parse_number(fields[3], "occurrence");
        if (f.nth == 0) throw std::invalid_argument("fault: occurrences count from 1");
    }
    // A count of 0 never runs out. With NTH 3 and COUNT 2, the third and fourth matching requests
    // are faulted.
    if (fields.size() > 4 && !fields[4].empty()) f.count = fields[4] == "*" ? 0 : parse_number(fields[4], "count");
    if (fields.size() > 5 && !fields[5].empty()) {
        // The kind decides how PARAM is read, so it has to be known by now.
        if (f.kind == FaultKind::Reply)
            f.reply = parse_hex_bytes(fields[5]);
        else
            f.param = parse_number(fields[5], "parameter");
    }
    if (f.kind == FaultKind::Reply && f.reply.empty())
        throw std::invalid_argument("fault: reply needs PARAM (hex bytes)");
    if (fields.size() > 6) {
        if (fields[6] == "exec")
            f.execute = true;
        else if (fields[6] == "noexec")
            f.execute = false;
        else
            throw std::invalid_argument("fault: last field must be exec or noexec");
    }
    return f;
}

std::string fault_syntax_help() {
    std::string s =
        "KIND:GROUP:CMD[:NTH[:COUNT[:PARAM[:exec|noexec]]]]\n"
        "  GROUP, CMD: numbers (2:1 is GetMode, 3:4 WriteMemory) or * for any.\n"
        "  NTH: first matching request affected (from 1, default 1); COUNT: how many (default 1, 0 or * for ever).\n"
        "  exec/noexec: whether the device still carries out the command (default: yes, except silent, reply and "
        "pretend);\n"
        "  a command not carried out is answered as if it had succeeded.\n"
        "  KIND:\n";
    for (const auto& k : kKinds) {
        s += "    ";
        s += k.name;
        // Pads names to a column of 12. A longer name would wrap the unsigned subtraction round to
        // a huge length.
        s += std::string(12 - k.name.size(), ' ');
        s += k.param_help;
        s += '\n';
    }
    return s;
}

}  // namespace krm::devsim

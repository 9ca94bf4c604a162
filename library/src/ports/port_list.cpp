// The parts of the port list that are the same on every OS: selectors,
// matching, ordering, names.
#include "krm4420/ports.h"

#include <algorithm>
#include <cstddef>

namespace krm::ports {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Folds ASCII letters only, so matching does not depend on the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

std::size_t find_nocase(std::string_view text, std::string_view what) {
    // The sum is compared, not a difference: text.size() - what.size() would wrap around when what
    // is the longer one.
    for (std::size_t i = 0; i + what.size() <= text.size(); ++i)
        if (starts_with_nocase(text.substr(i), what)) return i;
    return std::string_view::npos;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 1 to 4 hex digits, nothing else.
std::optional<std::uint16_t> parse_hex16(std::string_view text) {
    // Four digits at most keep the value within 0xFFFF, so the final cast loses nothing.
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

std::string hex4(std::uint16_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(4, '0');
    // Fills from the last digit backwards: 0x0403 writes 3, 0, 4, 0 from right to left and gives
    // "0403".
    for (int i = 3; i >= 0; --i, value = static_cast<std::uint16_t>(value >> 4)) text[i] = digits[value & 0xF];
    return text;
}

std::optional<Selector> fail(std::string* error, std::string why) {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
}

// The four hex digits after a key such as "VID_" in a Windows device ID.
std::optional<std::uint16_t> id_field(std::string_view text, std::string_view key) {
    const std::size_t at = find_nocase(text, key);
    // A key with fewer than four characters after it counts as missing; text beyond those four is
    // ignored.
    if (at == std::string_view::npos || at + key.size() + 4 > text.size()) return std::nullopt;
    return parse_hex16(text.substr(at + key.size(), 4));
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // For the last part end is npos, and substr cuts the oversized count down to the rest.
        // Even empty text yields one part, so parts[0] always exists.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

// Orders names with digit runs taken as numbers, so "COM9" comes before "COM10". Runs are compared
// as text and never converted, so a run of any length cannot overflow.
bool natural_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t a_end = i, b_end = j;
            while (a_end < a.size() && is_digit(a[a_end])) ++a_end;
            while (b_end < b.size() && is_digit(b[b_end])) ++b_end;
            // Leading zeros are skipped but the last digit stays, so "000" is compared as "0".
            std::size_t a_start = i, b_start = j;
            while (a_start + 1 < a_end && a[a_start] == '0') ++a_start;
            while (b_start + 1 < b_end && b[b_start] == '0') ++b_start;
            const std::string_view a_num = a.substr(a_start, a_end - a_start);
            const std::string_view b_num = b.substr(b_start, b_end - b_start);
            // Without leading zeros the longer run is the larger number; at equal length, text
            // order is numeric order.
            if (a_num.size() != b_num.size()) return a_num.size() < b_num.size();
            if (a_num != b_num) return a_num < b_num;
            // Equal numbers: the one written with fewer leading zeros first, so
            // that distinct names never compare equal.
            if (a_end - i != b_end - j) return a_end - i < b_end - j;
            i = a_end;
            j = b_end;
            continue;
        }
        // Compared as unsigned so that bytes above 127 sort after ASCII whether or not char is
        // signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One name is used up here: the shorter goes first, and identical names give false, as a
    // strict ordering for std::sort must.
    return a.size() - i < b.size() - j;
}

std::string hex_id(std::optional<std::uint16_t> id) {
    return id ? hex4(*id) : std::string();
}

std::optional<Selector> parse_selector(std::string_view text, std::string* error) {
    constexpr std::string_view kPrefix = "usb:";
    const std::string form = "usb:VID:PID[:SERIAL], e.g. usb:0403:6001:A1B2C3";
    if (!starts_with_nocase(text, kPrefix)) return fail(error, "a USB selector begins with 'usb:' (" + form + ")");
    text.remove_prefix(kPrefix.size());

    const std::size_t vid_end = text.find(':');
    if (vid_end == std::string_view::npos) return fail(error, "no product ID after the vendor ID (" + form + ")");
    const std::string_view vid_text = text.substr(0, vid_end);
    text.remove_prefix(vid_end + 1);
    const std::size_t pid_end = text.find(':');
    // Without a second colon pid_end is npos, and the product ID is all the remaining text.
    const std::string_view pid_text = text.substr(0, pid_end);

    Selector selector;
    const auto vid = parse_hex16(vid_text);
    if (!vid) return fail(error, "vendor ID '" + std::string(vid_text) + "' is not 1 to 4 hex digits");
    const auto pid = parse_hex16(pid_text);
    if (!pid) return fail(error, "product ID '" + std::string(pid_text) + "' is not 1 to 4 hex digits");
    selector.vid = *vid;
    selector.pid = *pid;
    if (pid_end != std::string_view::npos) {
        // Everything after the third colon belongs to the serial number, further colons included.
        const std::string_view serial = text.substr(pid_end + 1);
        // "usb:0403:6001:" is refused; leaving out the last colon is how to ask for any serial
        // number.
        if (serial.empty()) return fail(error, "the serial number after the last ':' is empty");
        selector.serial = std::string(serial);
    }
    return selector;
}

std::vector<PortInfo> match(const Selector& selector, const std::vector<PortInfo>& ports) {
    std::vector<PortInfo> picked;
    for (const PortInfo& port : ports) {
        if (port.usb.vid != selector.vid || port.usb.pid != selector.pid) continue;
        // The serial number must match exactly, case included, unlike the prefix and the hex
        // digits. Without one, several ports may be picked, in the order of the list.
        if (selector.serial && port.usb.serial != *selector.serial) continue;
        picked.push_back(port);
    }
    return picked;
}

// Walks from the port's own node up through its ancestors. The first node with both IDs gives a
// provisional answer, which stands only if no USB device node follows; that node replaces the IDs
// and ends the walk.
UsbIdentity usb_identity_from_instance_ids(const std::vector<std::string>& nearest_first) {
    UsbIdentity identity;
    for (const std::string& id : nearest_first) {
        const std::vector<std::string_view> parts = split(id, '\\');
        if (parts.size() < 2) continue;
        const auto vid = id_field(parts[1], "VID_");
        const auto pid = id_field(parts[1], "PID_");
        if (!vid || !pid) continue;
        if (!identity.vid) {
            identity.vid = vid;
            identity.pid = pid;
        }
        // The exact length keeps out longer names that begin with USB. "&MI_" marks one interface
        // of a composite device, so the walk goes on to its parent, whose last part can carry the
        // serial number.
        const bool usb_device = parts[0].size() == 3 && starts_with_nocase(parts[0], "USB") &&
                                find_nocase(parts[1], "&MI_") == std::string_view::npos;
        if (!usb_device) continue;
        // The USB device itself: its IDs are the device's own, whatever a
        // driver's node below it called them.
        identity.vid = vid;
        identity.pid = pid;
        // Windows makes up an instance ID containing '&' for a device that reports no serial
        // number, so such a part is not taken as one.
        if (parts.size() == 3 && !parts[2].empty() && parts[2].find('&') == std::string_view::npos)
            identity.serial = std::string(parts[2]);
        // Going further would reach the hub above, whose IDs would overwrite the device's.
        break;
    }
    return identity;
}

}  // namespace krm::ports

// Linux: the FTDI driver (ftdi_sio) shows the timer as the attribute
// latency_timer of the usb-serial device, which is the tty's "device":
// /sys/class/tty/ttyUSB0/device/latency_timer, the same file as
// /sys/bus/usb-serial/devices/ttyUSB0/latency_timer.
#include "latency_timer_linux.h"

#include <charconv>
#include <fstream>
#include <system_error>

#include "latency_timer.h"
#include "port_names.h"

namespace krm::platform {
namespace sysfs {

namespace fs = std::filesystem;

std::optional<int> latency_timer_of_tty(const fs::path& tty_dir) {
    std::ifstream in(tty_dir / "device" / "latency_timer");
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    int ms = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, ms);
    // The chip takes 0 to 255 ms.
    if (parsed.ec != std::errc() || parsed.ptr != end || ms < 0 || ms > 255) return std::nullopt;
    return ms;
}

std::optional<int> adapter_latency_timer_ms(const std::string& port, const fs::path& sys) {
    const std::string path = port_names::posix_path(port);
    if (path.empty()) return std::nullopt;
    // A /dev/serial/by-id link names its tty by where it leads.
    std::error_code ec;
    const fs::path node = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return latency_timer_of_tty(sys / "class" / "tty" / node.filename());
}

}  // namespace sysfs

std::optional<int> adapter_latency_timer_ms(const std::string& port) {
    return sysfs::adapter_latency_timer_ms(port, "/sys");
}

}  // namespace krm::platform

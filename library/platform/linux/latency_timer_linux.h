// The latency timer from a sysfs of one's choosing, so that tests can hand
// it a tree of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace krm::platform::sysfs {

// As adapter_latency_timer_ms, reading the sysfs mounted at sys.
std::optional<int> adapter_latency_timer_ms(const std::string& port, const std::filesystem::path& sys);

// The timer of a tty's device: the latency_timer attribute that the FTDI
// driver gives the usb-serial device behind the tty. tty_dir is the tty's
// own directory (/sys/class/tty/ttyUSB0).
std::optional<int> latency_timer_of_tty(const std::filesystem::path& tty_dir);

}  // namespace krm::platform::sysfs

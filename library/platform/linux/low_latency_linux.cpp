/*
 * Changes a serial driver's flags by reading its settings, altering one field and writing them
 * back, and builds on that an on/off pair for low latency that writes only when the bit really has
 * to change.
 */
#include <linux/serial.h>
#include <sys/ioctl.h>

#include "low_latency.h"

namespace krm::platform::posix {

std::optional<int> DriverSerialFlags::get() {
    serial_struct settings{};
    if (::ioctl(fd_, TIOCGSERIAL, &settings) != 0) return std::nullopt;
    return settings.flags;
}

bool DriverSerialFlags::set(int flags) {
    serial_struct settings{};
    if (::ioctl(fd_, TIOCGSERIAL, &settings) != 0) return false;
    settings.flags = flags;
    return ::ioctl(fd_, TIOCSSERIAL, &settings) == 0;
}

int low_latency_flag() {
    return ASYNC_LOW_LATENCY;
}

bool turn_on_low_latency(SerialFlags& flags) {
    const std::optional<int> found = flags.get();
    if (!found || (*found & low_latency_flag()) != 0) return false;
    return flags.set(*found | low_latency_flag());
}

void turn_off_low_latency(SerialFlags& flags) {
    const std::optional<int> now = flags.get();
    // Works on flags read just now, not on a value saved when the mode was turned on.
    if (now && (*now & low_latency_flag()) != 0) flags.set(*now & ~low_latency_flag());
}

}  // namespace krm::platform::posix

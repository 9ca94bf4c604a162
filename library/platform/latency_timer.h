// An FTDI USB serial adapter's latency timer: how long the adapter holds
// back received bytes that do not fill a USB packet (62 bytes) before it
// hands them to the host. This loader waits for a short answer after every
// block, so a timer of 16 ms (the driver's default) can cost more than the
// line itself; 1 ms is what a flashing desk wants.
#pragma once

#include <optional>
#include <string>

namespace krm::platform {

// The latency timer in milliseconds of the FTDI adapter behind the port
// (a device path or COMn as the library opens it), read without opening the
// port; nothing when the port is no FTDI adapter's or its timer cannot be
// read. Linux: sysfs (latency_timer of the usb-serial device). Windows: the
// FTDI driver's LatencyTimer in the port's Device Parameters, when the
// driver keeps it there.
std::optional<int> adapter_latency_timer_ms(const std::string& port);

}  // namespace krm::platform

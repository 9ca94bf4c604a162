// The serial link: the one open port and the receiver thread that turns the
// device's bytes into frames and hands them to the response stores.
#pragma once

#include <cstdint>

#include "manual_reset_event.h"
#include "serial_port.h"

namespace krm::link {

inline constexpr std::int32_t kConnected = 1;
inline constexpr std::int32_t kPortFailed = -1;
inline constexpr std::int32_t kThreadFailed = -5;

std::int32_t connect();
void disconnect();

// The current port, or platform::kNoPort.
platform::PortHandle port();

// Waits for a response event: 1 set in time, -1 no port open, -4 time-out.
std::int32_t wait_for_response(ManualResetEvent& event, unsigned timeout_ms);

// The name the link opens first and, if that fails, second.
struct PortNames {
    char first[260];
    char second[260];
};
PortNames port_names();

// True while the receiver thread is up and has not been asked to stop.
bool receiver_running();

}  // namespace krm::link

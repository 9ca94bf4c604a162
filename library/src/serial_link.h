// The serial link: the one open port and the receiver thread that turns the
// device's bytes into frames and hands them to the response stores.
#pragma once

#include <chrono>
#include <cstddef>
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

// Writes one whole frame to the port. False when no port is open or the
// write failed; the failure is kept for port_trouble().
bool send(const std::uint8_t* frame, std::size_t length);

// What went wrong on the port since the last connect, as OS error codes
// (0: nothing): the last failed write, and the last failed read or hang-up
// that the receiver met. A program tells "the device vanished" from "the
// device refused" with this.
struct PortTrouble {
    int write_error = 0;
    int read_error = 0;
};
PortTrouble port_trouble();

// Waits until no byte has arrived for `quiet`, or until `limit` has passed,
// whichever comes first. True when the line fell quiet. Answers that arrive
// in the meantime are stored in their slots as usual; the next transaction
// of each command clears its own slot before it sends.
bool wait_for_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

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

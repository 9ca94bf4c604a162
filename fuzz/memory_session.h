// One library session on an in-memory line, so that the fuzz targets run the
// library's real link, receiver and transactions without a device: reads are
// served from what the target feeds, writes go to a hook the target sets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "krm4420/session.h"

namespace krm::fuzz {

// The session, connected to the in-memory line on first use. It lives until
// the program ends; its receiver is stopped then.
Session& session();

// Appends bytes for the receiver to read.
void port_feed(const std::uint8_t* data, std::size_t length);

// Called with every frame a transaction writes, on the transaction's thread,
// before the transaction starts waiting for its answer.
void port_on_write(std::function<void(const std::uint8_t* frame, std::size_t length)> hook);

// Waits until the receiver has taken every fed byte and has come back for
// more, so that whatever those bytes completed has been dispatched. False
// when that does not happen within the limit.
bool port_wait_drained(std::chrono::milliseconds limit);

}  // namespace krm::fuzz

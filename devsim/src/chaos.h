// The lying device's lies: which fault, if any, meets a request.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

#include "fault.h"

namespace krm::devsim {

// With probability 1/chaos.one_in, one lie for a valid request of this
// group and command, drawn from `random`; nothing otherwise or when chaos
// is off. Every request draws the same number of values, so that a seed
// gives the same lies to the same sequence of requests.
std::optional<Fault> draw_lie(const Chaos& chaos, std::mt19937& random, std::uint8_t group, std::uint8_t command);

}  // namespace krm::devsim

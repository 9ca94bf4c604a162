// Turns a loader answer into the writes that go on the wire, with the
// faults that apply to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "fault.h"

namespace krm::devsim {

using Clock = std::chrono::steady_clock;

// One write to the line. It starts no earlier than `ready` and no earlier
// than `gap` after the previous write has left the line.
struct Outgoing {
    std::vector<std::uint8_t> bytes;
    Clock::time_point ready;
    Clock::duration gap{0};
    bool ends_answer = false;  // its last byte completes an answer
};

struct AnswerPlan {
    std::vector<Outgoing> writes;  // empty: no answer
    bool drop_line = false;
};

// Another command of the group: the one after `command`, the first after the
// last.
std::uint8_t next_command(std::uint8_t group, std::uint8_t command);

// The encoded frame of an answer: address, group, command, params, CRC.
std::vector<std::uint8_t> encode_answer(std::uint8_t address, std::uint8_t group, std::uint8_t command,
                                        const std::vector<std::uint8_t>& params);

// params: the loader's answer (nullopt: none). faults: those that apply to
// this request, in the order they were added. arrived: when the request
// arrived (Late counts from there).
AnswerPlan plan_answer(std::uint8_t group, std::uint8_t command, std::optional<std::vector<std::uint8_t>> params,
                       const std::vector<const Fault*>& faults, Clock::time_point arrived);

}  // namespace krm::devsim

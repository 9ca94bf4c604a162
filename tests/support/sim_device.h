// Options and faults for the simulated device, and what tests check on it,
// whatever line it serves and whatever drives the library.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device.h"
#include "test_image.h"

namespace krm::test {

namespace dev = krm::devsim;

// The library's time-outs and waits as tests check them, and what a call may
// take beyond the ones it runs into: its other transactions, a loaded
// machine. The slack stays below the answer time-out and below the gap
// between the answer and the erase time-outs, so that a check tells one
// time-out from two and the answer's from the erase's.
struct Timings {
    long long answer_ms;
    long long erase_ms;
    long long mode_switch_ms;
    long long after_erase_ms;
    long long slack_ms;

    // When an answer that missed a time-out of `missed_ms` comes (from its
    // request on): halfway through the answer time-out of the request made
    // next, so that this request is sure to be waiting by then and far from
    // its own end.
    constexpr long long late_answer_ms(long long missed_ms) const { return missed_ms + answer_ms / 2; }
};

// The loader's own, which the library uses on a real port.
inline constexpr Timings kLoaderTimings{2000, 20000, 5000, 200, 1500};

// Most tests start the device in update mode: the switch into it costs the
// mode-switch wait.
inline dev::Options update_mode(std::vector<dev::Fault> faults = {}) {
    dev::Options o;
    o.initial_mode = 1;
    o.faults = std::move(faults);
    return o;
}

inline dev::Fault fault(dev::FaultKind kind, std::uint8_t group, std::uint8_t command, std::uint32_t nth = 1,
                        std::uint32_t count = 1) {
    return dev::Fault::on(kind, group, command, nth, count);
}

inline dev::Fault reply(std::uint8_t group, std::uint8_t command, Bytes params, std::uint32_t nth = 1,
                        std::uint32_t count = 1) {
    dev::Fault f = fault(dev::FaultKind::Reply, group, command, nth, count);
    f.reply = std::move(params);
    return f;
}

inline dev::Fault with_param(dev::Fault f, std::uint32_t param) {
    f.param = param;
    return f;
}

// The valid requests of one command, in order.
inline std::vector<dev::Request> requests_of(const dev::Device& device, std::uint8_t group, std::uint8_t command) {
    std::vector<dev::Request> out;
    for (auto& r : device.requests())
        if (r.valid && r.group == group && r.command == command) out.push_back(r);
    return out;
}

// Whether the device's flash holds the image's ID block and, unless
// id_block_only, its application area.
inline ::testing::AssertionResult flash_holds(const dev::Device& device, const Bytes& image,
                                              bool id_block_only = false) {
    const Bytes flash = device.flash();
    if (flash.size() < image.size()) return ::testing::AssertionFailure() << "flash smaller than the image";
    for (std::size_t i = kApp; i < image.size() && !id_block_only; ++i)
        if (flash[i] != image[i]) return ::testing::AssertionFailure() << "flash differs at offset " << i;
    for (std::size_t i = 0xFFE0; i < 0xFFF0 && i < image.size(); ++i)
        if (flash[i] != image[i]) return ::testing::AssertionFailure() << "ID block differs at offset " << i;
    return ::testing::AssertionSuccess();
}

}  // namespace krm::test

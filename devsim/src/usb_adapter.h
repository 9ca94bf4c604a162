// A USB serial adapter between the device's UART and the host, as far as
// timing goes: what the line carries to the adapter waits there until a USB
// packet's worth (62 data bytes, on FTDI chips) is there or the adapter's
// latency timer runs out, and then goes to the host in one piece. Without a
// timer the bytes pass at once.
//
// The timer starts when a byte arrives at an empty buffer and again after
// each packet that leaves it with bytes still held. A real chip's timer
// also runs while nothing is held, so a short answer there waits anywhere
// from nothing to the full time: this model is the worst case.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace krm::devsim {

class UsbAdapterBuffer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kPacket = 62;

    UsbAdapterBuffer() = default;
    explicit UsbAdapterBuffer(Clock::duration latency) : latency_(latency) {}

    bool holds_back() const { return latency_ > Clock::duration::zero(); }
    bool empty() const { return held_.empty(); }

    // Bytes the line has carried to the adapter.
    void take(const std::uint8_t* data, std::size_t length, Clock::time_point now);

    // How many of the held bytes the host may have by now: every whole
    // packet, and the rest too once the timer has run out.
    std::size_t ready(Clock::time_point now) const;
    const std::uint8_t* data() const { return held_.data(); }

    // The first `count` bytes went to the host.
    void hand_over(std::size_t count, Clock::time_point now);

    // When the timer runs out for what is held; max() when nothing is.
    Clock::time_point due() const;

    void clear() { held_.clear(); }

private:
    Clock::duration latency_{0};
    std::vector<std::uint8_t> held_;
    Clock::time_point timer_started_{};
};

}  // namespace krm::devsim

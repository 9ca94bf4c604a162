/*
 * Queues bytes in arrival order and releases them by packet size or by age, with the caller
 * supplying the time and removing what ready() allowed through hand_over().
 */
#include "usb_adapter.h"

#include <algorithm>

namespace krm::devsim {

void UsbAdapterBuffer::take(const std::uint8_t* data, std::size_t length, Clock::time_point now) {
    if (length == 0) return;
    if (held_.empty()) timer_started_ = now;
    held_.insert(held_.end(), data, data + length);
}

std::size_t UsbAdapterBuffer::ready(Clock::time_point now) const {
    if (held_.empty()) return 0;
    if (now >= due()) return held_.size();
    // Integer division drops the partial packet: of 150 held bytes, 124 may go and 26 wait.
    return held_.size() / kPacket * kPacket;
}

void UsbAdapterBuffer::hand_over(std::size_t count, Clock::time_point now) {
    count = std::min(count, held_.size());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
    if (!held_.empty()) timer_started_ = now;
}

UsbAdapterBuffer::Clock::time_point UsbAdapterBuffer::due() const {
    return held_.empty() ? Clock::time_point::max() : timer_started_ + latency_;
}

}  // namespace krm::devsim

// The adapter model on its own, on a clock of the test's making: what it
// lets go of when, for the answers the loader sends.
#include <gtest/gtest.h>

#include <vector>

#include "usb_adapter.h"

namespace krm::devsim {
namespace {

using namespace std::chrono_literals;
using Clock = UsbAdapterBuffer::Clock;

constexpr auto kTimer = 16ms;

struct Arrival {
    std::chrono::microseconds at;
    std::size_t bytes;
};

struct Look {
    std::chrono::microseconds at;
    std::size_t ready;  // what the host may have then (nothing is handed over)
};

struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<Look> looks;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    // A control answer: 7 bytes, held for the whole timer.
    {"ShortAnswerWaitsForTheTimer", {{0us, 7}}, {{0us, 0}, {15999us, 0}, {16000us, 7}}},
    {"OnePacketGoesAtOnce", {{0us, 62}}, {{0us, 62}}},
    // A block read back: whole packets at once, the rest when the timer runs out.
    {"ReadAnswerLeavesItsTailBehind", {{0us, 1040}}, {{0us, 992}, {15999us, 992}, {16000us, 1040}}},
    // A paced line fills the buffer a byte at a time; the timer started with the first.
    {"TricklingBytesFillAPacket", {{0us, 30}, {2600us, 31}, {5300us, 1}}, {{5200us, 0}, {5300us, 62}}},
    {"TimerRunsFromTheFirstHeldByte", {{0us, 3}, {10000us, 3}}, {{15999us, 0}, {16000us, 6}}},
};

class UsbAdapter : public testing::TestWithParam<Case> {};

TEST_P(UsbAdapter, LetsGoOfWholePacketsAtOnceAndTheRestWhenTheTimerRunsOut) {
    const Case& c = GetParam();
    UsbAdapterBuffer adapter(kTimer);
    const Clock::time_point t0{};
    const std::vector<std::uint8_t> bytes(2048, 0x5A);
    auto arrival = c.arrivals.begin();
    for (const Look& look : c.looks) {
        for (; arrival != c.arrivals.end() && arrival->at <= look.at; ++arrival)
            adapter.take(bytes.data(), arrival->bytes, t0 + arrival->at);
        EXPECT_EQ(adapter.ready(t0 + look.at), look.ready) << "at " << look.at.count() << " us";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UsbAdapter, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// After a packet has gone, what is left waits a whole timer again: the chip
// restarts it with every transfer.
TEST(UsbAdapterHandOver, TheRestWaitsAFreshTimer) {
    UsbAdapterBuffer adapter(kTimer);
    const Clock::time_point t0{};
    const std::vector<std::uint8_t> bytes(70, 0x11);
    adapter.take(bytes.data(), bytes.size(), t0);
    ASSERT_EQ(adapter.ready(t0 + 1ms), 62u);
    adapter.hand_over(62, t0 + 1ms);
    EXPECT_EQ(adapter.ready(t0 + 16ms), 0u);
    EXPECT_EQ(adapter.due(), t0 + 1ms + kTimer);
    EXPECT_EQ(adapter.ready(t0 + 17ms), 8u);
    adapter.hand_over(8, t0 + 17ms);
    EXPECT_TRUE(adapter.empty());
    EXPECT_EQ(adapter.due(), Clock::time_point::max());
}

TEST(UsbAdapterHandOver, WithoutATimerNothingIsHeldBack) {
    EXPECT_FALSE(UsbAdapterBuffer().holds_back());
    EXPECT_FALSE(UsbAdapterBuffer(0ms).holds_back());
    EXPECT_TRUE(UsbAdapterBuffer(1ms).holds_back());
}

}  // namespace
}  // namespace krm::devsim

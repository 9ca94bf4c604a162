// The driver's low-latency flag: turned on where the driver has it and it is
// off, turned off again as the port closes, and a driver without it (a pty)
// or one that refuses is no error. A stand-in driver keeps the flags, so
// that what is written back can be checked bit by bit.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "low_latency.h"

namespace {

using krm::platform::posix::low_latency_flag;
using krm::platform::posix::SerialFlags;
using krm::platform::posix::turn_off_low_latency;
using krm::platform::posix::turn_on_low_latency;

constexpr int kOtherFlags = 0x11000040;  // what a UART's driver reports, low latency off

class FakeDriver final : public SerialFlags {
public:
    std::optional<int> flags;  // nothing: no serial settings (a pty)
    bool refuse_set = false;
    std::vector<int> written;

    std::optional<int> get() override { return flags; }
    bool set(int value) override {
        if (!flags || refuse_set) return false;
        written.push_back(value);
        flags = value;
        return true;
    }
};

struct Case {
    const char* name;
    std::optional<int> found;
    bool refuse_set;
    bool turned_on;                 // what turn_on_low_latency returns
    std::optional<int> while_open;  // the flags between connect and close
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"PtyHasNoSerialSettings", std::nullopt, false, false, std::nullopt},
    {"UartWithLowLatencyOff", kOtherFlags, false, true, kOtherFlags | low_latency_flag()},
    {"AlreadyOnStaysOn", kOtherFlags | low_latency_flag(), false, false, kOtherFlags | low_latency_flag()},
    {"DriverRefuses", kOtherFlags, true, false, kOtherFlags},
};

class LowLatency : public testing::TestWithParam<Case> {};

TEST_P(LowLatency, OnForTheConnectionAndBackAsFound) {
    const Case& c = GetParam();
    FakeDriver driver;
    driver.flags = c.found;
    driver.refuse_set = c.refuse_set;

    EXPECT_EQ(turn_on_low_latency(driver), c.turned_on);
    EXPECT_EQ(driver.flags, c.while_open);
    // Only what this port turned on is turned off as it closes.
    if (c.turned_on) turn_off_low_latency(driver);
    EXPECT_EQ(driver.flags, c.found) << "the flags as the connect found them";
    EXPECT_LE(driver.written.size(), c.turned_on ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, LowLatency, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Another program may change the port's other settings while it is open;
// the close clears the low-latency bit and keeps theirs.
TEST(LowLatencyClose, KeepsWhatChangedMeanwhile) {
    FakeDriver driver;
    driver.flags = kOtherFlags;
    ASSERT_TRUE(turn_on_low_latency(driver));
    constexpr int kSetByAnother = 0x0100;
    *driver.flags |= kSetByAnother;
    turn_off_low_latency(driver);
    EXPECT_EQ(driver.flags, kOtherFlags | kSetByAnother);
}

}  // namespace

// Which timer events and system commands the native dialog's procedure turns
// into the core's intents, and which it leaves to the default handling.
#include <gtest/gtest.h>
#include <windows.h>

#include <ostream>
#include <string>

#include "dialog_messages.h"

namespace krm::utility::win32 {
namespace {

struct MessageCase {
    const char* name;
    WPARAM wparam;
    bool for_the_core;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MessageCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

// The id must match as a whole: 0x1001 has the same low byte as 1, so a comparison of that byte
// alone would wrongly accept it.
const MessageCase kTimers[] = {
    {"StepTimer", 1, true},
    {"IdZero", 0, false},
    {"IdTwo", 2, false},
    {"OneInAHigherBit", 0x1001, false},
};

class StepTimer : public ::testing::TestWithParam<MessageCase> {};

TEST_P(StepTimer, OnlyItsOwnIdMakesAStep) {
    EXPECT_EQ(is_step_timer(GetParam().wparam), GetParam().for_the_core);
}

// The names become part of the test names, so each must be unique within its table and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, StepTimer, ::testing::ValuesIn(kTimers),
                         [](const auto& info) { return std::string(info.param.name); });

// The low four bits must not count: 0x001F & 0xFFF0 gives 0x0010 and matches, while 0x000F gives 0
// and 0x0020 stays 0x0020, so neither neighbour does.
const MessageCase kSystemCommands[] = {
    {"AboutItem", 0x0010, true},
    {"AboutItemWithLowBitsSet", 0x001F, true},
    {"AboutItemWithOneLowBit", 0x0011, true},
    {"BelowTheAboutItem", 0x000F, false},
    {"Zero", 0x0000, false},
    {"NextItemUp", 0x0020, false},
    {"Close", SC_CLOSE, false},
    {"Minimise", SC_MINIMIZE, false},
    {"KeyMenu", SC_KEYMENU, false},
};

class SystemCommand : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SystemCommand, OnlyTheAboutItemOpensTheAboutBox) {
    EXPECT_EQ(is_about_command(GetParam().wparam), GetParam().for_the_core);
}

INSTANTIATE_TEST_SUITE_P(Table, SystemCommand, ::testing::ValuesIn(kSystemCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// Windows may set any of the four low bits.
TEST(AboutCommand, EveryLowBitPatternMeansAbout) {
    for (WPARAM command = 0x0010; command <= 0x001F; ++command) EXPECT_TRUE(is_about_command(command)) << command;
}

}  // namespace
}  // namespace krm::utility::win32

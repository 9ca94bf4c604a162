#include <gtest/gtest.h>

#include <stdexcept>

#include "fault.h"

namespace krm::devsim {
namespace {

TEST(FaultParse, FullForm) {
    const Fault f = parse_fault("split:3:4:2:5:100:noexec");
    EXPECT_EQ(f.kind, FaultKind::Split);
    EXPECT_EQ(f.group, 3);
    EXPECT_EQ(f.command, 4);
    EXPECT_EQ(f.nth, 2u);
    EXPECT_EQ(f.count, 5u);
    EXPECT_EQ(f.param, 100u);
    EXPECT_FALSE(f.executes());
}

TEST(FaultParse, Defaults) {
    const Fault f = parse_fault("badcrc:*:*");
    EXPECT_EQ(f.kind, FaultKind::BadCrc);
    EXPECT_FALSE(f.group);
    EXPECT_FALSE(f.command);
    EXPECT_EQ(f.nth, 1u);
    EXPECT_EQ(f.count, 1u);
    EXPECT_FALSE(f.param);
    EXPECT_TRUE(f.executes());
    EXPECT_FALSE(parse_fault("silent:2:1").executes());
}

TEST(FaultParse, ReplyTakesHexBytes) {
    const Fault f = parse_fault("reply:0x02:0x01:1:*:0a0B");
    EXPECT_EQ(f.kind, FaultKind::Reply);
    EXPECT_EQ(f.count, 0u);
    EXPECT_EQ(f.reply, (std::vector<std::uint8_t>{0x0A, 0x0B}));
    EXPECT_FALSE(f.executes());
    EXPECT_TRUE(parse_fault("reply:3:4:1:1:02:exec").executes());
}

TEST(FaultParse, EmptyFieldsKeepDefaults) {
    const Fault f = parse_fault("late:2:1:::3000");
    EXPECT_EQ(f.nth, 1u);
    EXPECT_EQ(f.count, 1u);
    EXPECT_EQ(f.param, 3000u);
}

TEST(FaultParse, PretendIsNotCarriedOutUnlessTold) {
    EXPECT_FALSE(parse_fault("pretend:3:4").executes());
    EXPECT_TRUE(parse_fault("pretend:3:4:1:1::exec").executes());
    EXPECT_EQ(parse_fault("misread:2:4:1:1:0xFFFFFC00").param, 0xFFFFFC00u);
}

TEST(FaultParse, Rejects) {
    for (const char* bad : {"", "silent", "silent:2", "nosuch:2:1", "silent:2:1:0", "silent:256:1", "silent:2:x",
                            "reply:2:1", "reply:2:1:1:1:0", "reply:2:1:1:1:zz", "late:2:1:1:1:abc",
                            "silent:2:1:1:1:1:maybe", "silent:2:1:1:1:1:exec:extra"}) {
        EXPECT_THROW(parse_fault(bad), std::invalid_argument) << bad;
    }
}

TEST(FaultParse, HelpNamesEveryKind) {
    const std::string help = fault_syntax_help();
    for (const char* kind :
         {"silent", "reply", "badcrc", "address", "group", "paramcount", "split", "noise", "late", "duplicate",
          "flipbit", "dropbyte", "truncate", "dropline", "pretend", "command", "misread"}) {
        EXPECT_NE(help.find(kind), std::string::npos) << kind;
        EXPECT_NO_THROW(parse_fault(std::string(kind) + ":*:*:1:1:" + (std::string(kind) == "reply" ? "01" : "1")));
    }
}

}  // namespace
}  // namespace krm::devsim

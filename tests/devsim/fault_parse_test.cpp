/*
 * Checks how the colon-separated text of a fault is turned into a Fault, and which texts are
 * refused. The fields come in a fixed order: kind, group, command, nth, count, parameter, and a
 * last word that settles whether the command is still carried out. Separate tests pin down
 * defaults, wildcards and empty fields, and a table then holds one or more rows per kind. The code
 * calls the parser directly, so no device runs here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fault.h"

namespace krm::devsim {
namespace {

// All the numbers differ from one another, and 2 and 5 differ from the default of 1, so swapped or
// ignored fields would show. The closing noexec overrides split, which is otherwise carried out.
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

// A * leaves group and command without a value instead of storing a number. Whether the command is
// carried out depends on the kind: badcrc still executes, silent does not.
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

// For reply the sixth field is a string of hex byte pairs in either case, so 0a0B becomes 0x0A,
// 0x0B. A * as count is stored as 0, while group and command also take a 0x prefix.
TEST(FaultParse, ReplyTakesHexBytes) {
    const Fault f = parse_fault("reply:0x02:0x01:1:*:0a0B");
    EXPECT_EQ(f.kind, FaultKind::Reply);
    EXPECT_EQ(f.count, 0u);
    EXPECT_EQ(f.reply, (std::vector<std::uint8_t>{0x0A, 0x0B}));
    EXPECT_FALSE(f.executes());
    EXPECT_TRUE(parse_fault("reply:3:4:1:1:02:exec").executes());
}

// An empty field counts as not given, which lets a text reach the parameter without spelling out
// nth and count before it.
TEST(FaultParse, EmptyFieldsKeepDefaults) {
    const Fault f = parse_fault("late:2:1:::3000");
    EXPECT_EQ(f.nth, 1u);
    EXPECT_EQ(f.count, 1u);
    EXPECT_EQ(f.param, 3000u);
}

// The parameter is left empty to get to exec. 0xFFFFFC00 lies above the signed 32-bit range, so
// this value also checks that the parameter is read as unsigned.
TEST(FaultParse, PretendIsNotCarriedOutUnlessTold) {
    EXPECT_FALSE(parse_fault("pretend:3:4").executes());
    EXPECT_TRUE(parse_fault("pretend:3:4:1:1::exec").executes());
    EXPECT_EQ(parse_fault("misread:2:4:1:1:0xFFFFFC00").param, 0xFFFFFC00u);
}

// Each kind by its name, with its parameter and whether the command is
// still carried out by default.
struct KindCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores; the rows for hold therefore carry different names.
    const char* name;
    const char* text;
    FaultKind kind;
    // Empty when the text gives no parameter, and also for reply, whose sixth field goes into the
    // reply bytes instead.
    std::optional<std::uint32_t> param;
    bool executes;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultKindParse : public testing::TestWithParam<KindCase> {};

TEST_P(FaultKindParse, NamesItsKind) {
    const KindCase& c = GetParam();
    const Fault f = parse_fault(c.text);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.param, c.param);
    EXPECT_EQ(f.executes(), c.executes);
    // Checks the way back from kind to name: the text before the first colon, such as "split" in
    // "split:2:1:1:1:20", must be what fault_kind_name() returns.
    EXPECT_EQ(fault_kind_name(f.kind), std::string_view(c.text).substr(0, std::string_view(c.text).find(':')));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultKindParse,
    testing::Values(KindCase{"Silent", "silent:2:1", FaultKind::Silent, std::nullopt, false},
                    KindCase{"Reply", "reply:2:1:1:1:02", FaultKind::Reply, std::nullopt, false},
                    KindCase{"BadCrc", "badcrc:2:1", FaultKind::BadCrc, std::nullopt, true},
                    KindCase{"Address", "address:2:1:1:1:0x05", FaultKind::Address, 5, true},
                    KindCase{"Group", "group:2:1:1:1:3", FaultKind::Group, 3, true},
                    KindCase{"ParamCount", "paramcount:2:1:1:1:0", FaultKind::ParamCount, 0, true},
                    KindCase{"Split", "split:2:1:1:1:20", FaultKind::Split, 20, true},
                    KindCase{"Noise", "noise:2:1:1:1:4", FaultKind::Noise, 4, true},
                    KindCase{"Late", "late:2:1:1:1:2500", FaultKind::Late, 2500, true},
                    KindCase{"Duplicate", "duplicate:2:1:1:1:2", FaultKind::Duplicate, 2, true},
                    KindCase{"FlipBit", "flipbit:2:1:1:1:9", FaultKind::FlipBit, 9, true},
                    KindCase{"DropByte", "dropbyte:2:1:1:1:3", FaultKind::DropByte, 3, true},
                    KindCase{"Truncate", "truncate:2:1:1:1:4", FaultKind::Truncate, 4, true},
                    KindCase{"DropLine", "dropline:*:*:10", FaultKind::DropLine, std::nullopt, true},
                    KindCase{"Pretend", "pretend:3:4", FaultKind::Pretend, std::nullopt, false},
                    KindCase{"Command", "command:3:4:1:1:5", FaultKind::Command, 5, true},
                    KindCase{"Misread", "misread:2:4:1:1:2048", FaultKind::Misread, 2048, true},
                    KindCase{"Hold", "hold:2:4:1:1:3", FaultKind::Hold, 3, true},
                    KindCase{"HoldNoLaterAnswerFirst", "hold:3:4:2:1:0", FaultKind::Hold, 0, true},
                    KindCase{"HoldByDefault", "hold:*:*", FaultKind::Hold, std::nullopt, true},
                    KindCase{"HoldNotCarriedOut", "hold:3:3:1:1::noexec", FaultKind::Hold, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers missing fields, an unknown kind, an nth of 0, a group above 255, a reply with no bytes,
// half a byte or non-hex digits, a sign, trailing characters after a number, an unknown last word
// and a field too many.
TEST(FaultParse, Rejects) {
    for (const char* bad : {"", "silent", "silent:2", "nosuch:2:1", "silent:2:1:0", "silent:256:1", "silent:2:x",
                            "reply:2:1", "reply:2:1:1:1:0", "reply:2:1:1:1:zz", "late:2:1:1:1:abc", "hold:2:4:1:1:-1",
                            "hold:2:4:1:1:1x", "silent:2:1:1:1:1:maybe", "silent:2:1:1:1:1:exec:extra"}) {
        EXPECT_THROW(parse_fault(bad), std::invalid_argument) << bad;
    }
}

// The list of names is kept by hand, so a new kind has to be added here as well as to the table
// above.
TEST(FaultParse, HelpNamesEveryKind) {
    const std::string help = fault_syntax_help();
    for (const char* kind :
         {"silent", "reply", "badcrc", "address", "group", "paramcount", "split", "noise", "late", "duplicate",
          "flipbit", "dropbyte", "truncate", "dropline", "pretend", "command", "misread", "hold"}) {
        EXPECT_NE(help.find(kind), std::string::npos) << kind;
        // Reply needs a whole hex byte, hence 01; the other kinds must accept a plain 1 as their
        // parameter.
        EXPECT_NO_THROW(parse_fault(std::string(kind) + ":*:*:1:1:" + (std::string(kind) == "reply" ? "01" : "1")));
    }
}

}  // namespace
}  // namespace krm::devsim

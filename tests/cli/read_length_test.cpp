// How much `read --length` reads: bytes, K and M (or KiB and MiB), decimal
// or hex; anything else is refused with a reason, so that a typing error
// never reads a different amount than was meant.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "read_length.h"

namespace krm::cli {
namespace {

// One text and what parse_length must make of it. A case fills either bytes or reason: with bytes
// set the reason is left empty and not looked at.
struct LengthCase {
    const char* name;
    const char* text;
    std::optional<std::uint32_t> bytes;  // nullopt: refused
    const char* reason;                  // when refused: part of the reason
};

// GoogleTest finds this through the type's namespace and prints the text in a failure instead of
// the struct's raw bytes.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name << " (\"" << c.text << "\")";
}

class ReadLength : public testing::TestWithParam<LengthCase> {};

TEST_P(ReadLength, IsTheNumberOfBytesMeantOrRefused) {
    const LengthCase& c = GetParam();
    std::string why;
    const auto bytes = parse_length(c.text, &why);
    // Comparing the optionals covers both outcomes: a refusal equals only nullopt, so a number
    // where a refusal is due fails here too.
    EXPECT_EQ(bytes, c.bytes) << why;
    if (!c.bytes) {
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

// The units are powers of 1024, also after hex: "0x10K" is 16 * 1024 = 16384. "4096M" is 4096 *
// 1048576 = 4294967296, one more than 32 bits hold, while "99999999999" is over that limit before
// a unit is applied, so the two have different reasons. The names become test names: letters and
// digits only, each used once.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadLength,
    testing::Values(LengthCase{"Bytes", "65536", 65536u, ""},
                    LengthCase{"Kibibytes", "8K", 8192u, ""},
                    LengthCase{"KibibytesLowerCase", "8k", 8192u, ""},
                    LengthCase{"KibibytesSpeltOut", "8KiB", 8192u, ""},
                    LengthCase{"MebibytesSpeltOutLowerCase", "2mib", 2u * 1024 * 1024, ""},
                    LengthCase{"Mebibytes", "1M", 1024u * 1024, ""},
                    LengthCase{"Hex", "0x400", 1024u, ""},
                    LengthCase{"HexKibibytes", "0x10K", 16u * 1024, ""},
                    LengthCase{"Empty", "", std::nullopt, "empty"},
                    LengthCase{"Zero", "0", std::nullopt, "more than 0"},
                    LengthCase{"UnknownSuffix", "12X", std::nullopt, "is not a length"},
                    LengthCase{"SuffixAlone", "K", std::nullopt, "is not a length"},
                    LengthCase{"IBeforeTheUnit", "8iK", std::nullopt, "is not a length"},
                    LengthCase{"HalfSpeltOut", "8Ki", std::nullopt, "is not a length"},
                    LengthCase{"BytesSuffixWithoutUnit", "8iB", std::nullopt, "is not a length"},
                    LengthCase{"Negative", "-5", std::nullopt, "is not a length"},
                    LengthCase{"Fraction", "1.5K", std::nullopt, "is not a length"},
                    LengthCase{"HexWithoutDigits", "0x", std::nullopt, "is not a length"},
                    LengthCase{"PastTheAddressSpace", "4096M", std::nullopt, "past 4 GiB"},
                    LengthCase{"TooManyDigits", "99999999999", std::nullopt, "too large"}),
    [](const testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::cli

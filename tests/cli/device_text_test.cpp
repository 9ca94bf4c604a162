// Text a device sends is printed escaped, so that it cannot act on the
// operator's terminal, and written to JSON so that it neither breaks the
// JSON nor acts on a terminal that shows the file.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "device_text.h"
#include "json_text.h"
#include "report.h"

namespace krm::cli {
namespace {

struct TextCase {
    const char* name;
    std::string device;   // as the device sent it
    std::string printed;  // as device_text() shows it
    std::string json;     // as json_string() writes it, without its quotes
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileText : public testing::TestWithParam<TextCase> {};

TEST_P(HostileText, IsPrintedEscaped) {
    EXPECT_EQ(device_text(GetParam().device), GetParam().printed);
}

TEST_P(HostileText, IsEscapedInJson) {
    EXPECT_EQ(json_string(GetParam().device), "\"" + GetParam().json + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HostileText,
    testing::Values(
        TextCase{"PlainAscii", "KRM4420 SN-0001", "KRM4420 SN-0001", "KRM4420 SN-0001"},
        TextCase{"WindowTitle", "\x1b]0;pwned\x07", R"(\x1b]0;pwned\x07)", R"(\u001b]0;pwned\u0007)"},
        TextCase{"ClipboardWrite", "\x1b]52;c;SGk=\x07", R"(\x1b]52;c;SGk=\x07)", R"(\u001b]52;c;SGk=\u0007)"},
        TextCase{"ClearScreen", "\x1b[2J", R"(\x1b[2J)", R"(\u001b[2J)"},
        TextCase{"ForgedLine", "ok\r\nFinished yes", R"(ok\x0d\x0aFinished yes)", R"(ok\r\nFinished yes)"},
        TextCase{"Delete", "a\x7f", R"(a\x7f)", R"(a\u007f)"}, TextCase{"RawC1", "\x9bJ", R"(\x9bJ)", R"(\ufffdJ)"},
        TextCase{"EncodedC1", "\xC2\x9bJ", R"(\xc2\x9bJ)", R"(\u009bJ)"},
        TextCase{"EncodedNextLine", "a\xC2\x85z", R"(a\xc2\x85z)", R"(a\u0085z)"},
        TextCase{"ValidUtf8", "M\xC3\xBCller \xE2\x82\xAC", "M\xC3\xBCller \xE2\x82\xAC", R"(M\u00fcller \u20ac)"},
        TextCase{"NoBreakSpaceIsNoControl", "a\xC2\xA0z", "a\xC2\xA0z", R"(a\u00a0z)"},
        TextCase{"CutSequence", "ab\xE2\x82", R"(ab\xe2\x82)", R"(ab\ufffd\ufffd)"},
        TextCase{"OverlongSlash", "\xC0\xAF", R"(\xc0\xaf)", R"(\ufffd\ufffd)"},
        TextCase{"Surrogate", "\xED\xA0\x80", R"(\xed\xa0\x80)", R"(\ufffd\ufffd\ufffd)"},
        TextCase{"BackslashStaysUnambiguous", R"(\x1b)", R"(\x5cx1b)", R"(\\x1b)"},
        TextCase{"Quote", "say \"hi\"", "say \"hi\"", R"(say \"hi\")"},
        TextCase{"Nul", std::string("a\0b", 3), R"(a\x00b)", R"(a\u0000b)"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// A record's device fields go through the same escaping: the line is one
// line of valid JSON, all ASCII, with no byte a terminal would act on.
TEST(HostileRecord, StaysOneLineWithoutControlBytes) {
    BoardRecord record;
    record.operation = "info";
    record.port = "/dev/ttyUSB0";
    record.result = BoardResult::Passed;
    DeviceInfo device;
    device.mode = 1;
    device.record = std::array<std::string, 5>{"\x1b]0;x\x07", "\r\n", "\xC2\x9b", "\x7f", "\x9b"};
    device.text = "\x1b]52;c;SGk=\x07";
    record.device = device;
    record.board_id = "KR\x1b[2J";
    const std::string line = record_json(record);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        EXPECT_FALSE(byte < 0x20 || byte >= 0x7F) << "control or non-ASCII byte at " << i << ": " << line;
    }
    const std::string record_field = R"("info_record":["\u001b]0;x\u0007","\r\n","\u009b","\u007f","\ufffd"])";
    EXPECT_NE(line.find(record_field), std::string::npos) << line;
    EXPECT_NE(line.find(R"("info_text":"\u001b]52;c;SGk=\u0007")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("board_id":"KR\u001b[2J")"), std::string::npos) << line;
}

}  // namespace
}  // namespace krm::cli

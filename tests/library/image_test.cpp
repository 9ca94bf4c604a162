// krm::Image: an image loaded without a board, told apart by its content,
// with the facts an update needs of it (ID, size, blocks, SHA-256) and the
// checks that refuse a wrong file before any board is erased.
#include "krm4420/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "firmware_image.h"
#include "sha256.h"
#include "test_image.h"

namespace krm {
namespace {

using test::Bytes;
using test::TempDir;

// The same image three ways: the ID block at 0x0800FFE0 and four bytes of
// application at 0x08010000.
const char kHex[] =
    ":020000040800F2\n"
    ":10FFE0004B52343432543031000102030405060709\n"
    ":020000040801F1\n"
    ":04000000DEADBEEFC4\n"
    ":00000001FF\n";
// Both S3 records carry a 4-byte address, so no base-address record is needed as in the HEX text.
// Their last byte is the ones' complement of the low byte of the sum of count, address and data:
// for the second, 09+08+01+00+00+DE+AD+BE+EF = 0x34A, and the complement of 0x4A is B5. Any edit
// to the data needs a new last byte.
const char kSRecord[] =
    "S3150800FFE04B523434325430310001020304050607FB\n"
    "S30908010000DEADBEEFB5\n"
    "S9030000FC\n";

// The expected result for all three encodings. An offset is the address less 0x08000000, so
// 0x0800FFE0 lands at 0xFFE0 and 0x08010000 at 0x10000, and the last application byte makes the
// size 0x10004. The bytes that neither text format mentions must come out as 0xFF, or the
// comparison and the hash both fail.
Bytes raw_layout() {
    Bytes raw(0x10004, 0xFF);
    const Bytes id_block = {'K', 'R', '4', '4', '2', 'T', '0', '1', 0, 1, 2, 3, 4, 5, 6, 7};
    std::copy(id_block.begin(), id_block.end(), raw.begin() + 0xFFE0);
    const Bytes app = {0xDE, 0xAD, 0xBE, 0xEF};
    std::copy(app.begin(), app.end(), raw.begin() + 0x10000);
    return raw;
}

// The length stops at the terminating NUL and leaves it out, so the bytes are those a text file
// would hold.
Bytes text(const char* s) {
    return Bytes(s, s + std::char_traits<char>::length(s));
}

// The recorded failure does not end the function: for an Error, std::get then throws and ends the
// test. The reference points into the variant passed in, so keep that variant in a named variable
// for as long as the image is used.
const Image& loaded(const std::variant<Image, Error>& result) {
    if (const auto* error = std::get_if<Error>(&result)) ADD_FAILURE() << "refused: " << error->message;
    return std::get<Image>(result);
}

struct FormatCase {
    const char* name;
    Bytes file;
    ImageFormat format;
    std::string_view format_name;
};

// gtest finds this overload by argument-dependent lookup and prints the short name for a
// parameter, in place of a dump of the object's bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class ByContent : public testing::TestWithParam<FormatCase> {};

// A file and its bytes in memory give one and the same image.
TEST_P(ByContent, GivesTheRawLayoutWithItsFacts) {
    const FormatCase& c = GetParam();
    TempDir dir;
    // The file name has no extension, so the format can only be told from the content.
    const std::string path = dir.write("firmware", c.file);
    const auto from_file = Image::load(path);
    // Both results are asserted before the loop, so loaded() below cannot throw.
    ASSERT_TRUE(std::holds_alternative<Image>(from_file));
    const auto from_memory = Image::from_bytes(c.file, path);
    ASSERT_TRUE(std::holds_alternative<Image>(from_memory));
    for (const Image& image : {loaded(from_file), loaded(from_memory)}) {
        const Bytes raw = raw_layout();
        // For the two text formats this compares the decoded layout, not the text that was in the
        // file.
        EXPECT_EQ(Bytes(image.bytes().begin(), image.bytes().end()), raw);
        EXPECT_EQ(image.size(), raw.size());
        EXPECT_EQ(image.format(), c.format);
        EXPECT_EQ(image.format_name(), c.format_name);
        EXPECT_EQ(image.name(), path);
        EXPECT_EQ(image.id(), "KR442T01");
        EXPECT_TRUE(image.has_accepted_id());
        EXPECT_EQ(image.application_bytes(), 4u);
        // Four bytes of application are a started block and count as a whole one.
        EXPECT_EQ(image.blocks(), 1u);
        // The hash is taken over the raw layout, so one firmware has one SHA-256 whichever of the
        // three formats it came in.
        EXPECT_EQ(image.sha256(), sha256_hex(raw));
        EXPECT_EQ(image.check(), std::nullopt);
    }
}

// The last argument turns the case name into the test's suffix. gtest takes only letters, digits
// and underscores there, and each name must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Formats, ByContent,
                         testing::Values(FormatCase{"Raw", raw_layout(), ImageFormat::Raw, "raw binary"},
                                         FormatCase{"IntelHex", text(kHex), ImageFormat::IntelHex, "Intel HEX"},
                                         FormatCase{"SRecord", text(kSRecord), ImageFormat::SRecord,
                                                    "Motorola S-record"}),
                         [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// A case sets file to nullopt for a path with nothing at it, and to an empty Bytes for a file of
// zero bytes; the two are refused with different causes.
struct LoadFailure {
    const char* name;
    std::optional<Bytes> file;  // nullopt: no file at all
    Cause cause;
    std::optional<std::int32_t> export_code;  // the loader's result
    std::string phrase;                       // in the message, after the file's name
};

void PrintTo(const LoadFailure& c, std::ostream* os) {
    *os << c.name;
}

class Refused : public testing::TestWithParam<LoadFailure> {};

TEST_P(Refused, AsALoadErrorThatNamesTheFile) {
    const LoadFailure& c = GetParam();
    TempDir dir;
    // The missing file is looked for in a directory that does exist, so the failure is that of the
    // file alone.
    const std::string path = c.file ? dir.write("firmware", *c.file) : (dir.path() / "missing.bin").string();
    const auto result = Image::load(path);
    ASSERT_TRUE(std::holds_alternative<Error>(result)) << "accepted";
    const Error& error = std::get<Error>(result);
    EXPECT_EQ(error.step, Step::Load);
    EXPECT_EQ(error.cause, c.cause) << cause_name(error.cause);
    // The code is compared as an optional: the two parse errors must carry none, not merely a
    // different one.
    EXPECT_EQ(error.export_code, c.export_code);
    EXPECT_NE(error.message.find(path), std::string::npos) << error.message;
    EXPECT_NE(error.message.find(c.phrase), std::string::npos) << error.message;
    // Checks both directions at once: the system's error text is there for Cause::File and empty
    // for Cause::Usage, where the file was read but its content refused.
    EXPECT_EQ(error.os_error.empty(), c.cause != Cause::File) << error.os_error;
}

// The HEX case differs from kHex's second line only in its last byte, 0A for 09: the record's
// bytes add up to 0x3F7, and 0xF7 + 0x09 is 0x100. The S-record case is a valid first record with
// no S9 after it, so a file cut off at a line end is refused too.
INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    testing::Values(LoadFailure{"Missing", std::nullopt, Cause::File, FirmwareImage::kOpenFailed, "cannot open "},
                    LoadFailure{"Empty", Bytes{}, Cause::Usage, FirmwareImage::kEmpty, " is empty"},
                    LoadFailure{"HexWithABadChecksum",
                                text(":020000040800F2\n:10FFE0004B5234343254303100010203040506070A\n:00000001FF\n"),
                                Cause::Usage, std::nullopt, " (Intel HEX): line 2: bad checksum"},
                    LoadFailure{"SRecordWithoutEnd", text("S3150800FFE04B523434325430310001020304050607FB\n"),
                                Cause::Usage, std::nullopt, " (Motorola S-record): no end record"}),
    [](const testing::TestParamInfo<LoadFailure>& info) { return std::string(info.param.name); });

TEST(FromBytes, RefusesNothingAtAll) {
    const auto result = Image::from_bytes(Bytes{}, "fw.bin");
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    EXPECT_EQ(std::get<Error>(result).message, "fw.bin is empty");
}

struct CheckCase {
    const char* name;
    Bytes raw;
    ImageChecks checks;
    std::optional<Step> step;  // nullopt: the image passes
    std::string phrase;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes with_id(std::size_t size, const std::string& id) {
    return test::make_image(size, id);
}

// Sets the hash alone, so the ID check stays at its default and still runs.
ImageChecks expecting(std::string sha256) {
    ImageChecks checks;
    checks.expected_sha256 = std::move(sha256);
    return checks;
}

ImageChecks without_id_check() {
    ImageChecks checks;
    checks.accepted_id = false;
    return checks;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class Checks : public testing::TestWithParam<CheckCase> {};

TEST_P(Checks, RefuseAWrongFileBeforeAnyBoardIsTouched) {
    const CheckCase& c = GetParam();
    const Image image = Image::from_raw(c.raw, "fw.bin");
    const std::optional<Error> error = image.check(c.checks);
    if (!c.step) {
        // The streamed message is evaluated only when the expectation fails, which is when error
        // holds a value.
        EXPECT_FALSE(error.has_value()) << error->message;
        return;
    }
    ASSERT_TRUE(error.has_value()) << "passed";
    EXPECT_EQ(error->step, *c.step);
    EXPECT_EQ(error->cause, Cause::Usage);
    EXPECT_NE(error->message.find(c.phrase), std::string::npos) << error->message;
}

// The sizes sit around two limits. 0xFFE8 (65512) reaches 8 bytes past 0xFFE0, half of the 16-byte
// ID block, and is refused although the 8 characters would fit. 0x10000 (65536) holds the whole
// block but no application byte. The phrases for wrong IDs end before the closing quote, so they
// leave open what the message shows after those characters.
INSTANTIATE_TEST_SUITE_P(
    Images, Checks,
    testing::Values(
        CheckCase{"AKrm4420Image", with_id(0x10400, "KR442T01"), {}, std::nullopt, ""},
        CheckCase{"AnotherBoardsId", with_id(0x10400, "XY12"), {}, Step::CheckImage, "fw.bin has the ID \"XY12"},
        CheckCase{"NonPrintableIdShownAsQuestionMarks",
                  with_id(0x10400, "KR4\x01"),
                  {},
                  Step::CheckImage,
                  "has the ID \"KR4?"},
        CheckCase{"TooShortForAnId",
                  with_id(0xFFE8, "KR442T01"),
                  {},
                  Step::CheckImage,
                  "fw.bin is 65512 bytes, too short to hold an ID at offset 0xFFE0"},
        CheckCase{"NoApplicationArea",
                  with_id(0x10000, "KR442T01"),
                  {},
                  Step::CheckImage,
                  "fw.bin is 65536 bytes: it ends within the 0x10000-byte loader area"},
        CheckCase{"IdCheckLeftOut", with_id(0x10400, "XY12"), without_id_check(), std::nullopt, ""},
        CheckCase{"TheExpectedHashInCapitals", with_id(0x10400, "KR442T01"),
                  expecting(upper(sha256_hex(with_id(0x10400, "KR442T01")))), std::nullopt, ""},
        CheckCase{"AnotherHash", with_id(0x10400, "KR442T01"), expecting(std::string(64, '0')), Step::CheckHash,
                  "the image's SHA-256 (of its raw layout) is " + sha256_hex(with_id(0x10400, "KR442T01"))}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// A station hands every board's session the one image: copies, and the
// session's loader, hold the same bytes, and the hash is made once.
TEST(Copies, ShareTheBytesAndTheHash) {
    const Image image = Image::from_raw(with_id(0x10400, "KR442T01"));
    const Image copy = image;
    // Equal pointers, not just equal bytes: copying an Image must not copy its buffer.
    EXPECT_EQ(copy.bytes().data(), image.bytes().data());
    EXPECT_EQ(copy.firmware().data(), image.bytes().data());
    // Comparing addresses needs sha256() to return a reference to state that both copies share; a
    // hash kept in each copy would fail here.
    EXPECT_EQ(&copy.sha256(), &image.sha256());
}

TEST(Ids, StopAtTheFirstNul) {
    // The length 8 is given because the constructor from a plain literal would itself stop at the
    // NUL, and the bytes after it would not reach the image.
    EXPECT_EQ(Image::from_raw(with_id(0x10400, std::string("KR44\0B7Z", 8))).id(), "KR44");
    EXPECT_FALSE(Image::from_raw(with_id(0x10400, std::string("KR44\0B7Z", 8))).has_accepted_id());
}

// Names are UTF-8 on every system; on Windows such a name is outside the
// ANSI code page.
TEST(Names, OutsideAsciiLoad) {
    TempDir dir;
    const std::filesystem::path path = dir.path() / std::filesystem::path(u8"fw-\u00fc\u4e2d.bin");
    const Bytes raw = raw_layout();
    {
        // The inner scope closes the stream, and so flushes the file, before load() opens it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    }
    const auto result = Image::load(path);
    const Image& image = loaded(result);
    EXPECT_EQ(image.size(), raw.size());
    // The name comes back as UTF-8 bytes: U+00FC is C3 BC and U+4E2D is E4 B8 AD.
    EXPECT_NE(image.name().find("fw-\xC3\xBC\xE4\xB8\xAD.bin"), std::string::npos) << image.name();
}

}  // namespace
}  // namespace krm

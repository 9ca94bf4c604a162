// Intel HEX and S-record files turned into the raw image, and raw files
// recognised as such. Every good file is compared byte for byte with an
// image laid out here by hand; every bad one must name the line at fault and
// say what is wrong with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image_formats.h"
#include "krm4420/image.h"

namespace krm {

// Found by argument-dependent lookup, so it has to live beside the format.
void PrintTo(ImageFormat format, std::ostream* os) {
    *os << format_name(format);
}

namespace formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives a view and copies nothing, so the text must outlive the span. The length is taken from the
// view, which keeps zero bytes inside binary content.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// "KR442T01" and eight more bytes: what the ID records below write.
const Bytes kId = {'K', 'R', '4', '4', '2', 'T', '0', '1', 0, 1, 2, 3, 4, 5, 6, 7};

struct Placed {
    std::uint32_t address;  // device address
    Bytes bytes;
};

// The raw image that holds exactly these bytes: 0xFF elsewhere, up to the
// last of them.
Bytes layout(std::initializer_list<Placed> pieces) {
    // The size follows from the piece that ends last: four bytes at 0x08010000 end at 0x10000 + 4,
    // so the image has 0x10004 bytes. An address below 0x08000000 would wrap around to a huge
    // offset, so pieces must start at or above it.
    std::size_t size = 0;
    for (const Placed& p : pieces) size = std::max<std::size_t>(size, p.address - 0x08000000u + p.bytes.size());
    Bytes image(size, 0xFF);
    // Pieces are written in the order given, so a later one would overwrite an earlier one where
    // they overlap.
    for (const Placed& p : pieces)
        for (std::size_t i = 0; i < p.bytes.size(); ++i) image[p.address - 0x08000000u + i] = p.bytes[i];
    return image;
}

// Gives n bytes that rise by one from the first, so a byte put in the wrong place shows up as a
// wrong value: counting(0x40, 32) runs from 0x40 to 0x5F. Past 0xFF the values would start again
// at 0.
Bytes counting(std::uint8_t from, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// The four bytes that HEX_APP and S_APP write at 0x08010000, the first address after the loader
// area.
const Bytes kApp = {0xDE, 0xAD, 0xBE, 0xEF};

// Records used by many files below.
#define HEX_BASE_0800 ":020000040800F2\n"
// Supplies the upper 16 bits of the addresses that follow, until another such record. HEX_APP has
// address 0000, so after this record it lands at 0x08010000; after HEX_BASE_0800 the same record
// would land at 0x08000000, inside the loader area.
#define HEX_BASE_0801 ":020000040801F1\n"
// Needs HEX_BASE_0800 before it: 0x0800 as the upper half and FFE0 as the lower give 0x0800FFE0,
// where the ID block begins. Count 10 is hexadecimal for its 16 data bytes.
#define HEX_ID ":10FFE0004B52343432543031000102030405060709\n"
// The last byte makes the sum of the whole record zero modulo 256. Here 04 and DE AD BE EF add up
// to 0x33C, whose low byte 3C needs C4 to reach 0x100. A changed digit needs a new checksum, or
// the case fails for the wrong reason.
#define HEX_APP ":04000000DEADBEEFC4\n"
#define HEX_END ":00000001FF\n"
#define HEX_MINIMAL HEX_BASE_0800 HEX_ID HEX_BASE_0801 HEX_APP HEX_END
// The count 15 is hexadecimal for 21 bytes: 4 of address, 16 of data and 1 of checksum. An S3
// record carries its full 32-bit address, so it needs no base record before it.
#define S_ID "S3150800FFE04B523434325430310001020304050607FB\n"
// Here the checksum is the complement of the sum's low byte: 09, 08, 01 and the four data bytes
// give 0x34A, and 4A inverted is B5.
#define S_APP "S30908010000DEADBEEFB5\n"

// Changes only A to F, so the S that opens an S-record stays a capital. A small s is refused, as
// the LowerCaseRecordLetter case shows.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Replaces each newline by the given ending and leaves the rest alone, so one set of records
// serves for CR LF and for lone CR too.
std::string with_line_ends(std::string s, std::string_view end) {
    std::string out;
    for (const char c : s) {
        if (c == '\n') {
            out += end;
        } else {
            out += c;
        }
    }
    return out;
}

// --- Good files ----------------------------------------------------------

// An expected image, shared rather than copied: GoogleTest copies each
// parameter several times while it registers the cases, in every process
// that ctest starts for one of them, and one of these images is 16 MiB
// (copying it made each case of this program take most of a second to start,
// several seconds under ThreadSanitizer).
struct SharedBytes {
    // Not marked explicit, so that a row can pass a plain Bytes, such as the result of layout(),
    // where a SharedBytes is wanted. The vector is taken by value and moved, which leaves one copy
    // at most.
    SharedBytes(Bytes b) : bytes(std::make_shared<const Bytes>(std::move(b))) {}
    const Bytes& operator*() const { return *bytes; }
    // Const because all copies of a parameter point to the same bytes; a change through one would
    // show in the others.
    std::shared_ptr<const Bytes> bytes;
};

struct GoodFile {
    const char* name;
    std::string text;
    // Checked twice: against what detect_format() makes of the text, and against the format
    // recorded in the converted image.
    Format format;
    SharedBytes expected;
    // Rows that leave this out get the library's own limit.
    std::size_t max_size = kMaxImageSize;
};

// Prints the name alone, which keeps whole files out of the test output.
void PrintTo(const GoodFile& c, std::ostream* os) {
    *os << c.name;
}

class GoodFiles : public testing::TestWithParam<GoodFile> {};

TEST_P(GoodFiles, GiveTheRawImageByteForByte) {
    const GoodFile& c = GetParam();
    // Detection is checked on its own first, so that a wrong guess is reported even if the
    // conversion then fails.
    EXPECT_EQ(detect_format(bytes_of(c.text)), c.format);
    const auto result = to_raw_image(bytes_of(c.text), c.max_size);
    // FAIL returns from the test, so std::get on the next line is reached only when an image is
    // held; otherwise it would throw and the parser's message would be lost.
    if (const auto* error = std::get_if<ParseError>(&result)) FAIL() << "refused: " << describe(*error);
    const RawImage& image = std::get<RawImage>(result);
    EXPECT_EQ(image.format, c.format);
    const Bytes& expected = *c.expected;
    // Has to come before std::mismatch, which is given no end for the expected bytes and would
    // read beyond them if the image were longer.
    ASSERT_EQ(image.bytes.size(), expected.size());
    // The first difference, not a megabyte of them.
    const auto [got, want] = std::mismatch(image.bytes.begin(), image.bytes.end(), expected.begin());
    // With equal sizes, reaching the end means that all bytes agree, and neither iterator is
    // dereferenced. The int braces make the stream print a number, where a uint8_t would come out
    // as a character.
    if (got != image.bytes.end())
        FAIL() << "image offset " << (got - image.bytes.begin()) << " is " << int{*got} << ", expected " << int{*want};
}

// Must stay below kId and kApp: within one source file these objects are initialised in order of
// definition, and placed earlier it would be built from empty vectors. It is 0x10004 bytes long,
// the figure the caller's limit cases rest on.
const Bytes kMinimalImage = layout({{0x0800FFE0, kId}, {0x08010000, kApp}});

// Several rows sit on a boundary. 32 bytes at 0x0801FFF0 must run on to 0x0802000F and not wrap to
// 0x08010000. One byte at 0x08FFFFFF has offset 0xFFFFFF and makes an image of exactly 16777216
// bytes, the largest allowed. AtACallersLimit passes 0x10004, the exact size of the minimal image.
// NoLineEndAtTheEnd subtracts 2 because sizeof also counts the terminating zero, so the newline
// goes as well. Repeated data is accepted as long as the bytes agree.
INSTANTIATE_TEST_SUITE_P(
    IntelHex, GoodFiles,
    testing::Values(
        GoodFile{"LinearAddressRecords", HEX_MINIMAL, Format::IntelHex, kMinimalImage},
        GoodFile{"GapsFilledWithFF",
                 HEX_BASE_0800 HEX_ID HEX_BASE_0801 ":0400000001020304F2\n:08010000A0A1A2A3A4A5A6A7DB\n" HEX_END,
                 Format::IntelHex,
                 layout({{0x0800FFE0, kId}, {0x08010000, {1, 2, 3, 4}}, {0x08010100, counting(0xA0, 8)}})},
        GoodFile{"RecordCrossing64KiBContinuesLinearly",
                 HEX_BASE_0800 HEX_ID HEX_BASE_0801
                 ":20FFF000404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F01\n" HEX_END,
                 Format::IntelHex, layout({{0x0800FFE0, kId}, {0x0801FFF0, counting(0x40, 32)}})},
        GoodFile{"SegmentAddressRecordThenLinear", ":020000020000FC\n" HEX_MINIMAL, Format::IntelHex, kMinimalImage},
        GoodFile{"StartAddressRecordsIgnored",
                 HEX_BASE_0800 HEX_ID ":0400000300001234B3\n:0400000508010000EE\n" HEX_END, Format::IntelHex,
                 layout({{0x0800FFE0, kId}})},
        GoodFile{"LowerCaseHex", lower(HEX_MINIMAL), Format::IntelHex, kMinimalImage},
        GoodFile{"CrLfLineEnds", with_line_ends(HEX_MINIMAL, "\r\n"), Format::IntelHex, kMinimalImage},
        GoodFile{"LoneCrLineEnds", with_line_ends(HEX_MINIMAL, "\r"), Format::IntelHex, kMinimalImage},
        GoodFile{"NoLineEndAtTheEnd", std::string(HEX_MINIMAL, sizeof(HEX_MINIMAL) - 2), Format::IntelHex,
                 kMinimalImage},
        GoodFile{"BomIndentationAndBlankLines",
                 "\xEF\xBB\xBF\n  " HEX_BASE_0800 "\n\t:10FFE0004B52343432543031000102030405060709 \t\n" HEX_BASE_0801
                 "\r\n   \n" HEX_APP HEX_END "\n \n",
                 Format::IntelHex, kMinimalImage},
        GoodFile{"IdenticalOverlapAccepted",
                 HEX_BASE_0800 HEX_ID HEX_ID HEX_BASE_0801 ":08000000DEADBEEF1020304020\n:04000200BEEF10201D\n" HEX_END,
                 Format::IntelHex,
                 layout({{0x0800FFE0, kId}, {0x08010000, {0xDE, 0xAD, 0xBE, 0xEF, 0x10, 0x20, 0x30, 0x40}}})},
        GoodFile{"IdBlockWrittenByTwoRecords",
                 HEX_BASE_0800 ":08FFE8000001020304050607F5\n:08FFE0004B523434325430312D\n" HEX_END, Format::IntelHex,
                 layout({{0x0800FFE0, kId}})},
        GoodFile{"RecordsInDescendingOrder", HEX_BASE_0801 HEX_APP HEX_BASE_0800 HEX_ID HEX_END, Format::IntelHex,
                 kMinimalImage},
        GoodFile{"EmptyDataRecordIgnored", HEX_BASE_0800 HEX_ID ":00001000F0\n" HEX_END, Format::IntelHex,
                 layout({{0x0800FFE0, kId}})},
        // As GNU objcopy writes it: -I binary -O ihex --change-addresses 0x0800FFE0,
        // of a binary that pads the rest of the loader area with 0xFF
        GoodFile{"WrittenByObjcopy",
                 ":020000040800F2\n"
                 ":10FFE0004B52343432543031000102030405060709\n"
                 ":10FFF000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF11\n"
                 ":020000040801F1\n"
                 ":10000000505152535455565758595A5B5C5D5E5F78\n"
                 ":040000050800FFE010\n"
                 ":00000001FF\n",
                 Format::IntelHex, layout({{0x0800FFE0, kId}, {0x08010000, counting(0x50, 16)}})},
        GoodFile{"LoaderAreaPaddedWithFF", HEX_BASE_0800 ":10FFD000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF31\n" HEX_ID HEX_END,
                 Format::IntelHex, layout({{0x0800FFE0, kId}})},
        GoodFile{"LastByteAtTheSizeLimit", HEX_BASE_0800 HEX_ID ":0200000408FFF3\n:01FFFF005AA7\n" HEX_END,
                 Format::IntelHex, layout({{0x0800FFE0, kId}, {0x08FFFFFF, {0x5A}}})},
        GoodFile{"AtACallersLimit", HEX_MINIMAL, Format::IntelHex, kMinimalImage, 0x10004}),
    [](const testing::TestParamInfo<GoodFile>& info) { return info.param.name; });

// S5 and S6 give the number of data records before them; the S0 header is not counted, so S_ID and
// S_APP make 2. In EmptyRecordCounted the second record has an address but no data: count 05
// covers 4 address bytes and the checksum. It still counts towards the 2, yet it does not stretch
// the image, which ends after the ID block at 0xFFF0 bytes. S7, S8 and S9 are each accepted as the
// end after S3 data.
INSTANTIATE_TEST_SUITE_P(
    SRecord, GoodFiles,
    testing::Values(GoodFile{"S3WithHeaderCountAndS7", "S005000066771D\n" S_ID S_APP "S5030002FA\nS70508010000F1\n",
                             Format::SRecord, kMinimalImage},
                    GoodFile{"S3EndingWithS8", S_ID S_APP "S804010000FA\n", Format::SRecord, kMinimalImage},
                    GoodFile{"S3EndingWithS9", S_ID "S9030000FC\n", Format::SRecord, layout({{0x0800FFE0, kId}})},
                    GoodFile{"S6Count", S_ID S_APP "S604000002F9\nS9030000FC\n", Format::SRecord, kMinimalImage},
                    GoodFile{"EmptyRecordCounted", S_ID "S30508010000F1\nS5030002FA\nS9030000FC\n", Format::SRecord,
                             layout({{0x0800FFE0, kId}})},
                    GoodFile{"GapsFilledWithFF", S_ID "S30D08010100A0A1A2A3A4A5A6A7CC\nS9030000FC\n", Format::SRecord,
                             layout({{0x0800FFE0, kId}, {0x08010100, counting(0xA0, 8)}})},
                    GoodFile{"LowerCaseHexCrLf", with_line_ends(lower(S_ID S_APP "S9030000FC\n"), "\r\n"),
                             Format::SRecord, kMinimalImage},
                    GoodFile{"IdenticalOverlapAccepted", S_ID S_ID S_APP "S9030000FC\n", Format::SRecord,
                             kMinimalImage},
                    // As GNU objcopy writes it: -I binary -O srec --change-addresses 0x0800FFE0,
                    // of a binary that pads the rest of the loader area with 0xFF
                    GoodFile{"WrittenByObjcopy",
                             "S00D0000736D616C6C2E73726563FE\n"
                             "S3150800FFE04B523434325430310001020304050607FB\n"
                             "S3150800FFF0FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF03\n"
                             "S31508010000505152535455565758595A5B5C5D5E5F69\n"
                             "S7050800FFE013\n",
                             Format::SRecord, layout({{0x0800FFE0, kId}, {0x08010000, counting(0x50, 16)}})}),
    [](const testing::TestParamInfo<GoodFile>& info) { return info.param.name; });

// --- Bad files -----------------------------------------------------------

struct BadFile {
    const char* name;
    std::string text;
    Format format;       // what the file is taken for, so the error is that parser's
    std::size_t line;    // 0: the file as a whole
    // Compared as a substring, so a row may give just the telling part and leave out the rest of
    // the wording.
    std::string phrase;  // must appear in the message
};

void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

class BadFiles : public testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, NameTheLineAndTheFault) {
    const BadFile& c = GetParam();
    // Stops here if the file is taken for another format, since the error would then come from a
    // different parser or not at all. A row must therefore begin with a valid record and place its
    // fault later, or use a fault that detection lets through, such as an address below the flash.
    ASSERT_EQ(detect_format(bytes_of(c.text)), c.format);
    const auto result = to_raw_image(bytes_of(c.text));
    // Guards the std::get below, which throws if the file was accepted and the variant holds an
    // image.
    ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << "accepted";
    const ParseError& error = std::get<ParseError>(result);
    // Line and wording are checked separately and neither stops the test, so one run shows both
    // mistakes.
    EXPECT_EQ(error.line, c.line) << error.message;
    EXPECT_NE(error.message.find(c.phrase), std::string::npos) << error.message;
}

// Columns count from 1 and include indentation: in NonHexCharacter two spaces and the colon come
// first, and G is the 40th digit, hence column 43. BinaryAfterTheFirstLine gives its length, 16
// for the first line and 4 more, because a zero byte would otherwise end the string. A segment
// address is shifted by four bits: F000 with offset 1230 gives 0x000F1230. The ID block must be
// written in full: IdBlockWithAHole leaves out 0x0800FFE8 to 0x0800FFEB, and the 0xFF filling does
// not make up for it.
INSTANTIATE_TEST_SUITE_P(
    IntelHex, BadFiles,
    testing::Values(
        BadFile{"BadChecksum", HEX_BASE_0800 ":10FFE0004B5234343254303100010203040506070A\n" HEX_END, Format::IntelHex,
                2, "bad checksum: expected 0x09, found 0x0A"},
        BadFile{"NonHexCharacter", HEX_BASE_0800 "  :10FFE0004B52343432543031000102030405060G09\n" HEX_END,
                Format::IntelHex, 2, "non-hex character 'G' at column 43"},
        BadFile{"SpaceInsideRecord", HEX_BASE_0800 ":10FFE000 4B52343432543031000102030405060709\n" HEX_END,
                Format::IntelHex, 2, "non-hex character a space at column 10"},
        BadFile{"OddNumberOfDigits", HEX_BASE_0800 ":10FFE0004B5234343254303100010203040506070\n" HEX_END,
                Format::IntelHex, 2, "odd number of hex digits (41)"},
        BadFile{"TooShort", HEX_BASE_0800 ":0000\n", Format::IntelHex, 2, "record too short"},
        BadFile{"ByteCountDisagreesWithLength", HEX_BASE_0800 ":11FFE0004B52343432543031000102030405060709\n",
                Format::IntelHex, 2, "wrong byte count: 0x11 announces 17 data bytes, the record holds 16"},
        BadFile{"UnknownType", HEX_BASE_0800 ":00000006FA\n", Format::IntelHex, 2, "unknown record type 0x06"},
        BadFile{"LinearAddressOfThreeBytes", HEX_BASE_0800 ":03000004080000F1\n", Format::IntelHex, 2,
                "a type 04 record holds 2 data bytes, this one 3"},
        BadFile{"EndRecordWithData", HEX_BASE_0800 HEX_ID ":0100000100FE\n", Format::IntelHex, 3,
                "a type 01 record holds 0 data bytes, this one 1"},
        BadFile{"StartAddressOfTwoBytes", HEX_BASE_0800 ":020000030000FB\n", Format::IntelHex, 2,
                "a type 03 record holds 4 data bytes"},
        BadFile{"SRecordInside", HEX_BASE_0800 HEX_ID S_APP HEX_END, Format::IntelHex, 3, "not an Intel HEX record"},
        BadFile{"BinaryAfterTheFirstLine", std::string(HEX_BASE_0800 "\x00\x01\xFF\xFE", 20), Format::IntelHex, 2,
                "not an Intel HEX record"},
        BadFile{"DataWithoutLinearAddress", HEX_ID HEX_END, Format::IntelHex, 1,
                "data at 0x0000FFE0 lies below the flash at 0x08000000 (no extended linear address record"},
        BadFile{"DataAtASegmentAddress", ":02000002F0000C\n:041230001122334410\n", Format::IntelHex, 2,
                "data at 0x000F1230 lies below the flash at 0x08000000 (a type 02 segment address"},
        BadFile{"DataStraddlingTheFlashStart", ":0200000407FFF4\n:10FFF80000000000000000000000000000000000F9\n",
                Format::IntelHex, 2, "data at 0x07FFFFF8 lies below the flash"},
        BadFile{"DataPast4GiB", ":02000004FFFFFC\n:10FFF80000000000000000000000000000000000F9\n", Format::IntelHex, 2,
                "data at 0xFFFFFFF8 (16 bytes) runs past the 4 GiB address space"},
        BadFile{"OneBytePastTheSizeLimit", HEX_BASE_0800 HEX_ID ":020000040900F1\n:010000005AA5\n" HEX_END,
                Format::IntelHex, 4,
                "image too large: data up to 0x09000000 makes a raw image of 16777217 bytes, more than the limit "
                "of 16777216"},
        BadFile{"OverlapWithDifferentData", HEX_BASE_0800 HEX_ID HEX_BASE_0801 HEX_APP ":02000200BEEE50\n" HEX_END,
                Format::IntelHex, 5, "overlaps line 4 with different data: 0x08010003 is 0xEF there, 0xEE here"},
        // The conflict is with the second of the two records it covers.
        BadFile{"OverlapAcrossTwoRecords",
                HEX_BASE_0800 HEX_ID HEX_BASE_0801 HEX_APP ":040004001020304058\n:04000200BEEF10211C\n" HEX_END,
                Format::IntelHex, 6, "overlaps line 5 with different data: 0x08010005 is 0x20 there, 0x21 here"},
        // Line 5 agrees with line 4 and writes two bytes before it; line 6 differs from those two.
        BadFile{"OverlapWithWhatARecordAddedBeforeAnother",
                HEX_BASE_0800 HEX_ID HEX_BASE_0801 ":02000200BEEF4F\n" HEX_APP ":02000000DEAE72\n" HEX_END,
                Format::IntelHex, 6, "overlaps line 5 with different data: 0x08010001 is 0xAD there, 0xAE here"},
        BadFile{"CrLfLinesCounted", with_line_ends(HEX_BASE_0800 HEX_BASE_0801 ":0000000AF6\n", "\r\n"),
                Format::IntelHex, 3, "unknown record type 0x0A"},
        BadFile{"LoneCrLinesCounted", with_line_ends(HEX_BASE_0800 HEX_BASE_0801 ":0000000AF6\n", "\r"),
                Format::IntelHex, 3, "unknown record type 0x0A"},
        BadFile{"NoEndRecord", HEX_BASE_0800 HEX_ID HEX_BASE_0801 HEX_APP, Format::IntelHex, 0, "no end record"},
        BadFile{"NoIdBlock", HEX_BASE_0801 HEX_APP HEX_END, Format::IntelHex, 0,
                "no ID block: the file does not write all 16 bytes from 0x0800FFE0 to 0x0800FFEF"},
        BadFile{"IdBlockOneByteShort",
                HEX_BASE_0800 ":0FFFE0004B5234343254303100010203040506"
                              "11\n" HEX_END,
                Format::IntelHex, 0, "no ID block"},
        BadFile{"IdBlockWithAHole", HEX_BASE_0800 ":08FFE0004B523434325430312D\n:04FFEC0004050607FB\n" HEX_END,
                Format::IntelHex, 0, "no ID block"},
        BadFile{"DataAfterTheEndRecord", HEX_BASE_0800 HEX_ID HEX_END "\n" HEX_BASE_0801 HEX_APP, Format::IntelHex, 5,
                "data after the end record on line 3"},
        BadFile{"TwoFilesJoined", HEX_MINIMAL HEX_MINIMAL, Format::IntelHex, 6, "data after the end record on line 5"}),
    [](const testing::TestParamInfo<BadFile>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    SRecord, BadFiles,
    testing::Values(
        // On the first line it would make the file raw.
        BadFile{"BadChecksum", "S005000066771D\nS3150800FFE04B523434325430310001020304050607FC\n", Format::SRecord, 2,
                "bad checksum: expected 0xFB, found 0xFC"},
        BadFile{"NonHexCharacter", S_ID "S30908010000DEADBEEZB5\n", Format::SRecord, 2,
                "non-hex character 'Z' at column 20"},
        BadFile{"OddNumberOfDigits", S_ID "S30908010000DEADBEEFB\n", Format::SRecord, 2, "odd number of hex digits"},
        BadFile{"S1DataBelowTheFlash", "S10510000102E7\nS9030000FC\n", Format::SRecord, 1,
                "data at 0x00001000 lies below the flash at 0x08000000 (an S1 record has a 16-bit address)"},
        BadFile{"S2DataBelowTheFlash", "S20612345601025A\nS9030000FC\n", Format::SRecord, 1,
                "data at 0x00123456 lies below the flash at 0x08000000 (an S2 record has a 24-bit address)"},
        BadFile{"S4IsNoRecordType", S_ID "S4030000FC\n", Format::SRecord, 2,
                "unknown record type: 'S' followed by '4'"},
        BadFile{"TypeMissing", S_ID "S\n", Format::SRecord, 2, "record type missing"},
        BadFile{"LowerCaseRecordLetter", S_ID "s30908010000DEADBEEFB5\n", Format::SRecord, 2, "not an S-record"},
        BadFile{"CountDisagrees", S_ID S_APP "S5030003F9\nS9030000FC\n", Format::SRecord, 3,
                "record count says 3 data records, the file has 2 before it"},
        BadFile{"EndRecordWithData", S_ID "S904000000FB\n", Format::SRecord, 2,
                "wrong byte count: an S9 record holds only its 2-byte field and the checksum, this one has 1 bytes"},
        BadFile{"ByteCountTooSmallForTheAddress", S_ID "S3030000FC\n", Format::SRecord, 2,
                "wrong byte count: 0x03 leaves no room for an S3 record's 4-byte address and checksum"},
        BadFile{"ByteCountDisagreesWithLength", S_ID "S30A08010000DEADBEEFB5\n", Format::SRecord, 2,
                "wrong byte count: 0x0A announces 10 bytes after it, the record holds 9"},
        BadFile{"DataPast4GiB", S_ID "S315FFFFFFF800000000000000000000000000000000F5\n", Format::SRecord, 2,
                "data at 0xFFFFFFF8 (16 bytes) runs past the 4 GiB address space"},
        BadFile{"OverlapWithDifferentData", S_ID S_APP "S30708010002BEEE41\nS9030000FC\n", Format::SRecord, 3,
                "overlaps line 2 with different data: 0x08010003 is 0xEF there, 0xEE here"},
        BadFile{"NoEndRecord", "S005000066771D\n" S_ID S_APP, Format::SRecord, 0, "no end record"},
        BadFile{"NoIdBlock", S_APP "S9030000FC\n", Format::SRecord, 0, "no ID block"},
        BadFile{"IdBlockOneByteShort", "S3140800FFE04B523434325430310001020304050603\nS9030000FC\n", Format::SRecord, 0,
                "no ID block"},
        BadFile{"DataAfterTheEndRecord", S_ID "S9030000FC\n" S_APP, Format::SRecord, 3,
                "data after the end record on line 2"}),
    [](const testing::TestParamInfo<BadFile>& info) { return info.param.name; });

// Data in the loader area is never written to the board, and verify does
// not look there: a file that puts any there, but for the ID block and 0xFF
// padding, would pass an update while the board lacks part of it.
#define LOADER_AREA(address) "data at " address " lies in the loader area (0x08000000 to 0x0800FFFF)"

// The address expected is that of the first byte at fault, not the start of its record. Three
// bytes of padding at 0x08001000 put the 12 at 0x08001003. In SRecordRunningOnPastTheIdBlock eight
// bytes from 0x0800FFE8 finish the ID block, the FF at 0x0800FFF0 passes as padding, and the 00 at
// 0x0800FFF1 is named. With two stray records the earlier line is reported, even though the later
// one has the lower address.
INSTANTIATE_TEST_SUITE_P(
    LoaderArea, BadFiles,
    testing::Values(BadFile{"HexAtTheFlashStart", HEX_BASE_0800 ":0400000001020304F2\n" HEX_ID HEX_END,
                            Format::IntelHex, 2, LOADER_AREA("0x08000000")},
                    BadFile{"HexPaddingThenAByte", HEX_BASE_0800 HEX_ID ":04100000FFFFFF12DD\n" HEX_END,
                            Format::IntelHex, 3, LOADER_AREA("0x08001003")},
                    BadFile{"HexFirstOfTwoStrayLinesNamed",
                            HEX_BASE_0800 HEX_ID ":0120000034AB\n:0400000001020304F2\n" HEX_END, Format::IntelHex, 3,
                            LOADER_AREA("0x08002000")},
                    BadFile{"HexLastByteBeforeTheIdBlock",
                            HEX_BASE_0800 ":10FFD000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0030\n" HEX_ID HEX_END,
                            Format::IntelHex, 2, LOADER_AREA("0x0800FFDF")},
                    BadFile{"HexRecordRunningOnPastTheIdBlock",
                            HEX_BASE_0800
                            ":08FFE0004B523434325430312D\n:10FFE800000102030405060755FFFFFFFFFFFFFF9F\n" HEX_END,
                            Format::IntelHex, 3, LOADER_AREA("0x0800FFF0")},
                    BadFile{"HexRecordCrossingIntoTheApplication",
                            HEX_BASE_0800 HEX_ID ":10FFF800A5FFFFFFFFFFFFFF010203040506070837\n" HEX_END,
                            Format::IntelHex, 3, LOADER_AREA("0x0800FFF8")},
                    BadFile{"SRecordInTheLoaderArea", S_ID "S307080001001234A9\nS9030000FC\n", Format::SRecord, 2,
                            LOADER_AREA("0x08000100")},
                    BadFile{"SRecordRunningOnPastTheIdBlock",
                            "S30D0800FFE04B523434325430311F\nS30F0800FFE80001020304050607FF00E6\nS9030000FC\n",
                            Format::SRecord, 2, LOADER_AREA("0x0800FFF1")}),
    [](const testing::TestParamInfo<BadFile>& info) { return info.param.name; });

// --- Detection -------------------------------------------------------------

struct Detection {
    const char* name;
    // A std::string with its own length, so that raw images may hold zero bytes.
    std::string content;
    // Raw also makes the test convert the content and compare it with the input.
    Format format;
};

void PrintTo(const Detection& c, std::ostream* os) {
    *os << c.name;
}

class Detect : public testing::TestWithParam<Detection> {};

// A raw image passes through untouched; the content alone decides.
TEST_P(Detect, ByContent) {
    const Detection& c = GetParam();
    EXPECT_EQ(detect_format(bytes_of(c.content)), c.format);
    // The other rows stop here because detection does not promise a good file: the end record
    // alone is taken for Intel HEX, yet it has no ID block and would be refused.
    if (c.format != Format::Raw) return;
    const auto result = to_raw_image(bytes_of(c.content));
    ASSERT_TRUE(std::holds_alternative<RawImage>(result));
    EXPECT_EQ(std::get<RawImage>(result).format, Format::Raw);
    // Nothing may be trimmed from a raw file, so a lone byte order mark or a few blank lines must
    // come back in full.
    EXPECT_EQ(std::get<RawImage>(result).bytes, Bytes(c.content.begin(), c.content.end()));
}

std::string raw_image() {
    // Sixteen bytes longer than the 0x10000 of the loader area, so the image reaches into the
    // application.
    std::string image(0x10010, '\xFF');
    // Replaces eight bytes by eight, so the length and the offsets after them stay the same.
    image.replace(0xFFE0, 8, "KR442T01");
    // Starts the image with a zero byte, which is neither blank, a colon nor an S. The image holds
    // no CR or LF either, so to a line-based parser it is one long line.
    image[0] = '\x00';
    image[1] = '\x50';
    image[2] = '\x00';
    image[3] = '\x20';
    return image;
}

// Takes std::string and not char pointers, so the zero bytes in the image survive the joining.
std::string with_prefix(std::string prefix, std::string rest) {
    return prefix + rest;
}

// The first line that is not blank decides, and it must be a whole valid record: a wrong checksum
// or an unknown type makes the file raw. The record placed before a raw image is valid by itself,
// but with no line end after it the line runs on into the image and no longer fits. Garbage on a
// later line does not change the verdict; HexWithGarbageLater stays Intel HEX and is left for the
// parser to refuse.
INSTANTIATE_TEST_SUITE_P(
    Files, Detect,
    testing::Values(
        Detection{"Empty", "", Format::Raw}, Detection{"BlankLinesOnly", "\n \r\n\t\n", Format::Raw},
        Detection{"ByteOrderMarkOnly", "\xEF\xBB\xBF", Format::Raw}, Detection{"RawImage", raw_image(), Format::Raw},
        Detection{"RawImageBeginningWithColon", with_prefix(":", raw_image()), Format::Raw},
        Detection{"RawImageBeginningWithAHexRecordAndNoLineEnd", with_prefix(":020000040800F2", raw_image()),
                  Format::Raw},
        Detection{"ColonLineWithBadChecksum", ":10FFE0004B5234343254303100010203040506070A\n" HEX_END, Format::Raw},
        Detection{"ColonLineOfUnknownType", ":00000006FA\n" HEX_END, Format::Raw},
        Detection{"RawImageBeginningWithS", with_prefix("S3", raw_image()), Format::Raw},
        Detection{"SLineWithBadChecksum", "S3150800FFE04B523434325430310001020304050607FC\nS9030000FC\n", Format::Raw},
        Detection{"HexEndRecordAlone", ":00000001FF", Format::IntelHex},
        Detection{"HexAfterBomAndBlankLines", "\xEF\xBB\xBF\r\n\r\n   " HEX_MINIMAL, Format::IntelHex},
        Detection{"HexWithGarbageLater", HEX_BASE_0800 "garbage\n", Format::IntelHex},
        Detection{"SRecordHeaderFirst", "S005000066771D\n" S_ID, Format::SRecord},
        Detection{"SRecordDataFirst", S_ID "S9030000FC\n", Format::SRecord}),
    [](const testing::TestParamInfo<Detection>& info) { return info.param.name; });

// --- The rest of the interface ---------------------------------------------

TEST(ForcedFormat, ARawImageReadAsHexFailsOnItsFirstLine) {
    const std::string image = raw_image();
    const auto result = to_raw_image(bytes_of(image), Format::IntelHex);
    ASSERT_TRUE(std::holds_alternative<ParseError>(result));
    EXPECT_EQ(std::get<ParseError>(result).line, 1u);
    EXPECT_NE(std::get<ParseError>(result).message.find("not an Intel HEX record"), std::string::npos);
}

TEST(ForcedFormat, AHexFileReadAsRawIsPassedThrough) {
    const std::string text = HEX_MINIMAL;
    // Left to detection, this text would be converted into a 0x10004 byte image; as forced raw,
    // its characters come back unchanged.
    const auto result = to_raw_image(bytes_of(text), Format::Raw);
    ASSERT_TRUE(std::holds_alternative<RawImage>(result));
    EXPECT_EQ(std::get<RawImage>(result).bytes, Bytes(text.begin(), text.end()));
}

TEST(SizeLimit, ACallersLimitRefusesOneByteMore) {
    const std::string text = HEX_MINIMAL;  // 0x10004 bytes of raw image
    // 0x10003 is 65539, one less than the image needs. AtACallersLimit covers the other side,
    // where 0x10004 is accepted.
    const auto result = to_raw_image(bytes_of(text), 0x10003);
    ASSERT_TRUE(std::holds_alternative<ParseError>(result));
    EXPECT_EQ(std::get<ParseError>(result).line, 4u);
    EXPECT_NE(std::get<ParseError>(result).message.find("more than the limit of 65539"), std::string::npos)
        << std::get<ParseError>(result).message;
}

TEST(FormatNames, SayWhatTheFileWas) {
    // These names also appear in failed format checks, through the PrintTo near the top.
    EXPECT_EQ(format_name(Format::Raw), "raw binary");
    EXPECT_EQ(format_name(Format::IntelHex), "Intel HEX");
    EXPECT_EQ(format_name(Format::SRecord), "Motorola S-record");
}

TEST(Describe, PutsTheLineFirstUnlessTheFaultIsTheWholeFiles) {
    EXPECT_EQ(describe(ParseError{12, "bad checksum"}), "line 12: bad checksum");
    EXPECT_EQ(describe(ParseError{0, "no ID block"}), "no ID block");
}

}  // namespace
}  // namespace formats
}  // namespace krm

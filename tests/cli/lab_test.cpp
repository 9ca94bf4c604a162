// What a lab asks of a board besides an update, and the update's own
// safeguards, through the whole program against the simulated device: read
// leaves what it should; a backup writes only what it must; a broken HEX
// file is refused before the port is touched; HEX and S-record
// files give the raw image's flash; a protocol trace never holds the unlock
// key. Info, verify, a backup that fails, --skip-if-same, --skip-blank,
// --expect-sha256 and the finish status a record shows run in-process
// (lab_run_test.cpp).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "json_output.h"
#include "sha256.h"
#include "text_images.h"
#include "updater_fixture.h"

namespace krm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kIdOffset = devsim::kIdOffset;
constexpr std::size_t kIdSize = devsim::kIdSize;

// The board as it was before: another image, finished, in update mode (so
// that no test waits for the 5 s mode switch).
const Bytes kOldImage = make_image(kImageSize, "KR442OLD", 3);

// `flash` becomes the device's preset content and may be shorter than the flash; the Read test
// expects 0xFF in the rest. The 1 passed to device_options starts the board in update mode, which
// mode() also reports as 1; after a reboot it reports 0.
devsim::Options holding(const Bytes& flash, std::vector<Fault> faults = {}) {
    devsim::Options o = device_options(1, std::move(faults));
    o.preset = flash;
    return o;
}

// Gives this file's unparameterised tests a suite name of their own. The `dir`, `image` and
// `image_path` they use come from UpdaterProgram; the parameterised suites below don't derive from
// it and so make their own.
class Lab : public UpdaterProgram {};

// ---------------------------------------------------------------------------
// read

struct ReadCase {
    // GoogleTest appends this to the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores. The same holds for `name` in the other case structs.
    const char* name;
    std::vector<std::string> args;  // "{small}" stands for an image of 12 KiB of application
    // Bytes of application the file must hold, counted from kApp: an image of kApp + 12 * 1024
    // bytes given to --like stands for 12 * 1024 here.
    std::size_t length;
    // False only with --no-reboot, where the board must stay in update mode and see no reboot
    // request.
    bool restarted;
};

// GoogleTest finds PrintTo through the type's namespace, so it has to stay in the same one as the
// struct. Without it, a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class Read : public testing::TestWithParam<ReadCase> {};

TEST_P(Read, WritesTheBoardsFlashInTheLayoutOfAnImage) {
    const ReadCase& c = GetParam();
    TempDir dir;
    // Its ID and content differ from the board's, so the checks on the output fail if read takes
    // anything but the length from the --like file.
    const std::string small = dir.write("small.bin", make_image(kApp + 12 * 1024, "KR442SML", 5));
    const std::string out = (dir.path() / "board.bin").string();
    const Bytes board = make_image(kImageSize);
    devsim::Device device(holding(board));
    std::vector<std::string> args{"read", "--port", device.slave_path(), "--out", out};
    for (const auto& a : c.args) args.push_back(a == "{small}" ? small : a);
    const ChildResult r = run_updater(args);
    // ASSERT and not EXPECT: after a failed run the file may not exist, and the checks below would
    // only bury the real error.
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(file_bytes(out), image_layout(board, c.length));
    EXPECT_TRUE(contains(r.out, "(ID \"KR442T01\") into " + out)) << r.out;
    // Counts the reboot requests the device received, so a second reboot fails the test as surely
    // as a missing one. The mode checked next shows that the reboot took effect.
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kReboot), c.restarted ? 1u : 0u);
    EXPECT_EQ(device.mode(), c.restarted ? 0 : 1);
    // The expected flash is built in place: blank at 0xFF over its full size, then the preset
    // image from the start. The image must not be larger than kDefaultFlashSize, or the copy would
    // run past the buffer.
    EXPECT_EQ(device.flash(), [&] {
        Bytes flash(devsim::kDefaultFlashSize, 0xFF);
        std::copy(board.begin(), board.end(), flash.begin());
        return flash;
    }()) << "reading changed the flash";
}

// Without a terminal, one line each time the read passes another 10 %, as
// the update's bars do.
TEST_F(Lab, ReadShowsItsProgressEveryTenPercent) {
    devsim::Device device(holding(image));
    const std::string out = (dir.path() / "board.bin").string();
    // 20K is 20 pieces of 1024 bytes, the request size that the error in the next test shows. Each
    // piece is 5 %, so every second one lands exactly on a multiple of ten.
    const ChildResult r = run_updater({"read", "--port", device.slave_path(), "--out", out, "--length", "20K"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const std::string prefix = "[" + device.slave_path() + "] read ";
    std::vector<int> percents;
    for (const auto& line : lines_of(r.out)) {
        if (!starts_with(line, prefix)) continue;
        // Steps back over the last 5 characters of the prefix, "read ", so that the parser gets
        // the line from the word "read" on, without the port. A change to the end of the prefix
        // needs a change to the 5.
        const auto p = parse_progress_line(line.substr(prefix.size() - 5));
        if (p) percents.push_back(p->percent);
    }
    // Comparing the whole list catches a step that is missing, repeated or out of order, and a
    // read that ends without showing 100.
    EXPECT_EQ(percents, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100})) << r.out;
}

// A length far beyond the board's flash is read piece by piece into the
// file, not allocated up front: the read fails where the flash ends, and no
// file appears.
TEST(ReadPastTheFlash, FailsAtTheFlashsEndWithoutHoldingTheLength) {
    TempDir dir;
    devsim::Options o = device_options(1);
    // The flash ends 16 KiB into the application and the preset fills it to the last byte, so the
    // first 16 reads of 1024 bytes succeed and the 17th finds nothing.
    o.flash_size = kApp + 16 * 1024;
    o.preset = make_image(kApp + 16 * 1024);
    devsim::Device device(o);
    const std::string out = (dir.path() / "board.bin").string();
    const ChildResult r = run_updater({"read", "--port", device.slave_path(), "--out", out, "--length", "2000M"});
    EXPECT_EQ(r.exit_code, 16) << describe(r);
    // 16 KiB is 0x4000, so an application that begins at 0x08010000 ends at 0x08014000, the
    // address of the first read beyond the flash.
    EXPECT_TRUE(contains(r.err, "reading 1024 bytes at 0x08014000: the answer carried only 0 bytes")) << describe(r);
    // The limit is in KiB, so this is 512 MiB: ample for the program itself, yet far below the
    // 2000 MiB that a buffer of the requested length would take once filled.
    EXPECT_LT(r.peak_resident_kib, 512 * 1024) << "2000 MiB were held for a read that fails after 16 KiB";
    // Holds only because this test puts nothing else into `dir`. An input file written there would
    // make the check fail.
    EXPECT_TRUE(fs::is_empty(dir.path())) << "a file, or a temporary one, was left";
    EXPECT_EQ(device.mode(), 1) << "a failed read leaves the board in update mode";
}

// What read is not told, or told twice, is refused before the port is
// opened.
struct ReadUsageCase {
    const char* name;
    std::vector<std::string> args;  // "{image}" stands for an image, "{other}" for a file that is none
    // Part of the message expected on stderr. It names the argument at fault, so that a refusal
    // for some other reason doesn't pass.
    const char* said;
};

void PrintTo(const ReadUsageCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadUsage : public testing::TestWithParam<ReadUsageCase> {};

TEST_P(ReadUsage, IsRefusedBeforeThePortIsTouched) {
    const ReadUsageCase& c = GetParam();
    TempDir dir;
    const std::string image_path = dir.write("firmware.bin", make_image(kImageSize));
    const std::string other = dir.write("notes.txt", text_bytes("not an image\n"));
    devsim::Device device(holding(kOldImage));
    // Port and output are valid in each case, which leaves the case's own arguments as the only
    // reason for a refusal.
    std::vector<std::string> args{"read", "--port", device.slave_path(), "--out", (dir.path() / "b.bin").string()};
    for (const auto& a : c.args) args.push_back(a == "{image}" ? image_path : a == "{other}" ? other : a);
    const ChildResult r = run_updater(args);
    // Exit code 2 stands for wrong usage here, even when the fault lies in the file given to
    // --like; an unusable input of update, verify or convert ends in 3.
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, c.said)) << describe(r);
    // Counted by the device itself: no request may have reached it by the time the program has
    // ended.
    EXPECT_EQ(device.request_count(), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "b.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ReadUsage,
    testing::Values(ReadUsageCase{"NeitherLengthNorLike", {}, "--length N or --like IMAGE"},
                    ReadUsageCase{"BothLengthAndLike", {"--length", "8K", "--like", "{image}"}, "--like"},
                    ReadUsageCase{"LengthZero", {"--length", "0"}, "more than 0"},
                    ReadUsageCase{"LengthWithAnUnknownUnit", {"--length", "8X"}, "\"8X\" is not a length"},
                    ReadUsageCase{"LikeAFileThatIsNoImage", {"--like", "{other}"}, "--like "}),
    [](const testing::TestParamInfo<ReadUsageCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Lengths, Read,
                         testing::Values(ReadCase{"Length8K", {"--length", "8K"}, 8 * 1024, true},
                                         ReadCase{"LikeAnImage", {"--like", "{small}"}, 12 * 1024, true},
                                         ReadCase{"NoReboot", {"--length", "8K", "--no-reboot"}, 8 * 1024, false}),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// --backup

TEST_F(Lab, BackupHoldsTheBoardsPreviousContent) {
    devsim::Device device(holding(kOldImage));
    const std::string backup = (dir.path() / "before.bin").string();
    const ChildResult r = run_updater({"--port", device.slave_path(), "--backup", backup, image_path});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // The backup covers as much application as the new image will overwrite, image.size() - kApp
    // bytes, and must hold the old content. A backup taken after the erase or the write would
    // differ here.
    EXPECT_EQ(file_bytes(backup), image_layout(kOldImage, image.size() - kApp));
    // The backup must not replace the update: the same run has to leave the new image in the
    // flash.
    expect_flash_holds(device, image);
    EXPECT_TRUE(contains(r.err, "backup of the board (ID \"KR442OLD\"")) << describe(r);
}

// ---------------------------------------------------------------------------
// Intel HEX and S-record files

struct TextFormatCase {
    const char* name;
    // Turns an image into the text of a file in this format. The tests call it again whenever they
    // need a variant of the file to damage or extend.
    std::function<std::string(const Bytes&)> write;
    const char* format_name;
    // Lines that put two bytes at 0x08000100, in the loader area, and the
    // line of those bytes when they begin the file.
    const char* loader_data;
    std::size_t loader_data_line;
};

void PrintTo(const TextFormatCase& c, std::ostream* os) {
    *os << c.name;
}

class TextFormats : public testing::TestWithParam<TextFormatCase> {
protected:
    // The order of these members matters: they are initialised as declared, and `path` uses both
    // `dir` and `image`. GetParam() may be called here because GoogleTest sets the parameter
    // before it creates the fixture.
    TempDir dir;
    Bytes image = make_image(kImageSize, "KR442TXT", 13);
    std::string path = dir.write("firmware.txt", text_bytes(GetParam().write(image)));
};

TEST_P(TextFormats, UpdateLeavesTheFlashOfTheRawImage) {
    // The board starts with a different image, so the flash can only match afterwards if the
    // content of the text file was really written.
    devsim::Device device(holding(kOldImage));
    const ChildResult r = run_updater({"--port", device.slave_path(), path});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    expect_flash_holds(device, image);
    EXPECT_TRUE(device.finished());
}

TEST_P(TextFormats, ConvertWritesTheRawImage) {
    const std::string out = (dir.path() / "firmware.bin").string();
    const ChildResult r = run_updater({"convert", path, out});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // The file and the printed SHA-256 are held against the same bytes, so the hash must describe
    // the output and not the text file that was read.
    const Bytes raw = raw_layout(image);
    EXPECT_EQ(file_bytes(out), raw);
    EXPECT_TRUE(contains(r.out, std::string("(") + GetParam().format_name + ") -> " + out)) << r.out;
    EXPECT_TRUE(contains(r.out, "SHA-256 " + sha256_hex(raw))) << r.out;
}

TEST_P(TextFormats, ABadChecksumIsRefusedWithItsLineBeforeThePortIsTouched) {
    const std::string bad = dir.write("bad.txt", text_bytes(with_bad_checksum(GetParam().write(image), 5)));
    devsim::Device device(holding(kOldImage));
    const ChildResult r = run_updater({"--port", device.slave_path(), bad});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_TRUE(contains(r.err, "line 5: ")) << describe(r);
    EXPECT_TRUE(contains(r.err, "checksum")) << describe(r);
    EXPECT_EQ(device.request_count(), 0u);

    const std::string out = (dir.path() / "bad.bin").string();
    const ChildResult converted = run_updater({"convert", bad, out});
    EXPECT_EQ(converted.exit_code, 3) << describe(converted);
    EXPECT_TRUE(contains(converted.err, "line 5: ")) << describe(converted);
    EXPECT_FALSE(fs::exists(out));
}

// The loader area is never written: a file with data there would be
// flashed without it and then verify as equal.
TEST_P(TextFormats, DataInTheLoaderAreaIsRefusedWithItsLineBeforeThePortIsTouched) {
    // The stray records go in front of a complete, valid file, so nothing else in it can cause the
    // refusal. loader_data ends in a newline, which keeps the file's own first record on a line of
    // its own.
    const std::string stray =
        dir.write("stray.txt", text_bytes(std::string(GetParam().loader_data) + GetParam().write(image)));
    const std::string said =
        "line " + std::to_string(GetParam().loader_data_line) + ": data at 0x08000100 lies in the loader area";
    // The board already holds the very image in the file. If the stray bytes were silently
    // dropped, verify would find everything equal and exit with 0.
    devsim::Device device(holding(image));
    // The loop variable is a std::string because the list holds plain literals. "update" is
    // spelled out here, while other tests leave the subcommand away.
    for (const std::string subcommand : {"update", "verify"}) {
        SCOPED_TRACE(subcommand);
        const ChildResult r = run_updater({subcommand, "--port", device.slave_path(), stray});
        EXPECT_EQ(r.exit_code, 3) << describe(r);
        EXPECT_TRUE(contains(r.err, said)) << describe(r);
    }
    // Checked after the loop, so it covers both the update and the verify run.
    EXPECT_EQ(device.request_count(), 0u);

    // convert talks to no board, but its output could be flashed later without any trace of the
    // dropped bytes, so it has to refuse the file as well.
    const std::string out = (dir.path() / "stray.bin").string();
    const ChildResult converted = run_updater({"convert", stray, out});
    EXPECT_EQ(converted.exit_code, 3) << describe(converted);
    EXPECT_TRUE(contains(converted.err, said)) << describe(converted);
    EXPECT_FALSE(fs::exists(out));
}

// The checksums must be right, or the files would be refused for that instead. The HEX data record
// sums to 02+01+00+00+12+34 = 0x49, whose two's complement is B7. The S-record sums to
// 07+08+00+01+00+12+34 = 0x56, whose ones' complement is A9; its 07 counts four address bytes, two
// data bytes and the checksum.
INSTANTIATE_TEST_SUITE_P(
    Files, TextFormats,
    testing::Values(TextFormatCase{"IntelHex", intel_hex, "Intel HEX", ":020000040800F2\n:020100001234B7\n", 2},
                    TextFormatCase{"SRecord", s_records, "Motorola S-record", "S307080001001234A9\n", 1}),
    [](const testing::TestParamInfo<TextFormatCase>& info) { return std::string(info.param.name); });

// A raw input is read as the updater's loader reads it, within its limit:
// what cannot be an image is refused and no output appears.
struct RawConvertCase {
    const char* name;
    std::string input;  // "{empty}" and "{missing}" stand for the test's own files
    const char* said;
};

void PrintTo(const RawConvertCase& c, std::ostream* os) {
    *os << c.name;
}

class RawConvert : public testing::TestWithParam<RawConvertCase> {};

TEST_P(RawConvert, RefusesWhatTheLoaderRefuses) {
    const RawConvertCase& c = GetParam();
    TempDir dir;
    // Written for each case, though only "Empty" uses it. The path for "{missing}" is built below
    // without creating the file.
    const std::string empty = dir.write("empty.bin", {});
    std::string input = c.input == "{empty}" ? empty : c.input;
    if (c.input == "{missing}") input = (dir.path() / "missing.bin").string();
    const std::string out = (dir.path() / "out.bin").string();
    const ChildResult r = run_updater({"convert", input, out});
    // The same exit code as for a text file that cannot be parsed: to the caller, each is an
    // unusable input.
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_TRUE(contains(r.err, "convert failed: ")) << describe(r);
    EXPECT_TRUE(contains(r.err, c.said)) << describe(r);
    EXPECT_FALSE(fs::exists(out));
}

// /dev/zero never reaches an end of file, so this case finishes only if the reader stops at its
// own limit instead of reading until the input runs out.
INSTANTIATE_TEST_SUITE_P(Inputs, RawConvert,
                         testing::Values(RawConvertCase{"Endless", "/dev/zero", "/dev/zero holds 4 GiB or more"},
                                         RawConvertCase{"Empty", "{empty}", "is empty"},
                                         RawConvertCase{"Missing", "{missing}", "cannot open "}),
                         [](const testing::TestParamInfo<RawConvertCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Lab, ConvertOfARawImageCopiesIt) {
    const std::string out = (dir.path() / "copy.bin").string();
    const ChildResult r = run_updater({"convert", image_path, out});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // Compared with the image as it is, so a raw input must come through byte for byte, at its
    // full size.
    EXPECT_EQ(file_bytes(out), image);
    EXPECT_TRUE(contains(r.out, "(raw binary) -> " + out + " (" + std::to_string(image.size()) + " bytes, SHA-256 " +
                                    sha256_hex(image) + ")"))
        << r.out;
}

// ---------------------------------------------------------------------------
// --trace

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, and char may be signed. The cast to
    // unsigned char is therefore needed for bytes from 0x80 on.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// A secret's forms that a trace could hold: the bytes themselves, their
// hex with and without spaces in either case, their escaped wire form, and
// C-style \xNN.
std::vector<std::string> forms_of(const std::vector<std::uint8_t>& secret) {
    // Built from iterators, so a zero byte within the secret doesn't cut the string short.
    std::string raw(secret.begin(), secret.end());
    std::string spaced, packed, wire, backslashed;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        spaced += (i > 0 ? " " : "") + hex_byte(secret[i], false);
        packed += hex_byte(secret[i], false);
        backslashed += "\\x" + hex_byte(secret[i], false);
        // The frame codec sends 0xF0..0xF3 as 0xF0 and the difference.
        const bool escaped = secret[i] >= 0xF0 && secret[i] <= 0xF3;
        // An escaped byte becomes two on the wire: 0xF2 is sent as f0 and 0xF2 - 0xF0 = 02. A
        // trace that logs frames as sent would show the secret in this form, which the plain hex
        // forms would miss.
        wire += (i > 0 ? " " : "") + (escaped ? "f0 " + hex_byte(secret[i] - 0xF0u, false) : hex_byte(secret[i], false));
    }
    return {raw, spaced, upper(spaced), packed, upper(packed), wire, upper(wire), backslashed};
}

// What read_trace gathers: the lines that begin with "#" kept as text, and the number of frame
// lines in each direction.
struct TraceLines {
    std::vector<std::string> header;
    std::size_t sent = 0, received = 0;
};

// Uses EXPECT only: GoogleTest's ASSERT macros return without a value and so don't compile in a
// function that returns one.
TraceLines read_trace(const std::string& text) {
    TraceLines t;
    for (const auto& line : lines_of(text)) {
        if (starts_with(line, "#")) {
            t.header.push_back(line);
            continue;
        }
        // The first two words of a frame line are the time and the arrow: "->" for a frame sent to
        // the board, "<-" for one received from it. What follows is left to the caller.
        std::istringstream words(line);
        std::string seconds, direction;
        words >> seconds >> direction;
        EXPECT_TRUE(!seconds.empty() && std::isdigit(static_cast<unsigned char>(seconds[0]))) << line;
        EXPECT_TRUE(direction == "->" || direction == "<-") << line;
        (direction == "->" ? t.sent : t.received) += 1;
    }
    return t;
}

const std::vector<std::string> kUpdateCommands{"GetMode",     "Unlock",       "EraseFlash", "WriteMemory",
                                               "ReadMemory", "FinishUpdate", "Reboot"};

// Call this after the program has ended and while the device still exists, because the trace is
// compared with the device's own counters. A failing ASSERT leaves only this function; the calling
// test goes on.
void expect_trace_of(const std::string& path, const devsim::Device& device,
                     const std::vector<std::string>& commands = kUpdateCommands) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(path));
    const std::string text = file_text(path);
    const TraceLines t = read_trace(text);
    // Must stop here if there is no header, since front() on an empty vector is undefined.
    ASSERT_FALSE(t.header.empty());
    EXPECT_TRUE(contains(t.header.front(), "port " + device.slave_path())) << t.header.front();
    // The device counts independently of the program, so a frame missing from the trace or logged
    // twice shows up as a difference in one of these two totals.
    EXPECT_EQ(t.sent, device.request_count());
    EXPECT_EQ(t.received, device.counters().answers_written);
    // Checks only that each command occurs somewhere in the trace, not how often or in which
    // order. The leading "| " ties the match to the column where the name begins.
    for (const std::string& command : commands) EXPECT_TRUE(contains(text, "| " + command)) << command;
    const auto key = devsim::default_unlock_key();
    for (const std::string& form : forms_of({key.begin(), key.end()}))
        EXPECT_FALSE(contains(text, form)) << "the unlock key appears as \"" << form << "\"";
    // The finish pattern is held to the same rule as the key. It is searched for in each trace,
    // also for subcommands whose list has no FinishUpdate.
    const auto pattern = devsim::default_finish_pattern();
    for (const std::string& form : forms_of({pattern.begin(), pattern.end()}))
        EXPECT_FALSE(contains(text, form)) << "the finish pattern appears as \"" << form << "\"";
}

// Every subcommand that talks to a board traces it; those that unlock it
// must hide the key as the update does.
struct TraceCase {
    const char* name;
    std::vector<std::string> args;  // "{port}", "{trace}", "{image}" and "{out}" stand for the test's own
    // Command names that must appear in the trace. Others may appear too without failing the case.
    std::vector<std::string> commands;
};

void PrintTo(const TraceCase& c, std::ostream* os) {
    *os << c.name;
}

class Trace : public testing::TestWithParam<TraceCase> {};

TEST_P(Trace, HasALinePerFrameAndNoSecret) {
    const TraceCase& c = GetParam();
    TempDir dir;
    const Bytes image = make_image(kImageSize);
    const std::string image_path = dir.write("firmware.bin", image);
    const std::string trace = (dir.path() / "board.trace").string();
    // The board holds the image already, so that verify finds it equal.
    devsim::Device device(holding(image));
    std::vector<std::string> args;
    for (const auto& a : c.args) {
        // Placeholders are replaced only where they make up the whole argument; anything else is
        // passed on unchanged.
        args.push_back(a == "{port}"    ? device.slave_path()
                       : a == "{trace}" ? trace
                       : a == "{image}" ? image_path
                       : a == "{out}"   ? (dir.path() / "board.bin").string()
                                        : a);
    }
    const ChildResult r = run_updater(args);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    expect_trace_of(trace, device, c.commands);
}

// The update cases expect EraseFlash and WriteMemory although the board holds the same image
// already: without an option such as --skip-if-same, the update is carried out in full.
INSTANTIATE_TEST_SUITE_P(
    Subcommands, Trace,
    testing::Values(TraceCase{"Update", {"--port", "{port}", "--trace", "{trace}", "{image}"}, kUpdateCommands},
                    TraceCase{"UpdateWithBackup",
                              {"--port", "{port}", "--backup", "{out}", "--trace", "{trace}", "{image}"},
                              kUpdateCommands},
                    TraceCase{"Verify",
                              {"verify", "--port", "{port}", "--trace", "{trace}", "{image}"},
                              {"GetMode", "Unlock", "ReadMemory", "GetFinishStatus", "Reboot"}},
                    TraceCase{"Read",
                              {"read", "--port", "{port}", "--length", "4K", "--out", "{out}", "--trace", "{trace}"},
                              {"GetMode", "Unlock", "ReadMemory", "Reboot"}},
                    TraceCase{"InfoWithId",
                              {"info", "--id", "--port", "{port}", "--trace", "{trace}"},
                              {"GetMode", "GetInfoRecord", "GetInfoText", "GetFinishStatus", "Unlock", "ReadMemory",
                               "Reboot"}}),
    [](const testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

// A trace that cannot be written is an error as any other file's: one that
// cannot be created stops the run before the board is touched, one whose
// writes fail turns a success into exit 17.
struct TraceFileCase {
    const char* name;
    std::vector<std::string> args;  // as in TraceCase; the trace is the case's own
    const char* trace;              // "{dir}" stands for the test's directory
    // False where the trace cannot even be created, true where it opens and only the writes fail.
    bool board_touched;
    const char* said;
};

void PrintTo(const TraceFileCase& c, std::ostream* os) {
    *os << c.name;
}

class TraceFile : public testing::TestWithParam<TraceFileCase> {};

TEST_P(TraceFile, ThatCannotBeWrittenEndsInExit17) {
    const TraceFileCase& c = GetParam();
    TempDir dir;
    const std::string image_path = dir.write("firmware.bin", make_image(kImageSize));
    std::string trace = c.trace;
    // 5 is the length of "{dir}", so the rest keeps its leading slash: "{dir}/missing/board.trace"
    // becomes the test's directory followed by "/missing/board.trace". A path such as /dev/full is
    // used as it stands.
    if (starts_with(trace, "{dir}")) trace = dir.path().string() + trace.substr(5);
    devsim::Device first(holding(kOldImage));
    // Takes part only in the case that names "{port2}"; in the others no request can reach it.
    devsim::Device second(holding(kOldImage));
    std::vector<std::string> args;
    for (const auto& a : c.args) {
        args.push_back(a == "{port}"     ? first.slave_path()
                       : a == "{port2}"  ? second.slave_path()
                       : a == "{trace}"  ? trace
                       : a == "{image}"  ? image_path
                                         : a);
    }
    const ChildResult r = run_updater(args);
    EXPECT_EQ(r.exit_code, 17) << describe(r);
    EXPECT_TRUE(contains(r.err, c.said)) << describe(r);
    // With two boards, both counts must be 0: neither may be started while a trace cannot be
    // created.
    if (c.board_touched) {
        EXPECT_GT(first.request_count(), 0u);
    } else {
        EXPECT_EQ(first.request_count(), 0u);
        EXPECT_EQ(second.request_count(), 0u);
    }
}

// Linux lets /dev/full be opened but fails each write to it with "No space left on device". That
// gives a full disk without filling one, and an error that comes only after the trace was opened.
INSTANTIATE_TEST_SUITE_P(
    Files, TraceFile,
    testing::Values(
        TraceFileCase{"UpdateInAMissingDirectory",
                      {"--port", "{port}", "--trace", "{trace}", "{image}"},
                      "{dir}/missing/board.trace",
                      false,
                      "cannot create "},
        TraceFileCase{"UpdateOnAFullDisk",
                      {"--port", "{port}", "--trace", "{trace}", "{image}"},
                      "/dev/full",
                      true,
                      "No space left on device"},
        TraceFileCase{"InfoInAMissingDirectory",
                      {"info", "--port", "{port}", "--trace", "{trace}"},
                      "{dir}/missing/board.trace",
                      false,
                      "cannot create "},
        TraceFileCase{"InfoOnAFullDisk",
                      {"info", "--port", "{port}", "--trace", "{trace}"},
                      "/dev/full",
                      true,
                      "No space left on device"},
        TraceFileCase{"TwoBoardsInAMissingDirectory",
                      {"--port", "{port}", "--port", "{port2}", "--trace", "{trace}", "{image}"},
                      "{dir}/missing/board.trace",
                      false,
                      "cannot create "}),
    [](const testing::TestParamInfo<TraceFileCase>& info) { return std::string(info.param.name); });

// The board's number goes before the extension and follows the order of the --port options:
// line.trace becomes line-1.trace for the first and line-2.trace for the second.
TEST_F(Lab, TraceOfSeveralBoardsHasAFileForEach) {
    devsim::Device first(holding(kOldImage));
    devsim::Device second(holding(kOldImage));
    const ChildResult r = run_updater({"--port", first.slave_path(), "--port", second.slave_path(), "--trace",
                                       (dir.path() / "line.trace").string(), image_path});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // Each trace is checked against its own device: the port in the header and the frame counts
    // must fit that board, so frames written to the other's file would be noticed.
    expect_trace_of((dir.path() / "line-1.trace").string(), first);
    expect_trace_of((dir.path() / "line-2.trace").string(), second);
    EXPECT_FALSE(fs::exists(dir.path() / "line.trace"));
}

}  // namespace
}  // namespace krm::test

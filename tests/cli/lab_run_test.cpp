// What a lab asks of a board besides an update, and the update's own
// safeguards, in this process on an in-memory line: info and verify change
// nothing they should not, and show a board's texts escaped; a backup that
// fails erases nothing; --skip-if-same leaves alone only a board that holds
// the image; --skip-blank writes no blank block; --expect-sha256 refuses
// another image before the port is touched; a record shows the finish
// status the finish read. Reads into files, conversions, text formats and
// traces as the program handles them stay in lab_test.cpp.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json_output.h"
#include "sha256.h"
#include "text_images.h"
#include "update_bench.h"

namespace krm::test {
namespace {

namespace cmd = dev::cmd;
namespace fs = std::filesystem;
using dev::FaultKind;

// Twenty blocks keep the image small and are still enough to place a change or a fault in the
// middle of the application. The counts in the expected texts, such as "1 of 20 blocks differ",
// depend on this number.
constexpr std::size_t kLabBlocks = 20;
constexpr std::size_t kBlock = 1024;
// The flash below kApp plus the application blocks: 0x10000 + 20 * 0x400 = 0x15000 bytes, so the
// last byte lies at 0x08014FFF. The addresses spelled out in the case tables follow from this size
// and must change with it.
constexpr std::size_t kLabImageSize = kApp + kLabBlocks * kBlock;
// The ID block lies below kApp, at 0x0800FFE0, so it belongs to none of the application blocks.
// That is why full updates are counted as kLabBlocks + 1 writes and a changed ID block as 0
// differing blocks.
constexpr std::size_t kIdOffset = dev::kIdOffset;

// The board as it was before: another image, finished, in update mode (so
// that no test waits for the mode switch).
const Bytes kOldImage = make_image(kLabImageSize, "KR442OLD", 3);

// Builds on update_mode(), so the board starts in mode 1, and replaces only the flash contents.
// The faults are taken by value and moved on, so a table row can pass its list without giving it
// up.
dev::Options holding(const Bytes& flash, std::vector<dev::Fault> faults = {}) {
    dev::Options o = update_mode(std::move(faults));
    o.preset = flash;
    return o;
}

// Works on its own copy, so the caller's image stays as the reference. XOR with a non-zero value
// changes a byte whatever it was; an offset listed twice would change it back. Offsets must lie
// inside the image, as nothing checks them here. An empty list gives an equal copy.
Bytes with_bytes_changed(Bytes image, const std::vector<std::size_t>& offsets) {
    for (const std::size_t at : offsets) image[at] ^= 0x5A;
    return image;
}

// The one line of the output that begins with `label`, or "" when none.
std::string line_of(const std::string& out, const std::string& label) {
    // The first match wins, which the hostile-text test relies on: a forged line printed earlier
    // would be returned in place of the real one. Callers end the label with a space, so that it
    // matches a whole label and not the beginning of a longer word.
    for (const auto& line : lines_of(out))
        if (starts_with(line, label)) return line;
    return {};
}

// Restart, erase, write and finish requests are all in the control group, so a count of 0 rules
// them out together. ReadMemory is in the query group and has to be counted separately.
std::size_t control_requests(const dev::Device& device) {
    std::size_t n = 0;
    for (const dev::Request& r : device.requests()) n += r.valid && r.group == cmd::kControl;
    return n;
}

// The case tables hold plain numbers, the codes a calling script sees, so the outcome's exit value
// is cast before it is compared.
int exit_code(const RunOutcome& r) {
    return static_cast<int>(r.exit);
}

// The addresses of the device's WriteMemory requests.
std::vector<std::uint32_t> write_addresses(const dev::Device& device) {
    // In the order the device received them, so comparing the result with a list checks the order
    // of the writes as well as their addresses.
    std::vector<std::uint32_t> addresses;
    for (const dev::Request& r : requests_of(device, cmd::kControl, cmd::kWriteMemory)) {
        // A request too short to hold an address is left out rather than read past its end. The
        // list then comes out shorter than expected, and the comparison fails.
        if (r.params.size() < 4) continue;
        // The address comes lowest byte first: 00 00 01 08 gives 0x08010000. The top byte is
        // widened to unsigned before the shift, because a promoted int would have its sign bit
        // reached by a shift of 24.
        addresses.push_back(static_cast<std::uint32_t>(r.params[0] | r.params[1] << 8 | r.params[2] << 16 |
                                                       static_cast<std::uint32_t>(r.params[3]) << 24));
    }
    return addresses;
}

// Silent from the first ReadMemory on. The first read in both a verify and a backup is the 16-byte
// ID block, so the cases using this fault expect the failure at 0x0800FFE0, before any application
// block has been read.
const dev::Fault kReadsUnanswered = fault(FaultKind::Silent, cmd::kQuery, cmd::kReadMemory, 1, 0);

// ---------------------------------------------------------------------------
// info

struct InfoCase {
    // Also becomes part of the test's name, so it must be unique in its table and consist of
    // letters, digits and underscores, as GoogleTest demands. The same holds for the other case
    // tables below.
    const char* name;
    // Both the mode the board starts in and the one it must still be in afterwards.
    std::uint8_t mode;
    bool finished_image;  // the flash holds a finished update, else it is erased
    const char* mode_line;
    const char* finished_line;
};

// GoogleTest finds this by the argument's namespace and uses it in failure messages. Without it, a
// case would be printed as the raw bytes of the struct. The other case types have one for the same
// reason.
void PrintTo(const InfoCase& c, std::ostream* os) {
    *os << c.name;
}

class Info : public testing::TestWithParam<InfoCase> {};

// Runs info without --id, compares the printed lines with the case, then looks at the device's
// side: same mode and no request that could have changed anything.
TEST_P(Info, ShowsWhatTheBoardIsWithoutChangingItsMode) {
    const InfoCase& c = GetParam();
    StationBench s;
    dev::Options o = update_mode();
    // Replaces the mode that update_mode() chose, so that the same test also covers a board that
    // is running its application.
    o.initial_mode = c.mode;
    // Without a preset the flash stays erased, and the board reports finish status 0; with a whole
    // image it reports 1.
    if (c.finished_image) o.preset = make_image(kLabImageSize);
    const dev::Device& device = s.put_on(o);
    cli::StationOptions options = s.options();
    options.operation = cli::Operation::Info;
    const RunOutcome r = s.run(options);
    ASSERT_EQ(exit_code(r), 0) << describe(r);
    EXPECT_EQ(line_of(r.out, "Port "), "Port          " + s.port()) << r.out;
    EXPECT_EQ(line_of(r.out, "Mode "), c.mode_line) << r.out;
    EXPECT_EQ(line_of(r.out, "Info record "), "Info record   KRM4420 | LOADER | 1.0.0 | DEVSIM | SN-0000-0001")
        << r.out;
    // The library hands out the text's first 16 characters.
    EXPECT_EQ(line_of(r.out, "Info text "), "Info text     KRM4420 simulate") << r.out;
    EXPECT_EQ(line_of(r.out, "Finished "), c.finished_line) << r.out;
    EXPECT_EQ(line_of(r.out, "ID block "), "") << "the ID block is read only with --id";
    EXPECT_EQ(device.mode(), c.mode);
    // The mode check above would miss a board that was switched and then switched back. No control
    // request at all leaves no room for that.
    EXPECT_EQ(control_requests(device), 0u) << "info only asks";
    EXPECT_EQ(count_of(device, cmd::kQuery, cmd::kReadMemory), 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, Info,
                         testing::Values(InfoCase{"ApplicationFinished", 0, true, "Mode          0 (application)",
                                                  "Finished      yes (status 1)"},
                                         InfoCase{"UpdateModeErased", 1, false, "Mode          1 (update mode)",
                                                  "Finished      no (status 0)"},
                                         InfoCase{"UpdateModeFinished", 1, true, "Mode          1 (update mode)",
                                                  "Finished      yes (status 1)"}),
                         [](const testing::TestParamInfo<InfoCase>& info) { return std::string(info.param.name); });

// GetMode goes unanswered from the first request on. The run must end with exit code 16, name the
// request on standard error, and print no mode line, since there is no mode to show.
TEST(InfoOfASilentBoard, SaysThatItDidNotAnswerWithTheReadCode) {
    StationBench s;
    s.put_on(update_mode({fault(FaultKind::Silent, cmd::kQuery, cmd::kGetMode, 1, 0)}));
    cli::StationOptions options = s.options();
    options.operation = cli::Operation::Info;
    const RunOutcome r = s.run(options);
    EXPECT_EQ(exit_code(r), 16) << describe(r);
    EXPECT_TRUE(contains(r.err, "did not answer GetMode")) << describe(r);
    EXPECT_EQ(line_of(r.out, "Mode "), "") << r.out;
}

// A device's texts are its own to choose: with control bytes in them they
// could set the terminal's title, write its clipboard, clear the screen or
// forge a line. They are shown escaped, and written to JSON escaped.
struct HostileDeviceCase {
    const char* name;
    bool json;  // the display then goes to standard error, the record to standard output
};

void PrintTo(const HostileDeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileDevice : public testing::TestWithParam<HostileDeviceCase> {};

// Bytes that a terminal acts on: C0 controls but the line end, DEL, and the
// C1 control CSI (0x9B), raw or encoded; the device below sends all of them.
bool has_terminal_controls(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative, thus below
        // 0x20, and the ü in the test's text would count as a control, while 0x9B would never
        // compare equal.
        const auto b = static_cast<unsigned char>(text[i]);
        // Any 0x9B counts, even as the second byte of a printable character such as U+00DB (C3
        // 9B). Text added to the hostile device must avoid such characters, or the test fails
        // although the output is right.
        if ((b < 0x20 && b != '\n') || b == 0x7F || b == 0x9B) return true;
    }
    return false;
}

// One board sends control bytes through its info record, its info text and its ID block. The run
// reads all three, and the test checks the display, both output streams and, with JSON, the parsed
// record.
TEST_P(HostileDevice, TextsAreShownEscaped) {
    StationBench s;
    dev::Options o = update_mode();
    // The fields in turn set a title, clear a line, send CSI raw (9B) and encoded (C2 9B), forge a
    // line, and mix a printable ü with DEL. The ü must come through unescaped, so escaping
    // everything above ASCII would fail too.
    o.info_record = {"\x1b]0;pw\x07", "\r\x1b[2K", "\x9bH\xC2\x9bK", "ok\nFinished yes", "M\xC3\xBCller\x7f"};
    o.info_text = "\x1b]52;c;SGk=\x07";
    // The preset must be filled before the ID is copied into it below; copying into an empty one
    // would write out of bounds.
    o.preset = make_image(kLabImageSize);
    const std::string id = "KR\x1b[2J\x07\x9b";
    std::copy(id.begin(), id.end(), o.preset.begin() + kIdOffset);
    s.put_on(o);
    cli::StationOptions options = s.options();
    options.operation = cli::Operation::Info;
    options.with_id = true;
    options.json = GetParam().json;
    const RunOutcome r = s.run(options);
    ASSERT_EQ(exit_code(r), 0) << describe(r);

    // With JSON, standard output belongs to the record, so the lines meant for the operator are
    // looked for on standard error.
    const std::string& display = GetParam().json ? r.err : r.out;
    // In the raw literals an escape such as \x1b is four visible characters, which is what must be
    // printed. The ü stands in an ordinary literal between them because its two real bytes are
    // expected.
    EXPECT_EQ(line_of(display, "Info record "),
              R"(Info record   \x1b]0;pw\x07 | \x0d\x1b[2K | \x9bH\xc2\x9bK | ok\x0aFinished yes | )"
              "M\xC3\xBCller"
              R"(\x7f)")
        << display;
    EXPECT_EQ(line_of(display, "Info text "), R"(Info text     \x1b]52;c;SGk=\x07)") << display;
    EXPECT_EQ(line_of(display, "ID block "), R"(ID block      KR\x1b[2J\x07\x9b)") << display;
    // Had the line end in "ok\nFinished yes" been printed as it came, line_of() would find
    // "Finished yes" first and this comparison would fail.
    EXPECT_EQ(line_of(display, "Finished "), "Finished      yes (status 1)") << "no line forged before it";
    EXPECT_FALSE(has_terminal_controls(r.out)) << r.out;
    EXPECT_FALSE(has_terminal_controls(r.err)) << r.err;
    if (!GetParam().json) return;

    // JSON keeps the texts as they came, but for bytes that are no UTF-8.
    const auto records = of_type(json_lines(r.json), "result");
    ASSERT_EQ(records.size(), 1u) << r.json;
    const json& d = records[0].at("device");
    // The parser has already undone the JSON escapes, so these compare the bytes the device sent,
    // not their escaped spelling in the output.
    EXPECT_EQ(d.at("info_record")[0], "\x1b]0;pw\x07");
    EXPECT_EQ(d.at("info_record")[1], "\r\x1b[2K");
    // The lone 9B is not valid UTF-8 and becomes U+FFFD (EF BF BD). C2 9B is a valid encoding of
    // the same control and is kept. The last byte of the board ID below is replaced for the same
    // reason.
    EXPECT_EQ(d.at("info_record")[2], "\xEF\xBF\xBDH\xC2\x9bK");
    EXPECT_EQ(d.at("info_record")[3], "ok\nFinished yes");
    EXPECT_EQ(d.at("info_text"), "\x1b]52;c;SGk=\x07");
    EXPECT_EQ(records[0].at("board_id"), "KR\x1b[2J\x07\xEF\xBF\xBD");
}

INSTANTIATE_TEST_SUITE_P(Outputs, HostileDevice,
                         testing::Values(HostileDeviceCase{"Text", false}, HostileDeviceCase{"Json", true}),
                         [](const testing::TestParamInfo<HostileDeviceCase>& info) {
                             return std::string(info.param.name);
                         });

struct InfoIdCase {
    const char* name;
    // No value leaves the preset empty, which is different from a block of zero bytes: that flash
    // has been written.
    std::optional<std::string> id;  // the ID block of the finished image the board holds; none: erased flash
    const char* id_line;
    const char* board_id;
    std::uint8_t mode_after;  // a restart starts the application only from a finished update
};

void PrintTo(const InfoIdCase& c, std::ostream* os) {
    *os << c.name;
}

class InfoWithId : public testing::TestWithParam<InfoIdCase> {};

// Reading the ID block costs the board one restart, unlike plain info. The test checks the shown
// ID, the record, that single restart and the mode it leads to, and that nothing was erased or
// written.
TEST_P(InfoWithId, ReadsTheIdBlockTheBoardHoldsAndRestartsIt) {
    const InfoIdCase& c = GetParam();
    StationBench s;
    dev::Options o = update_mode();
    if (c.id) o.preset = make_image(kLabImageSize, *c.id);
    const dev::Device& device = s.put_on(o);
    cli::StationOptions options = s.options();
    options.operation = cli::Operation::Info;
    options.with_id = true;
    options.json = true;
    const RunOutcome r = s.run(options);
    ASSERT_EQ(exit_code(r), 0) << describe(r);
    // With JSON on standard output, the display is on standard error.
    EXPECT_EQ(line_of(r.err, "ID block "), c.id_line) << r.err;
    const auto records = of_type(json_lines(r.json), "result");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("operation"), "info");
    EXPECT_EQ(records[0].at("board_id"), c.board_id);
    // The mode the board was in when it was asked. The restart comes later, so in the "Finished"
    // case the record says 1 while the device itself ends in 0.
    EXPECT_EQ(records[0].at("device").at("mode"), 1);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kReboot), 1u);
    EXPECT_EQ(device.mode(), c.mode_after);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kEraseFlash), 0u);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kWriteMemory), 0u);
}

// "Erased" and "Zeros" both give an empty board_id, so only the displayed line tells them apart.
// They also restart differently: the erased board stays in mode 1, the one with zeros starts its
// application. The zeros are built by count because a literal would end at its first NUL.
INSTANTIATE_TEST_SUITE_P(Boards, InfoWithId,
                         testing::Values(InfoIdCase{"Finished", "KR442T01", "ID block      KR442T01", "KR442T01", 0},
                                         InfoIdCase{"Erased", std::nullopt, "ID block      (erased)", "", 1},
                                         // Not erased, but no ID either: it must not be called erased.
                                         InfoIdCase{"Zeros", std::string(16, '\0'),
                                                    "ID block      (no ID: it begins with a 0x00 byte)", "", 0}),
                         [](const testing::TestParamInfo<InfoIdCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// verify

struct VerifyCase {
    const char* name;
    std::vector<std::size_t> changed;  // offsets in the board's flash that differ from the image
    std::vector<dev::Fault> faults;
    // Whether the run may restart the board when it is done; false leaves it in update mode.
    bool reboot;
    int exit_code;
    std::vector<std::string> said;  // on the display (standard error beside JSON)
    std::uint8_t mode_after;
    std::size_t reboots;
    // Last and with a default, so that only the row about an unfinished update has to spell it
    // out.
    bool finished = true;  // the board's update was finished
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

class Verify : public testing::TestWithParam<VerifyCase> {};

// The board gets a changed copy of the image while the file keeps the original. The run's exit
// code, display and JSON record must agree on the outcome, and the device must have seen neither
// an erase nor a write.
TEST_P(Verify, ComparesTheBoardWithTheImageWritingNothing) {
    const VerifyCase& c = GetParam();
    StationBench s;
    const Bytes image = make_image(kLabImageSize);
    dev::Options board = holding(with_bytes_changed(image, c.changed), c.faults);
    // Set apart from the flash contents: a board can hold exactly the right bytes and still report
    // that its update was never finished.
    board.finished = c.finished;
    const dev::Device& device = s.put_on(board);
    cli::StationOptions options = s.options();
    options.operation = cli::Operation::Verify;
    options.json = true;
    options.reboot = c.reboot;
    options.run.image_path = s.dir.write("firmware.bin", image);
    const RunOutcome r = s.run(options);
    EXPECT_EQ(exit_code(r), c.exit_code) << describe(r);
    for (const auto& part : c.said) EXPECT_TRUE(contains(r.err, part)) << part << "\n" << describe(r);
    EXPECT_EQ(device.mode(), c.mode_after);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kReboot), c.reboots);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kEraseFlash), 0u);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kWriteMemory), 0u);

    const auto records = of_type(json_lines(r.json), "result");
    ASSERT_EQ(records.size(), 1u);
    const json& rec = records[0];
    EXPECT_EQ(rec.at("operation"), "verify");
    EXPECT_EQ(rec.at("exit_code"), c.exit_code);
    // Exit code 15 covers two outcomes, differing bytes and an unfinished update. The case's
    // finished flag is enough to tell them apart because no row combines the two; a row that did
    // would need its own expectation.
    if (c.exit_code == 15) {
        EXPECT_EQ(rec.at("result"), c.finished ? "differs" : "unfinished");
        EXPECT_EQ(rec.at("failed_step"), "compare");
        // Differing bytes, or a board whose own word (its finish status) fails it.
        EXPECT_EQ(rec.at("cause").at("kind"), c.finished ? "differs" : "device") << rec;
        // Not every failed comparison has a first differing byte to report, as with equal bytes on
        // an unfinished board. Where there is one, the record gives it twice, as hexadecimal text
        // and as a number in the cause, and both must name the same address.
        if (rec.contains("first_difference")) {
            EXPECT_EQ(rec.at("cause").at("address"),
                      std::stoul(rec.at("first_difference").get<std::string>(), nullptr, 16))
                << rec;
        }
    }
    // Both outcomes come after the finish status was read. A run that ended with a read failure is
    // not held to having one.
    if (c.exit_code == 0 || c.exit_code == 15) {
        EXPECT_EQ(rec.at("device").at("finish_status"), c.finished ? 1 : 0);
    }
    if (c.exit_code == 16) {
        EXPECT_EQ(rec.at("result"), "failed");
        EXPECT_EQ(rec.at("failed_step"), "read");
    }
}

// The addresses follow from the offsets: block 5, byte 17 is 0x08010000 + 0x1400 + 0x11 =
// 0x08011411, and block 3, byte 1000 is 0x08010FE8. Two changed bytes in block 3 and one in block
// 17 make 2 blocks, not 3. The space before a count stops " 1 of 20" from matching "11 of 20".
// After unanswered reads the board is not restarted and stays in mode 1.
INSTANTIATE_TEST_SUITE_P(
    Boards, Verify,
    testing::Values(VerifyCase{"Equal", {}, {}, true, 0, {"equal: the board holds the image"}, 0, 1},
                    VerifyCase{"OneByteDiffers",
                               {kApp + 5 * kBlock + 17},
                               {},
                               true,
                               15,
                               {"first difference at 0x08011411;", " 1 of 20 blocks differ;", "the ID block is equal"},
                               0,
                               1},
                    VerifyCase{"TwoBlocksDiffer",
                               {kApp + 3 * kBlock + 1000, kApp + 3 * kBlock + 1001, kApp + 17 * kBlock},
                               {},
                               true,
                               15,
                               {"first difference at 0x08010FE8;", " 2 of 20 blocks differ;"},
                               0,
                               1},
                    VerifyCase{"LastByteDiffers",
                               {kLabImageSize - 1},
                               {},
                               true,
                               15,
                               {"first difference at 0x08014FFF;", " 1 of 20 blocks differ;"},
                               0,
                               1},
                    VerifyCase{"IdBlockDiffers",
                               {kIdOffset + 7},
                               {},
                               true,
                               15,
                               {" 0 of 20 blocks differ;", "the ID block differs"},
                               // The board's own ID block is still a finished update's.
                               0,
                               1},
                    VerifyCase{"NoReboot", {}, {}, false, 0, {"equal"}, 1, 0},
                    // The same bytes, but the board's update was never finished: it
                    // stays in the loader after the restart.
                    VerifyCase{"EqualButNotFinished",
                               {},
                               {},
                               true,
                               15,
                               {"equal but not finished", "finish status 0", "will not start the application"},
                               1,
                               1,
                               false},
                    VerifyCase{"ReadsUnanswered",
                               {},
                               {kReadsUnanswered},
                               true,
                               16,
                               {"read failed", "reading 16 bytes at 0x0800FFE0", "no answer in 300 ms"},
                               1,
                               0}),
    [](const testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

// A board whose flash was never written: read and verify name its ID
// block erased, not an ID of nothing.
TEST(ErasedBoard, ReadAndVerifySayTheIdBlockIsErased) {
    // Both runs use the same board. With no finished update in its flash, a restart would bring it
    // back to the loader, so the second run finds it in update mode as the first did.
    StationBench s;
    s.put_on(update_mode());
    cli::StationOptions read = s.options();
    read.operation = cli::Operation::Read;
    read.out = (s.dir.path() / "board.bin").string();
    // Two blocks are enough: the message about the ID block is what counts here, not the bytes
    // read.
    read.length = 2 * kBlock;
    const RunOutcome r = s.run(read);
    ASSERT_EQ(exit_code(r), 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "(ID block erased) into " + *read.out)) << describe(r);

    cli::StationOptions verify = s.options();
    verify.operation = cli::Operation::Verify;
    verify.run.image_path = s.dir.write("firmware.bin", make_image(kLabImageSize));
    const RunOutcome v = s.run(verify);
    // The code for a difference, not for a failed read: an erased board answers properly, it just
    // does not hold the image.
    EXPECT_EQ(exit_code(v), 15) << describe(v);
    EXPECT_TRUE(contains(v.out, "the ID block differs; the board holds an erased ID block")) << describe(v);
}

// ---------------------------------------------------------------------------
// --backup

struct BackupFailureCase {
    const char* name;
    std::vector<dev::Fault> faults;
    const char* backup;  // in the test's directory
    int exit_code;
    const char* detail;
};

void PrintTo(const BackupFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class BackupFailure : public testing::TestWithParam<BackupFailureCase> {};

// Starts an update of a board with another image and makes its backup fail. The run must stop with
// the case's code and say that nothing was erased. The device's counters, its requests and its
// flash must bear that out, and no partial backup may be left.
TEST_P(BackupFailure, ErasesNothing) {
    const BackupFailureCase& c = GetParam();
    UpdateBench b(short_session_timings(), make_image(kLabImageSize));
    // A fatal failure inside a helper only returns from the helper. The wrapper ends the test as
    // well, so that it does not go on without a board.
    ASSERT_NO_FATAL_FAILURE(b.put_on(holding(kOldImage, c.faults)));
    const dev::Device& device = b.board.device();
    // A copy, not a reference, so that it still shows the old contents when compared after the
    // run.
    const Bytes before = device.flash();
    const std::string backup = (b.dir.path() / c.backup).string();
    cli::RunOptions options;
    options.backup_path = backup;
    const RunOutcome r = b.run(options);
    EXPECT_EQ(exit_code(r), c.exit_code) << describe(r);
    EXPECT_TRUE(contains(r.err, c.detail)) << describe(r);
    EXPECT_TRUE(contains(r.err, "nothing was erased")) << describe(r);
    EXPECT_EQ(device.counters().erases, 0u);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kEraseFlash), 0u);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kWriteMemory), 0u);
    EXPECT_EQ(device.flash(), before);
    EXPECT_FALSE(fs::exists(backup));
}

// The ID block is read first, so the 12th read is application block 10: 0x08010000 + 10 * 0x400 =
// 0x08012800. In the last row the reads succeed, but the directory "missing" does not exist, hence
// exit code 17 instead of 16.
INSTANTIATE_TEST_SUITE_P(
    Reads, BackupFailure,
    testing::Values(
        BackupFailureCase{"IdBlockUnanswered", {kReadsUnanswered}, "before.bin", 16, "reading 16 bytes at 0x0800FFE0"},
        BackupFailureCase{"ApplicationUnansweredHalfway",
                          {fault(FaultKind::Silent, cmd::kQuery, cmd::kReadMemory, 12, 0)},
                          "before.bin",
                          16,
                          "reading 1024 bytes at 0x08012800"},
        BackupFailureCase{"FileCannotBeWritten", {}, "missing/before.bin", 17, "the backup could not be written"}),
    [](const testing::TestParamInfo<BackupFailureCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// --skip-if-same

struct SkipIfSameCase {
    const char* name;
    std::vector<std::size_t> changed;  // offsets where the board differs from the image
    // Tells a full update from a board left alone; it is looked at only when the expected exit
    // code is 0.
    bool updated;
    bool finished = true;  // the board's update was finished
    std::vector<dev::Fault> faults = {};
    int exit_code = 0;
    std::string said = {};  // on standard output or error
};

void PrintTo(const SkipIfSameCase& c, std::ostream* os) {
    *os << c.name;
}

class SkipIfSame : public testing::TestWithParam<SkipIfSameCase> {};

// The board holds the bench's own image, changed where the case says so. Three outcomes are told
// apart by the output and by the device's erases and writes: failed, updated, left alone.
TEST_P(SkipIfSame, LeavesABoardAloneOnlyWhenItHoldsTheImage) {
    const SkipIfSameCase& c = GetParam();
    UpdateBench b(short_session_timings(), make_image(kLabImageSize));
    dev::Options board = holding(with_bytes_changed(b.image, c.changed), c.faults);
    board.finished = c.finished;
    ASSERT_NO_FATAL_FAILURE(b.put_on(board));
    const dev::Device& device = b.board.device();
    cli::RunOptions options;
    options.skip_if_same = true;
    const RunOutcome r = b.run(options);
    ASSERT_EQ(exit_code(r), c.exit_code) << describe(r);
    EXPECT_TRUE(contains(r.out + r.err, c.said)) << c.said << "\n" << describe(r);
    if (c.exit_code != 0) {
        EXPECT_FALSE(contains(r.out, "already up to date")) << describe(r);
        EXPECT_EQ(device.counters().erases, 0u);
    } else if (c.updated) {
        EXPECT_TRUE(contains(r.out, "Update finished")) << describe(r);
        EXPECT_EQ(device.counters().erases, 1u);
        // All 20 blocks and the ID block, even if a single byte differed: the comparison decides
        // whether to update, not which blocks to write.
        EXPECT_EQ(count_of(device, cmd::kControl, cmd::kWriteMemory), kLabBlocks + 1);
    } else {
        EXPECT_TRUE(contains(r.out, "already up to date")) << describe(r);
        EXPECT_FALSE(contains(r.out, "Update finished")) << describe(r);
        EXPECT_EQ(device.counters().erases, 0u);
        EXPECT_EQ(count_of(device, cmd::kControl, cmd::kWriteMemory), 0u);
    }
    // Holds for each outcome: an updated board has just been given the image, and one left alone,
    // or one that failed at the restart, had it from the start.
    EXPECT_TRUE(b.board.flash_holds(b.image));
    // A board that did not answer the restart is in no defined mode for this test, so the checks
    // on where it ended up are left out.
    if (c.exit_code != 0) return;
    EXPECT_TRUE(device.finished());
    EXPECT_EQ(device.mode(), 0) << "back in the application";
}

// A board that holds the image but whose update was never finished (a
// failed finish before) stays in the loader: it is updated, not left alone.
// One that does not acknowledge the restart fails as an update would.
INSTANTIATE_TEST_SUITE_P(
    Boards, SkipIfSame,
    testing::Values(SkipIfSameCase{"Same", {}, false},
                    SkipIfSameCase{"OneApplicationByteDiffers", {kApp + 9 * kBlock + 3}, true},
                    SkipIfSameCase{"LastByteDiffers", {kLabImageSize - 1}, true},
                    SkipIfSameCase{"IdBlockDiffers", {kIdOffset + 6}, true},
                    SkipIfSameCase{"SameButNotFinished", {}, true, false, {}, 0, "reports finish status 0"},
                    SkipIfSameCase{"SameButTheRestartUnanswered",
                                   {},
                                   false,
                                   true,
                                   {fault(FaultKind::Silent, cmd::kControl, cmd::kReboot, 1, 0)},
                                   12,
                                   "did not acknowledge the restart"}),
    [](const testing::TestParamInfo<SkipIfSameCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// --skip-blank

TEST(Lab, SkipBlankWritesNoBlankBlockButReadsEveryOneBack) {
    // Every other block erased, the last one among them.
    Bytes half_blank = make_image(kLabImageSize, "KR442HLF", 9);
    // Blocks 1, 3, up to 19 are filled with 0xFF, the value of erased flash: 10 blank blocks,
    // leaving 10 to be written.
    for (std::size_t block = 1; block < kLabBlocks; block += 2)
        std::fill_n(half_blank.begin() + static_cast<std::ptrdiff_t>(kApp + block * kBlock), kBlock, 0xFF);
    UpdateBench b(short_session_timings(), half_blank);
    // The old image has data where the new one is blank, so those blocks come out right only if
    // the erase really cleared them.
    ASSERT_NO_FATAL_FAILURE(b.put_on(holding(kOldImage)));
    cli::RunOptions options;
    options.skip_blank = true;
    const RunOutcome r = b.run(options);
    ASSERT_EQ(exit_code(r), 0) << describe(r);

    std::vector<std::uint32_t> expected;
    // Blocks 0, 2, up to 18 in rising order, then the ID block as the last write: 11 addresses. As
    // the lists are compared whole, an ID block written earlier would fail the test.
    for (std::size_t block = 0; block < kLabBlocks; block += 2)
        expected.push_back(static_cast<std::uint32_t>(0x08000000 + kApp + block * kBlock));
    expected.push_back(0x08000000 + kIdOffset);
    EXPECT_EQ(write_addresses(b.board.device()), expected);
    // 21 reads against 11 writes: a block that was skipped is still checked, since nothing else
    // would show that it is blank.
    EXPECT_EQ(b.count_of(cmd::kQuery, cmd::kReadMemory), kLabBlocks + 1) << "every block and the ID block read back";
    EXPECT_TRUE(contains(r.out, " 10 blank blocks were not written")) << describe(r);
    EXPECT_TRUE(b.board.flash_holds(half_blank));
}

// ---------------------------------------------------------------------------
// --expect-sha256

struct Sha256Case {
    const char* name;
    bool hex_file;  // the image as Intel HEX: the hash is the raw layout's
    // Makes the text given to the option from the correct hash, so a row can pass it on, alter it
    // or ignore it.
    std::function<std::string(const std::string& right)> given;
    int exit_code;
};

void PrintTo(const Sha256Case& c, std::ostream* os) {
    *os << c.name;
}

class ExpectSha256 : public testing::TestWithParam<Sha256Case> {};

std::string upper(std::string s) {
    // toupper() is defined only for values of unsigned char and EOF, so the character is cast
    // before the call.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Works out the correct hash on its own, passes the case's version of it and expects either a
// complete update or a refusal. The refusal must show both hashes, so that the operator can
// compare them.
TEST_P(ExpectSha256, RefusesAnotherImageBeforeThePortIsTouched) {
    const Sha256Case& c = GetParam();
    UpdateBench b(short_session_timings(), make_image(kLabImageSize));
    const std::string path = c.hex_file ? b.dir.write("firmware.hex", text_bytes(intel_hex(b.image))) : b.image_path;
    // For a HEX file the hash is taken over the flash contents the file stands for, not over its
    // text.
    const std::string right = sha256_hex(c.hex_file ? raw_layout(b.image) : b.image);
    const std::string given = c.given(right);
    ASSERT_NO_FATAL_FAILURE(b.put_on(holding(kOldImage)));
    cli::RunOptions options;
    options.image_path = path;
    options.expect_sha256 = given;
    const RunOutcome r = b.run(options);
    ASSERT_EQ(exit_code(r), c.exit_code) << describe(r);
    if (c.exit_code == 0) {
        EXPECT_TRUE(b.board.flash_holds(b.image));
    } else {
        EXPECT_TRUE(contains(r.err, "check SHA-256 failed")) << describe(r);
        EXPECT_TRUE(contains(r.err, right)) << describe(r);
        EXPECT_TRUE(contains(r.err, given)) << describe(r);
        // The bench has a board ready to answer, so a count of 0 shows that the refusal came
        // before the first request.
        EXPECT_EQ(b.board.device().request_count(), 0u);
    }
}

// The last row gives the hash of the HEX file's own text, an easy mistake with sha256sum. It
// builds the image again with the same arguments as the test, because the table has no access to
// the test's bench.
INSTANTIATE_TEST_SUITE_P(
    Hashes, ExpectSha256,
    testing::Values(Sha256Case{"Right", false, [](const std::string& right) { return right; }, 0},
                    Sha256Case{"RightInUpperCase", false, [](const std::string& right) { return upper(right); }, 0},
                    Sha256Case{"RightForAHexFile", true, [](const std::string& right) { return right; }, 0},
                    Sha256Case{"LastDigitWrong", false,
                               [](const std::string& right) {
                                   std::string wrong = right;
                                   // Picks a digit that is sure to differ. The text keeps its
                                   // length and stays hexadecimal, so it is refused as another
                                   // hash and not as a malformed one.
                                   wrong.back() = wrong.back() == '0' ? '1' : '0';
                                   return wrong;
                               },
                               18},
                    Sha256Case{
                        "TheHexFilesOwnBytes", true,
                        [](const std::string&) { return sha256_hex(text_bytes(intel_hex(make_image(kLabImageSize)))); },
                        18}),
    [](const testing::TestParamInfo<Sha256Case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The finish status after an update: a board that acknowledged the finish
// but did not carry it out reports 0 and would stay in the loader. The
// record shows the status the finish read, not the one asked before the
// update (the old image's 1).

struct FinishRecordCase {
    const char* name;
    std::vector<dev::Fault> faults;
    int retries;
    int exit_code;
    // Expected both in the record and from the device itself, where 1 means that the update is
    // finished.
    int finish_status;
};

void PrintTo(const FinishRecordCase& c, std::ostream* os) {
    *os << c.name;
}

class FinishRecord : public testing::TestWithParam<FinishRecordCase> {};

// The board starts out finished with the old image. After the run the test compares the record's
// status with what the device holds, and after a failed finish it also checks the message and that
// no restart was sent.
TEST_P(FinishRecord, ShowsTheStatusTheFinishRead) {
    const FinishRecordCase& c = GetParam();
    StationBench s;
    const dev::Device& device = s.put_on(holding(kOldImage, c.faults));
    cli::StationOptions options = s.options();
    options.json = true;
    options.run.retries = c.retries;
    options.run.image_path = s.dir.write("firmware.bin", make_image(kLabImageSize));
    const RunOutcome r = s.run(options);
    EXPECT_EQ(exit_code(r), c.exit_code) << describe(r);
    EXPECT_EQ(device.finished(), c.finish_status == 1);
    if (c.exit_code != 0) {
        EXPECT_TRUE(contains(r.err, "finish failed")) << describe(r);
        EXPECT_TRUE(contains(r.err, "the board reports finish status 0")) << describe(r);
        EXPECT_EQ(count_of(device, cmd::kControl, cmd::kReboot), 0u) << "no restart into nothing";
    }
    const auto records = of_type(json_lines(r.json), "result");
    ASSERT_EQ(records.size(), 1u) << describe(r);
    EXPECT_EQ(records[0].at("device").at("finish_status"), c.finish_status) << records[0].dump();
}

// The reply acknowledges FinishUpdate in place of the board, which does not carry it out. It is
// used up by one request: with one retry, the next attempt reaches the board.
const dev::Fault kFinishNotCarriedOut = reply(cmd::kControl, cmd::kFinishUpdate, {0x01});

// The last two rows have the same fault and differ only in their retries: with 0 the run ends with
// exit code 11 and status 0, with 1 it recovers and the record must show 1, not the status of the
// failed attempt.
INSTANTIATE_TEST_SUITE_P(
    Boards, FinishRecord,
    testing::Values(FinishRecordCase{"Finished", {}, 0, 0, 1},
                    FinishRecordCase{"FinishAcknowledgedButNotCarriedOut", {kFinishNotCarriedOut}, 0, 11, 0},
                    FinishRecordCase{"NotCarriedOutOnceThenRetried", {kFinishNotCarriedOut}, 1, 0, 1}),
    [](const testing::TestParamInfo<FinishRecordCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::test

// No false success and no lost firmware: the updater against devices that
// answer late, twice, short or not at all, and in hostile surroundings
// (signals, closed streams, a vanished port, its own terminal as the port).
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <termios.h>

#include "updater_fixture.h"

namespace krm::test {
namespace {

Fault with_param(Fault f, std::uint32_t param) {
    f.param = param;
    return f;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Answers that come late or twice. The protocol matches answers to requests
// by command alone, so an answer to an earlier request can complete a later
// one; a run may then fail, but it must never end in success while the
// device does not hold the image.

struct StaleCase {
    const char* name;
    std::vector<Fault> faults;
    std::vector<std::string> args;
    std::uint32_t baud;
    // Some outcomes depend on a race the protocol cannot settle (how soon a
    // duplicate follows its original): then only "no false success" holds.
    bool must_succeed;
};

void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << c.name;
}

class StaleAnswers : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleAnswers, NeverEndInSuccessOnAWrongImage) {
    const StaleCase& c = GetParam();
    TempDir dir;
    const Bytes image = make_image(kImageSize, "KR442T01", 21);
    const std::string image_path = dir.write("firmware.bin", image);
    devsim::Options o = device_options(1, c.faults);
    o.baud = c.baud;
    devsim::Device device(o);

    std::vector<std::string> args{"--port", device.slave_path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(image_path);
    const ChildResult r = run_updater(args);

    if (c.must_succeed) {
        ASSERT_EQ(r.exit_code, 0) << describe(r);
    }
    if (r.exit_code == 0) {
        expect_flash_holds(device, image);
        EXPECT_TRUE(device.finished());
    } else {
        EXPECT_EQ(r.exit_code, 10) << "only the read-back can catch a block the device never wrote\n" << describe(r);
    }
}

// The third WriteMemory is answered 100 ms after its time-out, the fifth not
// at all: without letting the line fall quiet before the retry, the late
// answer completes the retry and every later status belongs to the request
// before it, so the silent one passes as written.
const Fault kThirdWriteLate = with_param(fault(FaultKind::Late, cmd::kControl, cmd::kWriteMemory, 3), 2100);
const Fault kFifthWriteSilent = fault(FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 5);
const Fault kThirdWriteTwice = fault(FaultKind::Duplicate, cmd::kControl, cmd::kWriteMemory, 3);
const Fault kFourthWriteSilent = fault(FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 4);

INSTANTIATE_TEST_SUITE_P(
    Updates, StaleAnswers,
    ::testing::Values(
        StaleCase{"LateWriteAnswerWithoutVerify",
                  {kThirdWriteLate, kFifthWriteSilent},
                  {"--retries", "1", "--no-verify"},
                  0,
                  true},
        StaleCase{"LateWriteAnswer", {kThirdWriteLate, kFifthWriteSilent}, {"--retries", "1"}, 0, true},
        // Paced like a real line, the retry's own answer trails the late one
        // by a frame's time: the very window in which the next block goes out.
        StaleCase{"LateWriteAnswerPacedWithoutVerify",
                  {kThirdWriteLate, kFifthWriteSilent},
                  {"--retries", "1", "--no-verify"},
                  115200,
                  true},
        StaleCase{"DuplicatedWriteAnswer", {kThirdWriteTwice, kFourthWriteSilent}, {"--retries", "1"}, 0, false},
        StaleCase{
            "DuplicatedWriteAnswerPaced", {kThirdWriteTwice, kFourthWriteSilent}, {"--retries", "1"}, 115200, false}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// A late ReadMemory answer in the verify pass: the retry reads the block
// again once the line is quiet, and the blocks after it are read in step,
// each once.
TEST_F(UpdaterProgram, ALateReadAnswerCostsOneRetryAndNoMore) {
    devsim::Options o = device_options(1, {with_param(fault(FaultKind::Late, cmd::kQuery, cmd::kReadMemory, 3), 2100)});
    o.baud = 115200;  // the retry's answer then trails the late one by a frame's time
    devsim::Device device(o);
    const ChildResult r = run_updater({"--port", device.slave_path(), "--retries", "1", image_path});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(occurrences(r.err, "retry 1 of 1"), 1u) << describe(r);
    // Every block once, the third twice, then the ID block.
    EXPECT_EQ(count_of(device, cmd::kQuery, cmd::kReadMemory), kBlocks + 1 + 1);
    expect_flash_holds(device, image);
}

// ---------------------------------------------------------------------------
// What only reading back shows.

// Writes acknowledged but not carried out, and reads that carry nothing but
// the address echo: compared as the zeros the buffer was cleared to, an
// image of zeros used to verify.
TEST_F(UpdaterProgram, ReadsThatCarryLessThanTheBlockFailTheVerify) {
    Bytes zeros = make_image(kImageSize);
    std::fill(zeros.begin() + kApp, zeros.end(), 0x00);
    const std::string zeros_path = dir.write("zeros.bin", zeros);
    devsim::Device device(
        device_options(1, {fault(FaultKind::Reply, cmd::kControl, cmd::kWriteMemory, 1, 0, {0x01}, false),
                           fault(FaultKind::Reply, cmd::kQuery, cmd::kReadMemory, 1, 0, {0x00, 0x00, 0x01, 0x08})}));
    const ChildResult r = run_updater({"--port", device.slave_path(), zeros_path});
    EXPECT_EQ(r.exit_code, 10) << describe(r);
    EXPECT_TRUE(contains(r.err, "MCU_Update_DoCheck returned -25")) << describe(r);
    EXPECT_TRUE(contains(r.err, "less than the whole block")) << describe(r);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kReboot), 0u);
}

// Finish writes the ID block after the verify pass. A device that
// acknowledges that write without carrying it out is caught by reading the
// block back before the restart.
TEST_F(UpdaterProgram, AnIdBlockThatWasNotWrittenIsCaughtBeforeTheRestart) {
    devsim::Device device(
        device_options(1, {fault(FaultKind::Reply, cmd::kControl, cmd::kWriteMemory, kBlocks + 1, 1, {0x01}, false)}));
    const ChildResult r = run_updater({"--port", device.slave_path(), image_path});
    EXPECT_EQ(r.exit_code, 13) << describe(r);
    EXPECT_TRUE(contains(r.err, "verify ID block failed: Check error!!!")) << describe(r);
    EXPECT_TRUE(contains(r.err, "0x0800FFE0")) << describe(r);
    EXPECT_TRUE(contains(r.err, "does not hold it")) << describe(r);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kReboot), 0u);
    EXPECT_FALSE(contains(r.out, "Update finished")) << describe(r);
}

// An ID and nothing after the loader area: refused before the device is
// touched, where the programming pass used to refuse it only after the
// erase had taken the board's firmware.
TEST_F(UpdaterProgram, AnImageWithoutApplicationAreaLeavesTheBoardAlone) {
    const std::string loader_only = dir.write("loader-only.bin", make_image(kApp));
    devsim::Device device(device_options(0));
    const ChildResult r = run_updater({"--port", device.slave_path(), loader_only});
    EXPECT_EQ(r.exit_code, 4) << describe(r);
    EXPECT_TRUE(contains(r.err, "Warning!!! This is not a correct file!!!")) << describe(r);
    EXPECT_TRUE(contains(r.err, "holds no application")) << describe(r);
    EXPECT_EQ(device.request_count(), 0u);
}

// ---------------------------------------------------------------------------
// Surroundings.

// `krm4420-update ... | head`: the reader goes, the update does not.
TEST_F(UpdaterProgram, AReaderThatGoesAwayDoesNotStopTheUpdate) {
    devsim::Device device(device_options(1));
    ChildOptions options;
    options.stop_reading_when = [](const std::string& out) { return contains(out, "Update  10%"); };
    const ChildResult r = run_updater({"--port", device.slave_path(), image_path}, options);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    expect_flash_holds(device, image);
    EXPECT_TRUE(device.finished());
}

// A closed terminal (SIGHUP) is taken like Ctrl-C: the update stops between
// two steps and says where it left the device.
TEST_F(UpdaterProgram, AHangUpStopsBetweenStepsAndSaysSo) {
    devsim::Device device(device_options(1));
    ChildOptions options;
    options.interrupt_signal = SIGHUP;
    options.interrupt_when = [](const std::string& out) { return contains(out, "Update  10%"); };
    const ChildResult r = run_updater({"--port", device.slave_path(), image_path}, options);
    EXPECT_EQ(r.exit_code, 130) << describe(r);
    EXPECT_TRUE(contains(r.err, "interrupted; the device is left in update mode")) << describe(r);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kFinishUpdate), 0u);
}

// Standard error closed: the port must not become descriptor 2, or every
// diagnostic would go down the line to the device.
TEST_F(UpdaterProgram, WithStandardErrorClosedNothingButFramesReachesTheDevice) {
    devsim::Device device(device_options(1, {fault(FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 2)}));
    ChildOptions options;
    options.stderr_closed = true;
    const ChildResult r = run_updater({"--port", device.slave_path(), "--retries", "1", image_path}, options);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    const devsim::Counters counters = device.counters();
    EXPECT_EQ(counters.frames, counters.requests) << "every frame the device saw was a valid request";
    std::uint64_t frame_bytes = 0;
    for (const auto& request : device.requests()) frame_bytes += request.wire.size();
    EXPECT_EQ(counters.bytes_received, frame_bytes) << "bytes outside frames reached the device";
    expect_flash_holds(device, image);
}

// The line vanishes mid-update: the report says so, not "refused".
TEST_F(UpdaterProgram, AVanishedPortIsReportedAsGone) {
    devsim::Device device(device_options(1, {fault(FaultKind::DropLine, cmd::kControl, cmd::kWriteMemory, 5)}));
    const ChildResult r = run_updater({"--port", device.slave_path(), image_path});
    EXPECT_EQ(r.exit_code, 8) << describe(r);
    EXPECT_TRUE(contains(r.err, "hint: the port failed: " + device.slave_path() +
                                    ": the device or its adapter is gone (Input/output error)"))
        << describe(r);
    EXPECT_FALSE(contains(r.err, "hint: the device answered, but refused")) << describe(r);
    EXPECT_FALSE(contains(r.err, "--retries N")) << "retrying on a vanished port cannot help\n" << describe(r);
}

// The operator's own terminal named as the port: refused before it is
// opened, and the terminal keeps its settings.
TEST_F(UpdaterProgram, ItsOwnTerminalIsNeverThePort) {
    termios before{};
    termios after{};
    bool looked_before = false;
    ChildOptions options;
    options.controlling_terminal = true;
    options.on_terminal = [&](int master) {
        termios& t = looked_before ? after : before;
        ASSERT_EQ(::tcgetattr(master, &t), 0);
        looked_before = true;
    };
    const ChildResult r = run_updater({"--port", "/dev/tty", image_path}, options);
    EXPECT_EQ(r.exit_code, 5) << describe(r);
    EXPECT_TRUE(contains(r.err, "this program's own terminal")) << describe(r);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(::cfgetospeed(&before), ::cfgetospeed(&after));
    EXPECT_EQ(r.out.find('\xF1'), std::string::npos) << "a frame was written to the terminal";
}

// What used to fail with no reason, or with the wrong one.
TEST_F(UpdaterProgram, APortNameTooLongForTheLibraryIsSaidToBe) {
    const std::string long_name = "/dev/" + std::string(295, 'x');
    const ChildResult r = run_updater({"--port", long_name, image_path});
    EXPECT_EQ(r.exit_code, 5) << describe(r);
    EXPECT_TRUE(contains(r.err, "the port name is 300 characters long; at most 255 can be opened")) << describe(r);
    EXPECT_TRUE(contains(r.err, "a symbolic link to it will do")) << describe(r);
}

TEST_F(UpdaterProgram, AnUnlockKeyThatIsIgnoredIsSaidToBe) {
    devsim::Device device(device_options(1));
    ChildOptions options;
    options.env.emplace("KRM4420_UNLOCK_KEY", "12345");
    const ChildResult r = run_updater({"--port", device.slave_path(), image_path}, options);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, "warning: KRM4420_UNLOCK_KEY is set but is not exactly 12 hex digits")) << describe(r);
    EXPECT_FALSE(contains(r.err, "12345")) << "the key's value is never printed";
}

// A board whose flash ends before the image does refuses the write there.
TEST_F(UpdaterProgram, AWriteRefusedAtTheFlashsEndSaysTheImageMayBeTooLarge) {
    devsim::Options o = device_options(1);
    o.flash_size = kApp + 8 * 1024;
    devsim::Device device(o);
    const ChildResult r = run_updater({"--port", device.slave_path(), image_path});
    EXPECT_EQ(r.exit_code, 8) << describe(r);
    EXPECT_TRUE(contains(r.err, "block 9 of 20")) << describe(r);
    EXPECT_TRUE(contains(r.err, "refused the write with status byte 0x05")) << describe(r);
    EXPECT_TRUE(contains(r.err, "took 8 blocks and refused the next")) << describe(r);
    EXPECT_TRUE(contains(r.err, "too large for the board")) << describe(r);
}

}  // namespace
}  // namespace krm::test

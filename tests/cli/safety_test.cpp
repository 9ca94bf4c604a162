// The updater in hostile surroundings, as only the program meets them:
// signals, closed streams, a vanished port, its own terminal as the port.
// Devices that answer late, twice, short or not at all are met in-process
// (update_safety_run_test.cpp).
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <termios.h>

#include "updater_fixture.h"

namespace krm::test {
namespace {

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

}  // namespace
}  // namespace krm::test

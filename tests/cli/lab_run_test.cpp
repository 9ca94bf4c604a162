// What a lab asks of a board besides an update, and the update's own
// safeguards, in this process on an in-memory line: info and verify change
// nothing they should not; a backup that fails erases nothing;
// --skip-if-same leaves alone only a board that holds the image; a record
// shows the finish status the finish read. Files, hashes, text formats and
// traces as the program handles them stay in lab_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json_output.h"
#include "update_bench.h"

namespace krm::test {
namespace {

namespace cmd = dev::cmd;
namespace fs = std::filesystem;
using dev::FaultKind;

constexpr std::size_t kBlocks = 20;
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kImageSize = kApp + kBlocks * kBlock;
constexpr std::size_t kIdOffset = dev::kIdOffset;

// The board as it was before: another image, finished, in update mode (so
// that no test waits for the mode switch).
const Bytes kOldImage = make_image(kImageSize, "KR442OLD", 3);

dev::Options holding(const Bytes& flash, std::vector<dev::Fault> faults = {}) {
    dev::Options o = update_mode(std::move(faults));
    o.preset = flash;
    return o;
}

Bytes with_bytes_changed(Bytes image, const std::vector<std::size_t>& offsets) {
    for (const std::size_t at : offsets) image[at] ^= 0x5A;
    return image;
}

// The one line of the output that begins with `label`, or "" when none.
std::string line_of(const std::string& out, const std::string& label) {
    for (const auto& line : lines_of(out))
        if (starts_with(line, label)) return line;
    return {};
}

std::size_t control_requests(const dev::Device& device) {
    std::size_t n = 0;
    for (const dev::Request& r : device.requests()) n += r.valid && r.group == cmd::kControl;
    return n;
}

int exit_code(const RunOutcome& r) {
    return static_cast<int>(r.exit);
}

const dev::Fault kReadsUnanswered = fault(FaultKind::Silent, cmd::kQuery, cmd::kReadMemory, 1, 0);

// ---------------------------------------------------------------------------
// info

struct InfoCase {
    const char* name;
    std::uint8_t mode;
    bool finished_image;  // the flash holds a finished update, else it is erased
    const char* mode_line;
    const char* finished_line;
};

void PrintTo(const InfoCase& c, std::ostream* os) {
    *os << c.name;
}

class Info : public testing::TestWithParam<InfoCase> {};

TEST_P(Info, ShowsWhatTheBoardIsWithoutChangingItsMode) {
    const InfoCase& c = GetParam();
    StationBench s;
    dev::Options o = update_mode();
    o.initial_mode = c.mode;
    if (c.finished_image) o.preset = make_image(kImageSize);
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

// ---------------------------------------------------------------------------
// verify

struct VerifyCase {
    const char* name;
    std::vector<std::size_t> changed;  // offsets in the board's flash that differ from the image
    std::vector<dev::Fault> faults;
    bool reboot;
    int exit_code;
    std::vector<std::string> said;  // on the display (standard error beside JSON)
    std::uint8_t mode_after;
    std::size_t reboots;
    bool finished = true;  // the board's update was finished
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

class Verify : public testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, ComparesTheBoardWithTheImageWritingNothing) {
    const VerifyCase& c = GetParam();
    StationBench s;
    const Bytes image = make_image(kImageSize);
    dev::Options board = holding(with_bytes_changed(image, c.changed), c.faults);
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
    if (c.exit_code == 15) {
        EXPECT_EQ(rec.at("result"), c.finished ? "differs" : "unfinished");
        EXPECT_EQ(rec.at("failed_step"), "compare");
        // Differing bytes, or a board whose own word (its finish status) fails it.
        EXPECT_EQ(rec.at("cause").at("kind"), c.finished ? "differs" : "device") << rec;
        if (rec.contains("first_difference")) {
            EXPECT_EQ(rec.at("cause").at("address"),
                      std::stoul(rec.at("first_difference").get<std::string>(), nullptr, 16))
                << rec;
        }
    }
    if (c.exit_code == 0 || c.exit_code == 15) {
        EXPECT_EQ(rec.at("device").at("finish_status"), c.finished ? 1 : 0);
    }
    if (c.exit_code == 16) {
        EXPECT_EQ(rec.at("result"), "failed");
        EXPECT_EQ(rec.at("failed_step"), "read");
    }
}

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
                               {kImageSize - 1},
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

TEST_P(BackupFailure, ErasesNothing) {
    const BackupFailureCase& c = GetParam();
    UpdateBench b(short_session_timings(), make_image(kImageSize));
    ASSERT_NO_FATAL_FAILURE(b.put_on(holding(kOldImage, c.faults)));
    const dev::Device& device = b.board.device();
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

TEST_P(SkipIfSame, LeavesABoardAloneOnlyWhenItHoldsTheImage) {
    const SkipIfSameCase& c = GetParam();
    UpdateBench b(short_session_timings(), make_image(kImageSize));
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
        EXPECT_EQ(count_of(device, cmd::kControl, cmd::kWriteMemory), kBlocks + 1);
    } else {
        EXPECT_TRUE(contains(r.out, "already up to date")) << describe(r);
        EXPECT_FALSE(contains(r.out, "Update finished")) << describe(r);
        EXPECT_EQ(device.counters().erases, 0u);
        EXPECT_EQ(count_of(device, cmd::kControl, cmd::kWriteMemory), 0u);
    }
    EXPECT_TRUE(b.board.flash_holds(b.image));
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
                    SkipIfSameCase{"LastByteDiffers", {kImageSize - 1}, true},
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
// The finish status after an update: a board that acknowledged the finish
// but did not carry it out reports 0 and would stay in the loader. The
// record shows the status the finish read, not the one asked before the
// update (the old image's 1).

struct FinishRecordCase {
    const char* name;
    std::vector<dev::Fault> faults;
    int retries;
    int exit_code;
    int finish_status;
};

void PrintTo(const FinishRecordCase& c, std::ostream* os) {
    *os << c.name;
}

class FinishRecord : public testing::TestWithParam<FinishRecordCase> {};

TEST_P(FinishRecord, ShowsTheStatusTheFinishRead) {
    const FinishRecordCase& c = GetParam();
    StationBench s;
    const dev::Device& device = s.put_on(holding(kOldImage, c.faults));
    cli::StationOptions options = s.options();
    options.json = true;
    options.run.retries = c.retries;
    options.run.image_path = s.dir.write("firmware.bin", make_image(kImageSize));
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

const dev::Fault kFinishNotCarriedOut = reply(cmd::kControl, cmd::kFinishUpdate, {0x01});

INSTANTIATE_TEST_SUITE_P(
    Boards, FinishRecord,
    testing::Values(FinishRecordCase{"Finished", {}, 0, 0, 1},
                    FinishRecordCase{"FinishAcknowledgedButNotCarriedOut", {kFinishNotCarriedOut}, 0, 11, 0},
                    FinishRecordCase{"NotCarriedOutOnceThenRetried", {kFinishNotCarriedOut}, 1, 0, 1}),
    [](const testing::TestParamInfo<FinishRecordCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::test

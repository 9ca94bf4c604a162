// A station taking board after board, run in this process against
// simulated boards on a fixture (one port that reaches whichever board lies
// in it, on an in-memory line, with short time-outs): every board gets the
// image as it was read at the start, a board counts as new only when it is,
// and every board's backup is a file of its own. Also the station's reports
// on a single board: failures with -q, --wait 0, JSON Lines that cannot be
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "json_output.h"
#include "krm4420/board_presence.h"
#include "sha256.h"
#include "station.h"
#include "update_bench.h"

namespace krm::test {
namespace {

namespace cmd = dev::cmd;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::ExitCode;
using dev::FaultKind;

constexpr std::size_t kLoopImageSize = kApp + 20 * 1024;

// A station that looks for boards coming and going often: the short
// time-outs' answer time-out is a sixth of the loader's, and so is the poll.
SessionTimings loop_timings() {
    SessionTimings t = short_session_timings();
    t.presence_poll = 80ms;
    return t;
}

// A station running on a thread of its own until stopped (its Ctrl-C).
class StationRun {
public:
    explicit StationRun(cli::StationOptions options, std::FILE* json = stdout)
        : ended_(ending_.get_future()), thread_([this, options = std::move(options), json] {
              cli::Console console{out_, err_, cli::platform::ConsoleInfo{}, [this] { return stop_.load(); }, json};
              exit_ = cli::run_station(options, console);
              ending_.set_value();
          }) {}
    ~StationRun() { stop(); }

    // Ctrl-C, then the exit code once the station has ended.
    ExitCode stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return exit_;
    }
    // The exit code when the station ends by itself within the limit;
    // otherwise it is stopped and nothing is returned.
    std::optional<ExitCode> ended_within(std::chrono::seconds limit) {
        const bool ended = ended_.wait_for(limit) == std::future_status::ready;
        const ExitCode code = stop();
        return ended ? std::optional(code) : std::nullopt;
    }
    // What it printed; read after it ended.
    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }

private:
    std::atomic<bool> stop_{false};
    std::ostringstream out_;
    std::ostringstream err_;
    ExitCode exit_ = ExitCode::Internal;
    std::promise<void> ending_;
    std::future<void> ended_;
    std::thread thread_;  // last: it uses everything above
};

dev::Options board(const std::string& serial, std::vector<std::uint8_t> preset = {}) {
    dev::Options o = update_mode();
    o.info_record[4] = serial;
    o.preset = std::move(preset);
    return o;
}

bool updated(const dev::Device& device, std::size_t times = 1) {
    return device.wait_until([&](const dev::Status& s) { return s.counters.reboots >= times; }, 30s);
}

// The board updated, and the station done with it: it polls the board to
// see it go (taking it off earlier could cut off its last answer).
bool updated_and_polled(const dev::Device& device) {
    if (!updated(device)) return false;
    const std::size_t asked = count_of(device, cmd::kQuery, cmd::kGetMode);
    return device.wait_for_command(cmd::kQuery, cmd::kGetMode, asked + 1, 30s);
}

class Loop : public testing::Test {
protected:
    TempDir dir;
    Bytes image = make_image(kLoopImageSize);
    std::string image_path = dir.write("firmware.bin", image);
    BoardFixture fixture;
    std::string report = (dir.path() / "line.jsonl").string();

    cli::StationOptions station_options() {
        cli::StationOptions o;
        o.ports = {fixture.port()};
        o.run.image_path = image_path;
        o.report = report;
        o.new_session = [this] { return fixture.new_session(loop_timings()); };
        return o;
    }
    cli::StationOptions loop_options() {
        cli::StationOptions o = station_options();
        o.loop = true;
        return o;
    }
    // The board put in the fixture, in place of whatever was there, in one step.
    dev::Device& put_in_fixture(dev::Options options) { return fixture.put_on(std::move(options)); }
    // The board taken off: its port goes.
    void take_off() { fixture.take_off(); }
    std::vector<json> records() const { return json_lines(file_text(report)); }
};

// ---------------------------------------------------------------------------
// The image is read once.

struct FileChange {
    const char* name;
    Bytes content;  // what the image file holds after the first board
};

void PrintTo(const FileChange& c, std::ostream* os) {
    *os << c.name;
}

Bytes first_bytes(Bytes bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

class LoopImage : public Loop, public testing::WithParamInterface<FileChange> {};

TEST_P(LoopImage, EveryBoardGetsTheBytesReadAtTheStart) {
    const dev::Device& first = put_in_fixture(board("SN-1"));
    StationRun station(loop_options());
    ASSERT_TRUE(updated_and_polled(first)) << "the first board was never updated";

    std::ofstream(image_path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(GetParam().content.data()),
               static_cast<std::streamsize>(GetParam().content.size()));
    take_off();
    const dev::Device& second = put_in_fixture(board("SN-2"));
    const bool second_updated = updated_and_polled(second);
    EXPECT_EQ(station.stop(), ExitCode::Interrupted);
    ASSERT_TRUE(second_updated) << station.out() << station.err();

    EXPECT_TRUE(flash_holds(second, image));
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u) << file_text(report);
    for (const json& r : recs) {
        EXPECT_EQ(r.at("result"), "passed") << r;
        EXPECT_EQ(r.at("image").at("sha256"), sha256_hex(image)) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoopImage,
    testing::Values(FileChange{"ReplacedByAnotherImage", make_image(kLoopImageSize, "KR442NEW", 99)},
                    FileChange{"TruncatedMidWrite", first_bytes(make_image(kLoopImageSize), kApp + 1000)}),
    [](const testing::TestParamInfo<FileChange>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which board is new.

// GetMode requests the device has seen.
std::size_t polls(const dev::Device& device) {
    return count_of(device, cmd::kQuery, cmd::kGetMode);
}

TEST_F(Loop, OneUnansweredPollDoesNotMakeTheSameBoardNew) {
    dev::Device& device = put_in_fixture(board("SN-1"));
    StationRun station(loop_options());
    ASSERT_TRUE(updated(device));
    const std::size_t before = polls(device);
    device.add_fault(fault(FaultKind::Silent, cmd::kQuery, cmd::kGetMode));
    // The unanswered poll, then enough answered ones that a board taken
    // for new would have been erased again (a board in its application
    // is asked GetMode four times before its erase).
    const bool polled = device.wait_for_command(cmd::kQuery, cmd::kGetMode, before + 8, 30s);
    EXPECT_EQ(station.stop(), ExitCode::Interrupted);
    ASSERT_TRUE(polled) << station.out();

    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kEraseFlash), 1u);
    EXPECT_EQ(records().size(), 1u) << file_text(report);
}

TEST_F(Loop, TheSameBoardBackAfterASilenceIsNotUpdatedTwice) {
    dev::Device& device = put_in_fixture(board("SN-1"));
    StationRun station(loop_options());
    ASSERT_TRUE(updated(device));
    const std::size_t before = polls(device);
    // Silent long enough to count as taken off; then it answers again,
    // with the serial number of the board just done.
    device.add_fault(fault(FaultKind::Silent, cmd::kQuery, cmd::kGetMode, 1, station::kSilentPollsForGone));
    const bool polled =
        device.wait_for_command(cmd::kQuery, cmd::kGetMode, before + station::kSilentPollsForGone + 6, 60s);
    EXPECT_EQ(station.stop(), ExitCode::Interrupted);
    ASSERT_TRUE(polled) << station.out();

    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kEraseFlash), 1u);
    EXPECT_EQ(records().size(), 1u) << file_text(report);
    EXPECT_TRUE(contains(station.out(), "[" + fixture.port() + "] the board just done (serial SN-1) answers again"))
        << station.out();
}

TEST_F(Loop, ABoardSwappedBetweenTwoPollsIsUpdated) {
    const dev::Device& first = put_in_fixture(board("SN-1"));
    StationRun station(loop_options());
    ASSERT_TRUE(updated_and_polled(first));
    // The next board is in before the station looks again: every poll
    // is answered, but by another board.
    const dev::Device& second = put_in_fixture(board("SN-2"));
    const bool second_updated = updated_and_polled(second);
    EXPECT_EQ(station.stop(), ExitCode::Interrupted);
    ASSERT_TRUE(second_updated) << station.out() << "\n--- err\n" << station.err();

    EXPECT_TRUE(flash_holds(second, image));
    EXPECT_EQ(count_of(first, cmd::kControl, cmd::kEraseFlash), 1u);
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u) << file_text(report);
    EXPECT_EQ(recs[0].at("device").at("info_record").at(4), "SN-1");
    EXPECT_EQ(recs[1].at("device").at("info_record").at(4), "SN-2");
}

// ---------------------------------------------------------------------------
// Backups, board after board.

TEST_F(Loop, EveryBoardsBackupIsANewFileNamedForIt) {
    const Bytes old_a = make_image(kLoopImageSize, "KR442OLD", 3);
    const Bytes old_b = make_image(kLoopImageSize, "KR442OLD", 4);
    const Bytes earlier{'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    const std::string taken = dir.write("backup-SN-A-1.bin", earlier);
    cli::StationOptions options = loop_options();
    options.run.backup_path = (dir.path() / "backup.bin").string();

    const dev::Device& first = put_in_fixture(board("SN-A", old_a));
    StationRun station(options);
    ASSERT_TRUE(updated_and_polled(first));
    take_off();
    const dev::Device& second = put_in_fixture(board("SN-B", old_b));
    const bool second_updated = updated_and_polled(second);
    EXPECT_EQ(station.stop(), ExitCode::Interrupted);
    ASSERT_TRUE(second_updated) << station.out() << "\n--- err\n" << station.err();

    // What a backup of a board holding `old` holds: its ID block in an
    // erased loader area, and as much application as the new image has.
    auto backup_of = [&](const Bytes& old) {
        IdBlock id{};
        std::copy_n(old.begin() + dev::kIdOffset, id.size(), id.begin());
        return image_layout(id, Bytes(old.begin() + kApp, old.begin() + image.size()));
    };
    const std::string a = (dir.path() / "backup-SN-A-2.bin").string();
    const std::string b = (dir.path() / "backup-SN-B-1.bin").string();
    EXPECT_EQ(file_bytes(taken), earlier) << "an earlier backup was replaced";
    EXPECT_EQ(file_bytes(a), backup_of(old_a));
    EXPECT_EQ(file_bytes(b), backup_of(old_b));
    EXPECT_FALSE(fs::exists(dir.path() / "backup.bin"));
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u) << file_text(report);
    EXPECT_EQ(recs[0].at("backup_file"), a) << recs[0];
    EXPECT_EQ(recs[1].at("backup_file"), b) << recs[1];
}

// ---------------------------------------------------------------------------
// One board's reports.

class OneBoard : public Loop {};

TEST_F(OneBoard, QuietStillReportsAFailureOnStandardError) {
    put_in_fixture(update_mode({reply(cmd::kControl, cmd::kEraseFlash, {0x03})}));
    cli::StationOptions options = station_options();
    options.run.style = cli::ProgressStyle::Silent;
    StationRun station(options);
    const auto exit = station.ended_within(60s);
    ASSERT_TRUE(exit) << "the station did not end";
    EXPECT_EQ(*exit, ExitCode::EnterAndErase);
    EXPECT_TRUE(contains(station.err(), "krm4420-update: enter update mode and erase failed")) << station.err();
    EXPECT_EQ(station.out(), "") << "quiet: no progress, no summary";
}

// A failed board's record says why, as the library knew it: the cause's
// kind and the facts that go with it, never a guess from how long it took.
struct CauseCase {
    const char* name;
    dev::Fault fault;
    const char* failed_step;
    const char* kind;
    std::optional<int> status;             // the refusal's status byte
    bool os_error;                         // the port's own words are there
    std::optional<std::uint32_t> address;  // where the step was on the board
};

void PrintTo(const CauseCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr std::uint32_t kSecondBlock = 0x08010400;

class FailedBoardCause : public OneBoard, public testing::WithParamInterface<CauseCase> {};

TEST_P(FailedBoardCause, IsInTheRecord) {
    const CauseCase& c = GetParam();
    put_in_fixture(update_mode({c.fault}));
    StationRun station(station_options());
    const auto exit = station.ended_within(60s);
    ASSERT_TRUE(exit) << "the station did not end";
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    const json& rec = recs[0];
    EXPECT_EQ(rec.at("schema"), 2) << rec;
    EXPECT_EQ(rec.at("result"), "failed") << rec;
    EXPECT_EQ(rec.at("failed_step"), c.failed_step) << rec;
    ASSERT_TRUE(rec.contains("cause") && rec.at("cause").is_object()) << rec;
    const json& cause = rec.at("cause");
    EXPECT_EQ(cause.at("kind"), c.kind) << rec;
    if (c.status) {
        EXPECT_EQ(cause.at("status"), *c.status) << rec;
    } else {
        EXPECT_TRUE(cause.at("status").is_null()) << rec;
    }
    EXPECT_EQ(cause.at("os_error").is_string(), c.os_error) << rec;
    if (c.address) {
        EXPECT_EQ(cause.at("address"), *c.address) << rec;
    } else {
        EXPECT_TRUE(cause.at("address").is_null()) << rec;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedBoardCause,
    testing::Values(CauseCase{"RefusedWrite", reply(cmd::kControl, cmd::kWriteMemory, {0x03}, 2), "program", "refused",
                              3, false, kSecondBlock},
                    CauseCase{"SilentDevice", fault(FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 2, 0),
                              "program", "timeout", std::nullopt, false, kSecondBlock},
                    CauseCase{"PortGoneMidUpdate", fault(FaultKind::DropLine, cmd::kControl, cmd::kWriteMemory, 2, 1),
                              "program", "line", std::nullopt, true, kSecondBlock},
                    CauseCase{"RefusedErase", reply(cmd::kControl, cmd::kEraseFlash, {0x05}),
                              "enter update mode and erase", "refused", 5, false, std::nullopt}),
    [](const testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

TEST_F(OneBoard, WaitZeroLooksOnceAndDoesNotWait) {
    // No board on the fixture.
    const std::string missing = fixture.port();
    cli::StationOptions options = station_options();
    options.wait = true;
    options.wait_limit = 0.0;
    StationRun station(options);
    const auto exit = station.ended_within(20s);
    ASSERT_TRUE(exit) << "--wait 0 waited";
    EXPECT_EQ(*exit, ExitCode::Connect);
    EXPECT_TRUE(contains(station.err(), "no board answered on " + missing)) << station.err();
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].at("failed_step"), "connect");
    EXPECT_EQ(recs[0].at("cause").at("kind"), "timeout") << recs[0];
}

TEST_F(OneBoard, JsonThatCannotBeWrittenFailsTheRunAsTheReportWould) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> full(std::fopen("/dev/full", "w"), &std::fclose);
    ASSERT_TRUE(full) << "no /dev/full";
    const dev::Device& device = put_in_fixture(update_mode());
    cli::StationOptions options = station_options();
    options.json = true;
    StationRun station(options, full.get());
    const auto exit = station.ended_within(60s);
    ASSERT_TRUE(exit) << "the station did not end";
    EXPECT_EQ(*exit, ExitCode::OutputFailed);
    EXPECT_TRUE(contains(station.err(), "writing JSON Lines to standard output failed: No space left on device"))
        << station.err();
    EXPECT_TRUE(flash_holds(device, image));
    EXPECT_EQ(records().size(), 1u) << "the report is written all the same";
}

}  // namespace
}  // namespace krm::test

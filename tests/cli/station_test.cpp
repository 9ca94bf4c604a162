// Several boards at once, as a production line runs the updater: the
// report and the JSON stream as the program writes them, a station waits
// for boards and takes board after board, and Ctrl-C never leaves a board
// counted as passed that was not verified. A board that fails among others,
// and a retry in the stream, run in-process (station_run_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "json_output.h"
#include "sha256.h"
#include "station.h"
#include "updater_fixture.h"

namespace krm::test {
namespace {

namespace fs = std::filesystem;
using Devices = std::vector<std::unique_ptr<devsim::Device>>;

Devices make_devices(std::size_t n, const devsim::Options& options = device_options(1)) {
    Devices devices;
    for (std::size_t i = 0; i < n; ++i) devices.push_back(std::make_unique<devsim::Device>(options));
    return devices;
}

std::vector<std::string> port_args(const Devices& devices) {
    std::vector<std::string> args;
    for (const auto& d : devices) {
        args.push_back("--port");
        args.push_back(d->slave_path());
    }
    return args;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The percents of a board's progress lines for a step ("[port] program  10% ...").
std::vector<int> board_percents(const std::string& out, const std::string& port, const std::string& step) {
    std::vector<int> percents;
    const std::string prefix = "[" + port + "] ";
    for (const auto& line : lines_of(out)) {
        if (!starts_with(line, prefix)) continue;
        const auto p = parse_progress_line(line.substr(prefix.size()));
        if (p && p->label == step) percents.push_back(p->percent);
    }
    return percents;
}

class Station : public UpdaterProgram {
protected:
    std::string report = (dir.path() / "line.jsonl").string();
};

// ---------------------------------------------------------------------------
// The same board named twice.

// Whatever a board's work throws (memory running out, say) fails that
// board alone: the program goes on, the other board finishes, and the board
// is left as a failed read leaves it, with no file of it written.
TEST_F(Station, AnExceptionInABoardsWorkFailsThatBoardAlone) {
    devsim::Options options = device_options(1);
    options.preset = image;
    Devices devices = make_devices(2, options);
    cli::StationOptions station;
    station.operation = cli::Operation::Read;
    for (const auto& d : devices) station.ports.push_back(d->slave_path());
    station.out = (dir.path() / "board.bin").string();
    station.length = 8 * 1024;
    station.run.style = cli::ProgressStyle::Silent;
    std::ostringstream out, err;
    cli::Console console{out, err, {}};
    // The first board to ask, after its first piece of the read, gets the
    // exception; no other call may throw.
    const auto main_thread = std::this_thread::get_id();
    std::atomic<bool> thrown{false};
    console.interrupted = [&] {
        if (std::this_thread::get_id() != main_thread && !thrown.exchange(true))
            throw std::runtime_error("out of memory, say");
        return false;
    };

    EXPECT_EQ(cli::run_station(station, console), cli::ExitCode::SomeBoardsFailed) << err.str();
    ASSERT_TRUE(thrown.load());
    std::size_t failed = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const devsim::Device& device = *devices[i];
        const fs::path file = dir.path() / ("board-" + std::to_string(i + 1) + ".bin");
        SCOPED_TRACE(device.slave_path());
        if (contains(err.str(), "[" + device.slave_path() + "] krm4420-update: internal failed")) {
            ++failed;
            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(device.mode(), 1) << "the board is not restarted after the failure";
        } else {
            EXPECT_EQ(file_bytes(file).size(), kApp + 8 * 1024);
            EXPECT_EQ(device.mode(), 0) << "restarted after its read";
        }
    }
    EXPECT_EQ(failed, 1u) << err.str();
    EXPECT_TRUE(contains(err.str(), "internal error: out of memory, say")) << err.str();
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(contains(entry.path().filename().string(), ".tmp-")) << "a temporary file was left";
}

TEST_F(Station, TwoNamesOfOneBoardAreRefusedBeforeAnythingIsSent) {
    devsim::Device device(device_options(1));
    const std::string link = (dir.path() / "fixture-1").string();
    fs::create_symlink(device.slave_path(), link);
    const ChildResult r = run_updater({"--port", link, "--port", device.slave_path(), image_path});
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, "--port " + link + " and --port " + device.slave_path() + " reach the same device"))
        << describe(r);
    EXPECT_EQ(device.request_count(), 0u);
}

// ---------------------------------------------------------------------------
// A report that cannot be written.

TEST_F(Station, AReportOnAFullDiskFailsTheRunButNotTheBoard) {
    devsim::Device device(device_options(1));
    const ChildResult r = run_updater({"--port", device.slave_path(), "--report", "/dev/full", image_path});
    EXPECT_EQ(r.exit_code, 17) << describe(r);
    EXPECT_TRUE(contains(r.err, "/dev/full")) << describe(r);
    EXPECT_TRUE(contains(r.err, "No space left on device")) << describe(r);
    expect_flash_holds(device, image);
    EXPECT_TRUE(device.finished());
}

TEST_F(Station, AReportKeepsWhatItHeldAndAppendsARecordPerBoard) {
    const std::string earlier = R"({"schema":1,"type":"result","port":"/dev/ttyUSB9","result":"passed"})";
    { std::ofstream(report) << earlier << '\n'; }
    Devices devices = make_devices(2);
    const ChildResult r = run_updater(port_args(devices) + std::vector<std::string>{"--report", report, image_path});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto records = json_lines(file_text(report));
    ASSERT_EQ(records.size(), 3u) << file_text(report);
    EXPECT_EQ(records[0], json::parse(earlier));
    const auto record = by_port({records[1], records[2]});
    for (const auto& d : devices) {
        ASSERT_EQ(record.count(d->slave_path()), 1u) << file_text(report);
        EXPECT_EQ(record.at(d->slave_path()).at("result"), "passed");
    }
}

// ---------------------------------------------------------------------------
// JSON Lines on standard output.

// The progress events of one step of one board: percents that go up to
// 100, at least one for each 10 % passed, and no more than one for each
// 10 % except after a second without one.
void expect_progress_rule(const std::vector<json>& events, const std::string& step, std::uint64_t total) {
    SCOPED_TRACE("progress of " + step);
    ASSERT_FALSE(events.empty());
    std::set<int> tenths;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const json& e = events[i];
        const int percent = e.at("percent");
        const std::uint64_t bytes = e.at("bytes");
        EXPECT_EQ(e.at("total"), total) << e;
        EXPECT_EQ(percent, static_cast<int>(bytes * 100 / total)) << e;
        tenths.insert(percent / 10);
        if (i == 0) continue;
        const json& before = events[i - 1];
        EXPECT_GT(percent, before.at("percent").get<int>()) << e;
        const bool next_tenth = percent / 10 > before.at("percent").get<int>() / 10;
        const double gap = utc_seconds(e.at("time")).value_or(0) - utc_seconds(before.at("time")).value_or(0);
        // The times carry milliseconds of another clock than the program's.
        EXPECT_TRUE(next_tenth || gap >= 0.99) << before << "\n" << e;
    }
    EXPECT_EQ(events.back().at("percent"), 100);
    EXPECT_EQ(events.back().at("bytes"), total);
    for (int tenth = 1; tenth <= 10; ++tenth) EXPECT_EQ(tenths.count(tenth), 1u) << "no event at " << tenth * 10 << " %";
}

TEST_F(Station, JsonLinesTellEachBoardsStepsProgressAndResult) {
    Devices devices = make_devices(2);
    ChildOptions options;
    // Local time far from UTC: a timestamp in local time would show.
    options.env.emplace("TZ", "XYZ-5:30");
    const double before = utc_now();
    const ChildResult r = run_updater(port_args(devices) + std::vector<std::string>{"--json", image_path}, options);
    const double after = utc_now();
    ASSERT_EQ(r.exit_code, 0) << describe(r);

    const std::vector<json> lines = json_lines(r.out);
    // The display went to standard error: without a terminal, a line for
    // each 10 % of each board's passes, prefixed with its port.
    for (const auto& d : devices) {
        EXPECT_TRUE(contains(r.err, "[" + d->slave_path() + "] passed in ")) << r.err;
        for (const char* step : {"program", "verify"})
            EXPECT_EQ(board_percents(r.err, d->slave_path(), step),
                      (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}))
                << step << "\n" << r.err;
    }

    const std::vector<std::string> steps{"enter_and_erase", "program", "verify", "finish", "verify_id", "reboot"};
    for (const auto& d : devices) {
        const std::string port = d->slave_path();
        SCOPED_TRACE(port);
        std::vector<json> mine;
        for (const json& line : lines) {
            EXPECT_EQ(line.at("schema"), 2) << line;
            ASSERT_TRUE(line.contains("port")) << line;
            if (line.at("port") == port) mine.push_back(line);
        }
        ASSERT_GE(mine.size(), 2u);
        EXPECT_EQ(mine.front().at("type"), "board_started");
        EXPECT_EQ(mine.front().at("operation"), "update");
        EXPECT_EQ(mine.back().at("type"), "result");
        EXPECT_EQ(of_type(mine, "result").size(), 1u);
        for (const json& e : mine) {
            if (e.at("type") == "result") continue;
            EXPECT_TRUE(e.contains("time") && utc_seconds(e.at("time"))) << e;
        }

        // Each step starts, then ends well, before the next starts.
        std::vector<std::string> started, ended;
        std::string open;
        for (const json& e : mine) {
            if (e.at("type") == "step_started") {
                EXPECT_EQ(open, "") << "step " << e.at("step") << " starts inside " << open;
                open = e.at("step");
                started.push_back(open);
            } else if (e.at("type") == "step_ended") {
                EXPECT_EQ(e.at("step"), open) << e;
                EXPECT_EQ(e.at("ok"), true) << e;
                EXPECT_TRUE(e.at("seconds").is_number()) << e;
                ended.push_back(e.at("step"));
                open.clear();
            } else if (e.at("type") == "progress") {
                EXPECT_EQ(e.at("step"), open) << "progress outside its step: " << e;
            }
        }
        EXPECT_EQ(started, steps);
        EXPECT_EQ(ended, steps);

        const std::uint64_t app_bytes = image.size() - kApp;
        for (const char* step : {"program", "verify"}) {
            std::vector<json> progress;
            for (const json& e : of_type(mine, "progress"))
                if (e.at("step") == step) progress.push_back(e);
            expect_progress_rule(progress, step, app_bytes);
        }

        const json& rec = mine.back();
        EXPECT_EQ(rec.at("operation"), "update");
        EXPECT_EQ(rec.at("port"), port);
        // A pty has no USB identity.
        EXPECT_EQ(rec.at("usb"), (json{{"vid", nullptr}, {"pid", nullptr}, {"serial", nullptr}}));
        const json& device_info = rec.at("device");
        EXPECT_EQ(device_info.at("mode"), 1);
        EXPECT_EQ(device_info.at("info_record"), (json{"KRM4420", "LOADER", "1.0.0", "DEVSIM", "SN-0000-0001"}));
        EXPECT_EQ(device_info.at("info_text"), "KRM4420 simulate") << "the library's first 16 characters";
        EXPECT_EQ(device_info.at("finish_status"), 1) << "the status the finish read, not the erased board's 0";
        const json& img = rec.at("image");
        EXPECT_EQ(img.at("path"), image_path);
        EXPECT_EQ(img.at("format"), "raw binary");
        EXPECT_EQ(img.at("size"), image.size());
        EXPECT_EQ(img.at("sha256"), sha256_hex(image));
        EXPECT_EQ(img.at("id"), "KR442T01");
        EXPECT_EQ(rec.at("result"), "passed");
        EXPECT_TRUE(rec.at("failed_step").is_null());
        EXPECT_TRUE(rec.at("library_code").is_null());
        EXPECT_EQ(rec.at("exit_code"), 0);
        ASSERT_TRUE(rec.at("steps").is_object()) << rec;
        for (const std::string& step : steps)
            EXPECT_TRUE(rec.at("steps").contains(step) && rec.at("steps").at(step).is_number()) << step << " in " << rec;
        EXPECT_EQ(rec.at("retries"), 0);
        EXPECT_EQ(rec.at("blocks_skipped"), 0);
        const auto started_at = utc_seconds(rec.at("started"));
        const auto ended_at = utc_seconds(rec.at("ended"));
        ASSERT_TRUE(started_at && ended_at) << rec;
        EXPECT_GE(*started_at, before - 1.0) << rec;
        EXPECT_LE(*started_at, *ended_at) << rec;
        EXPECT_LE(*ended_at, after + 1.0) << rec;
        EXPECT_NEAR(rec.at("seconds").get<double>(), *ended_at - *started_at, 0.05) << rec;
        expect_flash_holds(*d, image);
    }
    EXPECT_EQ(of_type(lines, "result").size(), devices.size());
}

// ---------------------------------------------------------------------------
// A station that waits for boards.

// True when a thread of the process sleeps in a timed sleep: a station's
// board thread between two looks at a port that is not there yet.
bool sleeps_between_looks(pid_t pid) {
    std::error_code ec;
    fs::directory_iterator task(fs::path("/proc") / std::to_string(pid) / "task", ec);
    for (; !ec && task != fs::directory_iterator(); task.increment(ec)) {
        std::ifstream in(task->path() / "syscall");
        long number = -1;
        if (!(in >> number)) continue;
        if (number == SYS_clock_nanosleep) return true;
#ifdef SYS_nanosleep
        if (number == SYS_nanosleep) return true;
#endif
    }
    return false;
}

TEST_F(Station, WaitTakesABoardWhosePortAppearsLater) {
    const std::string link = (dir.path() / "fixture-1").string();
    std::unique_ptr<devsim::Device> device;
    pid_t child = 0;
    ChildOptions options;
    options.on_started = [&](pid_t pid) { child = pid; };
    options.interrupt_when = [&](const std::string&) {
        // The board is put on the fixture once the station has looked for
        // it and found no port.
        if (!device && sleeps_between_looks(child)) {
            device = std::make_unique<devsim::Device>(device_options(1));
            fs::create_symlink(device->slave_path(), link);
        }
        return false;
    };
    const ChildResult r = run_updater({"--wait", "--wait-timeout", "20", "--port", link, image_path}, options);
    ASSERT_TRUE(device) << "the station never waited\n" << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    expect_flash_holds(*device, image);
    EXPECT_LT(r.seconds, 20.0);
}

TEST_F(Station, WaitWithoutABoardEndsAtItsLimitWithTheConnectCode) {
    const std::string missing = (dir.path() / "fixture-1").string();
    const ChildResult r =
        run_updater({"--wait", "--wait-timeout", "1", "--json", "--report", report, "--port", missing, image_path});
    EXPECT_EQ(r.exit_code, 5) << describe(r);
    EXPECT_TRUE(contains(r.err, "no board answered on " + missing + " within 1.0 s")) << describe(r);
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_LT(r.seconds, 10.0);
    // The port's outcome is on record, in the stream and in the report.
    const auto streamed = of_type(json_lines(r.out), "result");
    const auto reported = json_lines(file_text(report));
    ASSERT_EQ(streamed.size(), 1u) << r.out;
    ASSERT_EQ(reported.size(), 1u) << file_text(report);
    EXPECT_EQ(streamed[0], reported[0]);
    EXPECT_EQ(reported[0].at("port"), missing);
    EXPECT_EQ(reported[0].at("result"), "failed");
    EXPECT_EQ(reported[0].at("failed_step"), "connect");
    EXPECT_EQ(reported[0].at("exit_code"), 5);
}

TEST_F(Station, CtrlCEndsAWaitWithoutLimit) {
    const std::string missing = (dir.path() / "fixture-1").string();
    pid_t child = 0;
    bool waited = false;
    ChildOptions options;
    options.on_started = [&](pid_t pid) { child = pid; };
    options.interrupt_when = [&](const std::string&) { return waited = waited || sleeps_between_looks(child); };
    // A bare --wait before another option waits without limit.
    const ChildResult r = run_updater({"--wait", "--report", report, "--port", missing, image_path}, options);
    ASSERT_TRUE(waited) << describe(r);
    EXPECT_EQ(r.exit_code, 130) << describe(r);
    const auto reported = json_lines(file_text(report));
    ASSERT_EQ(reported.size(), 1u) << file_text(report);
    EXPECT_EQ(reported[0].at("result"), "interrupted");
    EXPECT_EQ(reported[0].at("exit_code"), 130);
    EXPECT_LT(r.seconds, 30.0);
}

// --wait is a flag: the word after it is the image, and the limit is an
// option of its own, on either side of it.
TEST_F(Station, WaitSpellingsTakeTheWordAfterWaitAsTheImage) {
    const std::vector<std::vector<std::string>> spellings = {
        {"--wait", "{image}"},
        {"--wait", "--wait-timeout", "5", "{image}"},
        {"--wait-timeout", "5", "--wait", "{image}"},
        {"update", "--wait", "--wait-timeout", "0", "{image}"},
    };
    for (const auto& spelling : spellings) {
        std::string line;
        for (const auto& word : spelling) line += " " + word;
        SCOPED_TRACE(line);
        devsim::Device device(device_options(1));
        std::vector<std::string> args;
        for (const auto& word : spelling) {
            args.push_back(word == "{image}" ? image_path : word);
            if (word == "--wait") args.insert(args.end(), {"--port", device.slave_path()});
        }
        const ChildResult r = run_updater(args);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        expect_flash_holds(device, image);
    }
}

// Board after board on one fixture: the port is a link that the fixture
// points at whichever board lies in it.
TEST_F(Station, LoopUpdatesBoardAfterBoardUntilCtrlC) {
    const std::string link = (dir.path() / "fixture-1").string();
    auto first = std::make_unique<devsim::Device>(device_options(1));
    fs::create_symlink(first->slave_path(), link);
    std::unique_ptr<devsim::Device> second;
    enum class Stage { First, FirstTakenOff, Second } stage = Stage::First;
    ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.interrupt_when = [&](const std::string& out) {
        const std::size_t records = complete_records(report);
        if (stage == Stage::First && records >= 1) {
            first->close_line();
            fs::remove(link);
            stage = Stage::FirstTakenOff;
        }
        // The station saw the board go and waits for the next.
        if (stage == Stage::FirstTakenOff && contains(out, "[" + link + "] waiting\n")) {
            second = std::make_unique<devsim::Device>(device_options(1));
            fs::create_symlink(second->slave_path(), link);
            stage = Stage::Second;
        }
        return stage == Stage::Second && records >= 2;
    };
    const ChildResult r = run_updater({"--loop", "--port", link, "--report", report, image_path}, options);
    ASSERT_EQ(stage, Stage::Second) << describe(r);
    EXPECT_EQ(r.exit_code, 130) << describe(r);

    const auto records = json_lines(file_text(report));
    ASSERT_EQ(records.size(), 2u) << file_text(report);
    for (const json& rec : records) {
        EXPECT_EQ(rec.at("port"), link) << rec;
        EXPECT_EQ(rec.at("result"), "passed") << rec;
    }
    expect_flash_holds(*first, image);
    expect_flash_holds(*second, image);
    EXPECT_EQ(summary_row(r.out, link), (std::vector<std::string>{link, "-", "2", "0"})) << r.out;
}

// ---------------------------------------------------------------------------
// Ctrl-C with several boards at work.

// True once every byte the device received belongs to a whole frame (the
// device may still be reading what the program wrote before it ended).
bool only_whole_frames_arrive(const devsim::Device& device) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        std::uint64_t framed = 0;
        for (const devsim::Request& r : device.requests()) framed += r.wire.size();
        const devsim::Counters c = device.counters();
        if (c.bytes_received == framed && c.bad_crc == 0 && c.bad_frame == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        device.wait_for_requests(device.request_count() + 1, std::chrono::milliseconds(50));
    }
}

TEST_F(Station, CtrlCStopsEveryBoardBetweenBlocksAndPassesNone) {
    devsim::Options paced = device_options(1);
    paced.baud = 115200;  // about 90 ms a block: time to be interrupted
    Devices devices = make_devices(3, paced);
    ChildOptions options;
    options.interrupt_when = [&](const std::string& out) {
        return std::all_of(devices.begin(), devices.end(), [&](const auto& d) {
            return contains(out, "[" + d->slave_path() + "] program  10%");
        });
    };
    const ChildResult r =
        run_updater(port_args(devices) + std::vector<std::string>{"--report", report, image_path}, options);
    EXPECT_EQ(r.exit_code, 130) << describe(r);

    auto record = by_port(json_lines(file_text(report)));
    ASSERT_EQ(record.size(), devices.size()) << file_text(report);
    for (const auto& d : devices) {
        const std::string port = d->slave_path();
        SCOPED_TRACE(port);
        const json& rec = record[port];
        EXPECT_EQ(rec.at("result"), "interrupted") << rec;
        EXPECT_EQ(rec.at("exit_code"), 130) << rec;
        EXPECT_EQ(summary_row(r.out, port).at(2), "interrupted") << r.out;
        // Stopped within the programming pass, before the ID block.
        EXPECT_LT(count_of(*d, cmd::kControl, cmd::kWriteMemory), kBlocks);
        EXPECT_EQ(count_of(*d, cmd::kControl, cmd::kFinishUpdate), 0u);
        EXPECT_EQ(count_of(*d, cmd::kControl, cmd::kReboot), 0u);
        EXPECT_FALSE(d->finished());
        // Every request went out whole: nothing cut off in the middle of a block.
        EXPECT_TRUE(only_whole_frames_arrive(*d)) << d->counters().bytes_received << " bytes received";
    }
}

}  // namespace
}  // namespace krm::test

// The station's run of boards in this process, each on an in-memory line:
// a board that fails must not take the others down nor hide among them, and
// the report and the JSON stream must say exactly what happened to each.
// Waiting, looping, Ctrl-C and the stream's timestamps as the program meets
// them stay in station_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json_output.h"
#include "update_bench.h"

namespace krm::test {
namespace {

namespace cmd = dev::cmd;
using cli::ExitCode;
using dev::FaultKind;

constexpr std::size_t kBlocks = 20;
constexpr std::size_t kImageSize = kApp + kBlocks * 1024;

class Station : public testing::Test {
protected:
    StationBench s;
    Bytes image = make_image(kImageSize);
    std::string image_path = s.dir.write("firmware.bin", image);
    std::string report = (s.dir.path() / "line.jsonl").string();

    cli::StationOptions update_options() {
        cli::StationOptions o = s.options();
        o.run.image_path = image_path;
        return o;
    }
};

// ---------------------------------------------------------------------------
// One of four boards goes silent in the middle of programming.

TEST_F(Station, ABoardThatGoesSilentFailsAloneWhileTheOthersVerify) {
    constexpr std::size_t kSilent = 2;
    std::vector<const dev::Device*> devices;
    for (std::size_t i = 0; i < 4; ++i) {
        std::vector<dev::Fault> faults;
        // From its third block on the device answers nothing, for ever.
        if (i == kSilent) faults.push_back(fault(FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 3, 0));
        devices.push_back(&s.put_on(update_mode(faults)));
    }
    cli::StationOptions options = update_options();
    options.report = report;
    const RunOutcome r = s.run(options);
    EXPECT_EQ(r.exit, ExitCode::SomeBoardsFailed) << describe(r);

    const auto records = json_lines(file_text(report));
    ASSERT_EQ(records.size(), 4u) << file_text(report);
    auto record = by_port(records);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const dev::Device& device = *devices[i];
        const std::string& port = s.port(i);
        SCOPED_TRACE("board " + std::to_string(i + 1) + " on " + port);
        ASSERT_EQ(record.count(port), 1u);
        const json& rec = record[port];
        const std::vector<std::string> row = summary_row(r.out, port);
        ASSERT_GE(row.size(), 5u) << r.out;
        if (i == kSilent) {
            EXPECT_EQ(rec.at("result"), "failed") << rec;
            EXPECT_EQ(rec.at("failed_step"), "program") << rec;
            EXPECT_EQ(rec.at("library_code"), -23) << rec;
            EXPECT_EQ(rec.at("exit_code"), 8) << rec;
            EXPECT_EQ((std::vector<std::string>{row[2], row[3], row[4]}),
                      (std::vector<std::string>{"failed", "program", "-23"}))
                << r.out;
            // The third block went unanswered, and nothing was sent after it.
            EXPECT_EQ(count_of(device, cmd::kControl, cmd::kWriteMemory), 3u);
            EXPECT_EQ(count_of(device, cmd::kControl, cmd::kFinishUpdate), 0u);
            EXPECT_EQ(count_of(device, cmd::kControl, cmd::kReboot), 0u);
            EXPECT_TRUE(contains(r.err, "[" + port + "] krm4420-update: program failed")) << r.err;
        } else {
            EXPECT_EQ(rec.at("result"), "passed") << rec;
            EXPECT_TRUE(rec.at("failed_step").is_null()) << rec;
            EXPECT_TRUE(rec.at("library_code").is_null()) << rec;
            EXPECT_EQ(rec.at("exit_code"), 0) << rec;
            EXPECT_EQ(row[2], "passed") << r.out;
            EXPECT_TRUE(flash_holds(device, image));
            EXPECT_TRUE(device.finished());
            EXPECT_EQ(device.mode(), 0) << "restarted into the application";
            EXPECT_FALSE(contains(r.err, "[" + port + "]")) << r.err;
        }
    }
}

// ---------------------------------------------------------------------------
// One board run as a station (here for its JSON) keeps its step's own code.

TEST_F(Station, OneBoardAloneKeepsItsStepsExitCode) {
    const dev::Device& device = s.put_on(update_mode({reply(cmd::kControl, cmd::kEraseFlash, {0x03})}));
    cli::StationOptions options = update_options();
    options.json = true;
    const RunOutcome r = s.run(options);
    EXPECT_EQ(r.exit, ExitCode::EnterAndErase) << describe(r);
    const auto records = of_type(json_lines(r.json), "result");
    ASSERT_EQ(records.size(), 1u) << r.json;
    EXPECT_EQ(records[0].at("result"), "failed");
    EXPECT_EQ(records[0].at("exit_code"), 6);
    EXPECT_EQ(records[0].at("failed_step"), "enter update mode and erase");
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kWriteMemory), 0u);
}

// ---------------------------------------------------------------------------
// JSON Lines.

TEST_F(Station, JsonLinesTellOfARetryAndTheRecordCountsIt) {
    // The third block's answer is lost once; --retries 1 sends it again.
    const dev::Device& device = s.put_on(update_mode({fault(FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 3)}));
    cli::StationOptions options = update_options();
    options.json = true;
    options.run.retries = 1;
    const RunOutcome r = s.run(options);
    ASSERT_EQ(r.exit, ExitCode::Success) << describe(r);
    const std::vector<json> lines = json_lines(r.json);
    const auto retries = of_type(lines, "retry");
    ASSERT_EQ(retries.size(), 1u) << r.json;
    EXPECT_EQ(retries[0].at("step"), "program") << retries[0];
    EXPECT_EQ(retries[0].at("attempt"), 1) << retries[0];
    EXPECT_EQ(retries[0].at("limit"), 1) << retries[0];
    EXPECT_EQ(retries[0].at("code"), -23) << retries[0];
    const auto records = of_type(lines, "result");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("result"), "passed");
    EXPECT_EQ(records[0].at("retries"), 1);
    EXPECT_TRUE(flash_holds(device, image));
}

}  // namespace
}  // namespace krm::test

// The updater's run over a scripted library: which calls it makes in which
// order, and what every failing call turns into (exit code and message),
// including failures that the real library cannot be made to produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "update_library.h"
#include "updater.h"

namespace krm::cli {
namespace {

constexpr std::uint32_t kBlocks = 3;

// Succeeds at everything unless told otherwise; a failure is given as the
// call's name and, for the block calls, the 1-based attempt that fails.
class ScriptedLibrary final : public DeviceLibrary {
public:
    std::vector<std::string> calls;
    std::map<std::string, std::int32_t> fail_with;  // call name -> result code
    std::uint32_t fail_at_attempt = 1;              // which do_update / do_check attempt fails
    std::string id = "KR442T01";
    std::vector<std::uint8_t> finish_statuses;  // what each finish reads in turn; 1 once they are used up

    void get_dll_version(std::int32_t* major, std::int32_t* minor) override {
        *major = 1;
        *minor = 0;
    }
    std::int32_t connect() override { return record("connect"); }
    void disconnect() override { calls.push_back("disconnect"); }
    std::int32_t load_bin_file(const char*, char* out_id, std::uint32_t capacity) override {
        const std::int32_t code = record("load_bin_file");
        if (code == 1) std::snprintf(out_id, capacity, "%s", id.c_str());
        return code;
    }
    std::int32_t enter_update_mode_and_erase_flash() override { return record("enter_update_mode_and_erase_flash"); }
    std::int32_t start() override {
        const std::int32_t code = record("start");
        if (code == 1) written_ = 0;
        return code;
    }
    std::int32_t do_update() override {
        const std::int32_t code = record_block("do_update", ++update_attempts_);
        if (code == 1) ++written_;
        return code;
    }
    std::int32_t is_update_finish(std::int32_t* percent) override {
        calls.push_back("is_update_finish");
        *percent = static_cast<std::int32_t>(written_ * 100 / kBlocks);
        return written_ == kBlocks ? 1 : 0;
    }
    std::int32_t check_start() override {
        const std::int32_t code = record("check_start");
        if (code == 1) checked_ = 0;
        return code;
    }
    std::int32_t do_check() override {
        const std::int32_t code = record_block("do_check", ++check_attempts_);
        if (code == 1) ++checked_;
        return code;
    }
    std::int32_t is_check_finish(std::int32_t* percent) override {
        calls.push_back("is_check_finish");
        *percent = static_cast<std::int32_t>(checked_ * 100 / kBlocks);
        return checked_ == kBlocks ? 1 : 0;
    }
    std::int32_t finish() override {
        const std::int32_t code = record("finish");
        status_read_.reset();
        if (code == 1) status_read_ = finishes_ < finish_statuses.size() ? finish_statuses[finishes_++] : 1;
        return code;
    }
    std::optional<std::uint8_t> finish_status() override { return status_read_; }
    std::int32_t reboot() override { return record("reboot"); }
    void discard_late_answers() override { calls.push_back("discard_late_answers"); }
    std::int32_t check_id_block() override { return record("check_id_block"); }

private:
    std::int32_t record(const std::string& name) {
        calls.push_back(name);
        const auto it = fail_with.find(name);
        return it == fail_with.end() ? 1 : it->second;
    }
    std::int32_t record_block(const std::string& name, std::uint32_t attempt) {
        calls.push_back(name);
        const auto it = fail_with.find(name);
        return it != fail_with.end() && attempt == fail_at_attempt ? it->second : 1;
    }

    std::uint32_t written_ = 0;
    std::uint32_t checked_ = 0;
    std::uint32_t update_attempts_ = 0;
    std::uint32_t check_attempts_ = 0;
    std::size_t finishes_ = 0;
    std::optional<std::uint8_t> status_read_;
};

class ImageFile {
public:
    explicit ImageFile(std::size_t size = 0x10000 + kBlocks * 1024) {
        path_ = std::filesystem::temp_directory_path() /
                ("cli_run_test_" + std::to_string(::getpid()) + "_" + std::to_string(size) + ".bin");
        std::ofstream(path_, std::ios::binary) << std::string(size, '\x5A');
    }
    ~ImageFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

struct RunOutcome {
    ExitCode exit;
    std::string out;
    std::string err;
};

RunOutcome run(
    ScriptedLibrary& library, RunOptions options, std::function<bool()> interrupted = [] { return false; }) {
    static const ImageFile image;
    if (options.image_path.empty()) options.image_path = image.path();
    // A port that passes the look before connecting: the scripted connect decides.
    options.port = "/dev/null";
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err, {}, std::move(interrupted)};
    const ExitCode exit = run_update(options, library, console);
    return {exit, out.str(), err.str()};
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> block_calls(const char* call, const char* query, std::uint32_t n) {
    std::vector<std::string> calls;
    for (std::uint32_t i = 0; i < n; ++i) {
        calls.push_back(call);
        calls.push_back(query);
    }
    return calls;
}

TEST(UpdaterRun, MakesTheDialogsCallsInTheDialogsOrder) {
    ScriptedLibrary library;
    RunOptions options;
    options.verify = true;
    const RunOutcome r = run(library, options);
    ASSERT_EQ(r.exit, ExitCode::Success) << r.err;

    std::vector<std::string> expected{"load_bin_file", "connect", "enter_update_mode_and_erase_flash", "start"};
    const auto programming = block_calls("do_update", "is_update_finish", kBlocks);
    expected.insert(expected.end(), programming.begin(), programming.end());
    expected.push_back("check_start");
    const auto verifying = block_calls("do_check", "is_check_finish", kBlocks);
    expected.insert(expected.end(), verifying.begin(), verifying.end());
    // Finish writes the ID block after the verify pass: it is read back
    // before the restart.
    expected.insert(expected.end(), {"finish", "check_id_block", "reboot", "disconnect"});
    EXPECT_EQ(library.calls, expected);
    EXPECT_TRUE(contains(r.out, "Update finished, system will restart after 3 sec.")) << r.out;
}

TEST(UpdaterRun, WithoutVerifyNothingIsReadBack) {
    ScriptedLibrary library;
    RunOptions options;
    options.verify = false;
    const RunOutcome r = run(library, options);
    ASSERT_EQ(r.exit, ExitCode::Success) << r.err;
    for (const char* call : {"check_start", "do_check", "check_id_block"})
        EXPECT_EQ(std::count(library.calls.begin(), library.calls.end(), call), 0) << call;
}

TEST(UpdaterRun, VerifiesByDefault) {
    ScriptedLibrary library;
    const RunOutcome r = run(library, {});
    ASSERT_EQ(r.exit, ExitCode::Success) << r.err;
    EXPECT_EQ(std::count(library.calls.begin(), library.calls.end(), "do_check"), kBlocks);
    EXPECT_EQ(std::count(library.calls.begin(), library.calls.end(), "check_id_block"), 1);
}

// An image that ends within the loader area is refused before the port is
// touched: the programming pass would refuse it only after the erase.
TEST(UpdaterRun, AnImageWithoutApplicationAreaNeverReachesThePort) {
    for (const std::size_t size : {std::size_t{0x10000}, std::size_t{0xFFF0}}) {
        const ImageFile image(size);
        ScriptedLibrary library;
        RunOptions options;
        options.image_path = image.path();
        const RunOutcome r = run(library, options);
        EXPECT_EQ(r.exit, ExitCode::WrongId) << size;
        EXPECT_EQ(library.calls, std::vector<std::string>{"load_bin_file"}) << size;
        EXPECT_TRUE(contains(r.err, "Warning!!! This is not a correct file!!!")) << r.err;
        EXPECT_TRUE(contains(r.err, "holds no application")) << r.err;
    }
}

struct FailureCase {
    const char* call;
    std::int32_t code;
    std::uint32_t attempt;
    ExitCode exit;
    std::vector<std::string> parts;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.call << " " << c.code;
}

class UpdaterRunFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdaterRunFailure, EndsWithTheStepsExitCodeAndNamesStepAndCode) {
    const FailureCase& c = GetParam();
    ScriptedLibrary library;
    library.fail_with[c.call] = c.code;
    library.fail_at_attempt = c.attempt;
    RunOptions options;
    options.verify = true;
    const RunOutcome r = run(library, options);

    EXPECT_EQ(r.exit, c.exit) << r.err;
    const std::string step(exit_code_info(c.exit).step);
    EXPECT_TRUE(contains(r.err, "krm4420-update: " + step + " failed: ")) << r.err;
    for (const auto& part : c.parts) EXPECT_TRUE(contains(r.err, part)) << "missing \"" << part << "\" in\n" << r.err;
    // The failing call is the last one before the library is let go.
    ASSERT_GE(library.calls.size(), 2u);
    EXPECT_EQ(library.calls[library.calls.size() - 2], c.call);
    EXPECT_EQ(library.calls.back(), "disconnect");
    EXPECT_FALSE(contains(r.out, "Update finished"));
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, UpdaterRunFailure,
    ::testing::Values(
        FailureCase{"connect", -5, 1, ExitCode::Connect, {"MCU_Update_Connect returned -5", "receiver thread"}},
        FailureCase{"enter_update_mode_and_erase_flash",
                    -21,
                    1,
                    ExitCode::EnterAndErase,
                    {"MCU_Update_EnterUpdateModeAndEraseFlash returned -21", "power-cycle"}},
        FailureCase{"start", -1, 1, ExitCode::Start, {"MCU_Update_Start returned -1"}},
        FailureCase{"do_update",
                    -23,
                    2,
                    ExitCode::Program,
                    {"MCU_Update_DoUpdate returned -23", "block 2 of 3 at device address 0x08010400"}},
        FailureCase{
            "check_start", -1, 1, ExitCode::CheckStart, {"MCU_Update_Check_Start returned -1", "Check error!!!"}},
        FailureCase{"do_check",
                    -23,
                    3,
                    ExitCode::Verify,
                    {"MCU_Update_DoCheck returned -23", "verify mismatch at address 0x08010800"}},
        FailureCase{"do_check", -25, 1, ExitCode::Verify, {"MCU_Update_DoCheck returned -25", "reading block 1 of 3"}},
        FailureCase{"finish", -2, 1, ExitCode::Finish, {"MCU_Update_Finish returned -2", "finish status"}},
        FailureCase{"check_id_block",
                    -23,
                    1,
                    ExitCode::VerifyId,
                    {"reading the ID block back from 0x0800FFE0", "differs from the image's", "Check error!!!"}},
        FailureCase{"reboot", 0, 1, ExitCode::Reboot, {"MCU_Update_Reboot returned 0"}}));

// The library's finish succeeds whatever status byte the board reports; the
// updater counts only status 1 as finished. Anything else fails the finish
// (a retry finishes again), and the board is not restarted into nothing.
struct FinishStatusCase {
    const char* name;
    std::vector<std::uint8_t> statuses;  // read by each finish in turn
    int retries;
    ExitCode exit;
    std::vector<std::string> parts;  // on standard error
    long finishes;
};

void PrintTo(const FinishStatusCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterRunFinishStatus : public ::testing::TestWithParam<FinishStatusCase> {};

TEST_P(UpdaterRunFinishStatus, OnlyStatusOneIsFinished) {
    const FinishStatusCase& c = GetParam();
    ScriptedLibrary library;
    library.finish_statuses = c.statuses;
    RunOptions options;
    options.retries = c.retries;
    const RunOutcome r = run(library, options);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    for (const auto& part : c.parts) EXPECT_TRUE(contains(r.err, part)) << "missing \"" << part << "\" in\n" << r.err;
    EXPECT_EQ(std::count(library.calls.begin(), library.calls.end(), "finish"), c.finishes);
    EXPECT_EQ(std::count(library.calls.begin(), library.calls.end(), "reboot"), c.exit == ExitCode::Success ? 1 : 0);
    EXPECT_EQ(contains(r.out, "Update finished"), c.exit == ExitCode::Success) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, UpdaterRunFinishStatus,
    ::testing::Values(
        FinishStatusCase{"Finished", {1}, 0, ExitCode::Success, {}, 1},
        FinishStatusCase{"NotFinished",
                         {0},
                         0,
                         ExitCode::Finish,
                         {"krm4420-update: finish failed: ",
                          "the finish was acknowledged, but the board reports finish status 0 (1 means finished)",
                          "will not start the application"},
                         1},
        FinishStatusCase{"StatusTwo", {2}, 0, ExitCode::Finish, {"the board reports finish status 2"}, 1},
        FinishStatusCase{
            "NotFinishedUntilTheRetry",
            {0, 1},
            1,
            ExitCode::Success,
            {"finishing the update, retry 1 of 1", "MCU_Update_Finish returned 1: the board reports finish status 0"},
            2},
        FinishStatusCase{"NotFinishedAfterEveryRetry", {0, 0, 0}, 2, ExitCode::Finish, {"after 2 retries"}, 3}),
    [](const ::testing::TestParamInfo<FinishStatusCase>& info) { return std::string(info.param.name); });

TEST(UpdaterRun, AFailedLoadNeverReachesThePort) {
    ScriptedLibrary library;
    library.fail_with["load_bin_file"] = -1;
    const RunOutcome r = run(library, {});
    EXPECT_EQ(r.exit, ExitCode::Load);
    EXPECT_EQ(library.calls, std::vector<std::string>{"load_bin_file"});
    EXPECT_TRUE(contains(r.err, "MCU_Update_LoadBinFile returned -1: the file holds no bytes")) << r.err;
}

TEST(UpdaterRun, RefusesAnIdThatDoesNotBeginWithKR442) {
    for (const char* id : {"KR44", "kr442T01", "XR442T01", ""}) {
        ScriptedLibrary library;
        library.id = id;
        const RunOutcome r = run(library, {});
        EXPECT_EQ(r.exit, ExitCode::WrongId) << id;
        EXPECT_EQ(library.calls, std::vector<std::string>{"load_bin_file"}) << id;
    }
}

TEST(UpdaterRun, AnInterruptStopsBeforeTheNextStep) {
    ScriptedLibrary library;
    int steps_allowed = 3;  // enter and erase, start, one block
    const RunOutcome r = run(library, {}, [&] { return steps_allowed-- <= 0; });
    EXPECT_EQ(r.exit, ExitCode::Interrupted);
    const std::vector<std::string> expected{"load_bin_file", "connect",   "enter_update_mode_and_erase_flash",
                                            "start",         "do_update", "is_update_finish",
                                            "disconnect"};
    EXPECT_EQ(library.calls, expected);
    EXPECT_TRUE(contains(r.err, "interrupted; the device is left in update mode")) << r.err;
}

TEST(UpdaterRun, RetriesAFailedBlockWhenAllowed) {
    ScriptedLibrary library;
    library.fail_with["do_update"] = -23;
    library.fail_at_attempt = 2;
    RunOptions options;
    options.retries = 1;
    const RunOutcome r = run(library, options);
    EXPECT_EQ(r.exit, ExitCode::Success) << r.err;
    EXPECT_EQ(std::count(library.calls.begin(), library.calls.end(), "do_update"), kBlocks + 1);
    // Late answers to the failed request are let go before it is sent again.
    const auto first_failure = std::find(library.calls.begin(), library.calls.end(), "do_update") + 2;
    ASSERT_LT(first_failure + 1, library.calls.end());
    EXPECT_EQ(*first_failure, "do_update");
    EXPECT_EQ(*(first_failure + 1), "discard_late_answers");
    EXPECT_EQ(*(first_failure + 2), "do_update");
    EXPECT_EQ(std::count(library.calls.begin(), library.calls.end(), "discard_late_answers"), 1);
    EXPECT_TRUE(contains(r.err, "block 2 of 3 at 0x08010400, retry 1 of 1")) << r.err;
    EXPECT_TRUE(contains(r.err, "MCU_Update_DoUpdate returned -23: the device refused the write; sending it again"))
        << r.err;
}

}  // namespace
}  // namespace krm::cli

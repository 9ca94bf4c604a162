// The updater's run of one board in this process: the library's update job
// on a simulated board over an in-memory line, and what the program says
// and exits with for each way an update ends. The failures that a real
// library cannot be made to produce are rendered from their Error alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "krm4420/image.h"
#include "update_bench.h"
#include "update_failure.h"

namespace krm::cli {
namespace {

using test::Bytes;
using test::contains;
using test::kApp;
using test::make_image;
using test::RunOutcome;
using Bench = test::UpdateBench;
namespace dev = krm::devsim;
namespace cmd = dev::cmd;

// Blocks in the bench's own image. They are 0x400 bytes apart from 0x08010000 on, so block 2 is at
// 0x08010400 and block 3 at 0x08010800. The ID block is written after them and is therefore write
// number kBlocks + 1.
constexpr std::uint32_t kBlocks = 3;

// Makes the board give the fault's answer without doing what the command asks. With an answer of
// 0x01 to a write, the updater believes the block was written and only reading back can tell
// otherwise.
dev::Fault not_carried_out(dev::Fault f) {
    f.execute = false;
    return f;
}

std::vector<std::string> repeated(const std::string& name, std::size_t n) {
    return std::vector<std::string>(n, name);
}

// The whole conversation is compared, not just its parts, so one extra, missing or swapped command
// fails: 5 to prepare, 3 writes, 3 reads and 5 to finish, 16 in all.
TEST(UpdaterRun, SendsTheDialogsCommandsInTheDialogsOrder) {
    Bench b;
    // A fatal failure inside put_on returns only from put_on; the wrapper ends the test as well,
    // so that nothing runs on a board that was not set up.
    ASSERT_NO_FATAL_FAILURE(b.put_on(test::update_mode()));
    const RunOutcome r = b.run();
    ASSERT_EQ(r.exit, ExitCode::Success) << r.err;

    std::vector<std::string> expected{"GetMode", "GetInfoRecord", "GetInfoText", "Unlock", "EraseFlash"};
    const auto writes = repeated("WriteMemory", kBlocks);
    const auto reads = repeated("ReadMemory", kBlocks);
    expected.insert(expected.end(), writes.begin(), writes.end());
    expected.insert(expected.end(), reads.begin(), reads.end());
    // Finish writes the ID block after the verify pass: it is read back
    // before the restart.
    expected.insert(expected.end(), {"WriteMemory", "FinishUpdate", "GetFinishStatus", "ReadMemory", "Reboot"});
    EXPECT_EQ(b.commands(), expected);
    EXPECT_TRUE(b.board.flash_holds(b.image));
    EXPECT_TRUE(contains(r.out, "Update finished, system will restart after 3 sec.")) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(UpdaterRun, WithoutVerifyNothingIsReadBack) {
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.put_on(test::update_mode()));
    RunOptions options;
    options.verify = false;
    ASSERT_EQ(b.run(options).exit, ExitCode::Success);
    // Zero also rules out the read of the ID block after the finish: switching verify off drops
    // that one along with the three of the verify pass.
    EXPECT_EQ(b.count_of(cmd::kQuery, cmd::kReadMemory), 0u);
}

// An image that ends within the loader area is refused before the port is
// touched: the programming pass would refuse it only after the erase.
TEST(UpdaterRun, AnImageWithoutApplicationAreaNeverReachesThePort) {
    // The first size ends exactly where the application would begin, the second 16 bytes earlier.
    // Both still reach past the 8-byte ID at 0xFFE0, so the missing application is the only ground
    // for refusal.
    for (const std::size_t size : {std::size_t{0x10000}, std::size_t{0xFFF0}}) {
        Bench b;
        ASSERT_NO_FATAL_FAILURE(b.put_on(test::update_mode()));
        RunOptions options;
        options.image_path = b.dir.write("short.bin", make_image(size));
        const RunOutcome r = b.run(options);
        EXPECT_EQ(r.exit, ExitCode::WrongId) << size;
        // The board counts every request it gets, so zero shows that the check came before any
        // talk with it, not merely before the erase.
        EXPECT_EQ(b.board.device().request_count(), 0u) << size;
        EXPECT_TRUE(contains(r.err, "Warning!!! This is not a correct file!!!")) << r.err;
        EXPECT_TRUE(contains(r.err, "holds no application")) << r.err;
    }
}

// An empty file fails while it is being loaded, before there is an ID to check, and so ends with
// the load exit code and not with that of a wrong ID.
TEST(UpdaterRun, AFailedLoadNeverReachesThePort) {
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.put_on(test::update_mode()));
    RunOptions options;
    options.image_path = b.dir.write("empty.bin", {});
    const RunOutcome r = b.run(options);
    EXPECT_EQ(r.exit, ExitCode::Load);
    EXPECT_EQ(b.board.device().request_count(), 0u);
    EXPECT_TRUE(contains(r.err, "MCU_Update_LoadBinFile returned -1: the file holds no bytes")) << r.err;
}

TEST(UpdaterRun, RefusesAnIdThatDoesNotBeginWithKR442) {
    // In turn: the prefix cut short, in lower case, wrong in its first letter and wrong in its
    // fifth. The comparison must cover all five characters and mind the case.
    for (const char* id : {"KR44", "kr442T01", "XR442T01", "KR44XT01"}) {
        Bench b;
        ASSERT_NO_FATAL_FAILURE(b.put_on(test::update_mode()));
        RunOptions options;
        // One block of application follows the loader area, so the image is refused for its ID and
        // not for its size.
        options.image_path = b.dir.write("other.bin", make_image(kApp + 1024, id));
        const RunOutcome r = b.run(options);
        EXPECT_EQ(r.exit, ExitCode::WrongId) << id;
        EXPECT_EQ(b.board.device().request_count(), 0u) << id;
    }
}

// Every refusal of an image, word for word: the dialog's message, then the
// reason a clause a line, then what the updater does about it.
struct ImageRefusalCase {
    const char* name;
    Bytes file;
    // Without a value no hash is asked for, and the check is left out.
    std::optional<std::string> expect_sha256;
    ExitCode exit;
    std::string err;  // {file}: the image's path; {sha256}: its raw layout's hash
};

Bytes text_file(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The search goes on behind the inserted value, so a value that itself contains the field is not
// expanded again. The field must not be empty: an empty one is found at every position, and with a
// value to insert the loop would not end.
std::string replaced(std::string text, const std::string& field, const std::string& value) {
    for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size()))
        text.replace(at, field.size(), value);
    return text;
}

TEST(UpdaterRun, RefusesAnImageWithTheDialogsMessageAndItsReason) {
    const std::string head = "krm4420-update: check image failed: Warning!!! This is not a correct file!!!\n";
    const std::string id_rule = "  a KRM4420 image's ID begins with \"KR442\"; refusing to write this file\n";
    // Each file breaks one rule and keeps those checked before it; the hash case, for one, has a
    // good ID and an application. In the faulty hex line nine characters, ":10000000", come before
    // the first Z, hence column 10. The ID of NUL bytes is printed as an empty string.
    const ImageRefusalCase cases[] = {
        {"AnotherId", make_image(kApp + 1024, "XK442T01"), std::nullopt, ExitCode::WrongId,
         head + "  {file} has the ID \"XK442T01\" at offset 0xFFE0\n" + id_rule},
        {"AnIdOfNuls", make_image(kApp + 1024, std::string(8, '\0')), std::nullopt, ExitCode::WrongId,
         head + "  {file} has the ID \"\" at offset 0xFFE0\n" + id_rule},
        {"TooShortForAnId", make_image(0x8000), std::nullopt, ExitCode::WrongId,
         head + "  {file} is 32768 bytes, too short to hold an ID at offset 0xFFE0\n" + id_rule},
        {"OnlyTheLoaderArea", make_image(kApp), std::nullopt, ExitCode::WrongId,
         head + "  {file} is 65536 bytes: it ends within the 0x10000-byte loader area and holds no application\n"
                "  a KRM4420 image holds its application from offset 0x10000 on; refusing to erase the board for it\n"},
        {"AnotherHash", make_image(kApp + 1024), std::string(64, 'A'), ExitCode::ImageMismatch,
         "krm4420-update: check SHA-256 failed\n"
         "  the image's SHA-256 (of its raw layout) is {sha256}\n"
         "  --expect-sha256 asks for " +
             std::string(64, 'A') +
             "\n"
             "  hint: this is not the image that was released; the board was not touched\n"},
        {"AFaultyHexLine", text_file(":020000040800F2\n:10000000ZZ\n"), std::nullopt, ExitCode::Load,
         "krm4420-update: load image failed: Load bin file is failed.\n"
         "  {file} (Intel HEX): line 2: non-hex character 'Z' at column 10\n"},
    };
    for (const auto& c : cases) {
        // All cases share one test body; the trace puts the case's name into each failure message.
        SCOPED_TRACE(c.name);
        Bench b;
        ASSERT_NO_FATAL_FAILURE(b.put_on(test::update_mode()));
        RunOptions options;
        // The name has no extension, so the hex text must be recognised by its content.
        options.image_path = b.dir.write("image", c.file);
        options.expect_sha256 = c.expect_sha256;
        const RunOutcome r = b.run(options);
        EXPECT_EQ(r.exit, c.exit);
        // Worked out for every case, though only the text of the hash case has a {sha256} to fill;
        // for the others the second replacement changes nothing.
        const std::string sha256 = Image::from_raw(c.file).sha256();
        // The whole of standard error is compared, so a further line, or a changed word or line
        // break, fails the case.
        EXPECT_EQ(r.err, replaced(replaced(c.err, "{file}", options.image_path), "{sha256}", sha256));
        EXPECT_EQ(b.board.device().request_count(), 0u);
    }
}

// ---------------------------------------------------------------------------
// Each step that fails on the board: the exit code, the step, the dialog's
// message and the export's code, and the words of the cause.

struct FailureCase {
    // A board's starting mode and faults, and how the run must then end. The parts are looked for
    // separately, in no set order.
    const char* name;
    std::uint8_t mode;
    std::vector<dev::Fault> faults;
    ExitCode exit;
    std::vector<std::string> parts;  // on standard error
    // Set only where the connection itself must fail. The default lets the other cases leave it
    // out.
    std::optional<std::string> port = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterRunFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdaterRunFailure, EndsWithTheStepsExitCodeAndSaysWhy) {
    const FailureCase& c = GetParam();
    Bench b;
    dev::Options o;
    o.initial_mode = c.mode;
    o.faults = c.faults;
    ASSERT_NO_FATAL_FAILURE(b.put_on(o));
    RunOptions options;
    options.port = c.port;
    const RunOutcome r = b.run(options);

    EXPECT_EQ(r.exit, c.exit) << r.err;
    // The step's words come from the table of exit codes, so this ties the message to the code the
    // run ended with: a right code with another step's message fails.
    const std::string step(exit_code_info(c.exit).step);
    EXPECT_TRUE(contains(r.err, "krm4420-update: " + step + " failed")) << r.err;
    for (const auto& part : c.parts) EXPECT_TRUE(contains(r.err, part)) << "missing \"" << part << "\" in\n" << r.err;
    EXPECT_FALSE(contains(r.out, "Update finished"));
    // A restart may be sent only if all before it succeeded. The one case that expects it is the
    // refused restart, sent once; after an earlier failure a restart would start a board that is
    // not fully written.
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kReboot), c.exit == ExitCode::Reboot ? 1u : 0u);
}

// The number after a fault's answer says which request of that kind it hits, counted over the run;
// left out, it is the first. Write 2 is block 2 at 0x08010400, write 3 is block 3 at 0x08010800,
// and write kBlocks + 1 = 4 is the ID block during the finish. A change in the number or order of
// writes moves these faults to other blocks. Only the refused entry starts in mode 0, where the
// updater has to ask for update mode.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, UpdaterRunFailure,
    ::testing::Values(
        FailureCase{"Connect", 1, {}, ExitCode::Connect, {"MCU_Update_Connect returned -1"}, "no-such-line"},
        FailureCase{"EnterRefused",
                    0,
                    {test::reply(cmd::kControl, cmd::kEnterUpdateMode, {0x03})},
                    ExitCode::EnterAndErase,
                    {"MCU_Update_EnterUpdateModeAndEraseFlash returned -21", "power-cycle"}},
        FailureCase{"WriteRefused",
                    1,
                    {test::reply(cmd::kControl, cmd::kWriteMemory, {0x05}, 2)},
                    ExitCode::Program,
                    {"Update is failed!!!", "MCU_Update_DoUpdate returned -23",
                     "block 2 of 3 at device address 0x08010400", "refused the write with status byte 0x05"}},
        FailureCase{"BlockNotWritten",
                    1,
                    {not_carried_out(test::reply(cmd::kControl, cmd::kWriteMemory, {0x01}, 3))},
                    ExitCode::Verify,
                    {"Check error!!!", "MCU_Update_DoCheck returned -23", "verify mismatch at address 0x08010800"}},
        FailureCase{"ReadAnswerNotAccepted",
                    1,
                    {test::reply(cmd::kQuery, cmd::kReadMemory, {0x00})},
                    ExitCode::Verify,
                    {"MCU_Update_DoCheck returned -25", "reading block 1 of 3"}},
        FailureCase{"FinishStatusUnanswered",
                    1,
                    {test::fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kGetFinishStatus)},
                    ExitCode::Finish,
                    {"Update error!!!", "MCU_Update_Finish returned -2", "finish status"}},
        FailureCase{"IdBlockNotWritten",
                    1,
                    {not_carried_out(test::reply(cmd::kControl, cmd::kWriteMemory, {0x01}, kBlocks + 1))},
                    ExitCode::VerifyId,
                    {"reading the ID block back from 0x0800FFE0", "differs from the image's", "Check error!!!"}},
        FailureCase{"RestartRefused",
                    1,
                    {test::reply(cmd::kControl, cmd::kReboot, {0x00})},
                    ExitCode::Reboot,
                    {"Reboot failed!!!", "MCU_Update_Reboot returned 0", "power-cycle"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The three failures whose cause used to be guessed from the time a call
// took: each is told by what the board did.
struct CauseCase {
    // Not the type of the same name in the JSON tests; the unnamed namespaces keep the two apart.
    const char* name;
    int answer_ms;  // the session's answer time-out
    std::vector<dev::Fault> faults;
    ExitCode exit;
    std::vector<std::string> said;
    // Words that belong to the other causes. Without them a message that named two causes at once
    // would pass.
    std::vector<std::string> not_said;
};

void PrintTo(const CauseCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterRunCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(UpdaterRunCause, IsToldByWhatTheBoardDid) {
    const CauseCase& c = GetParam();
    SessionTimings timings = test::short_session_timings();
    // Set before the bench is built, as the bench takes its timings when constructed. The other
    // timings stay short.
    timings.commands.answer = std::chrono::milliseconds(c.answer_ms);
    Bench b(timings);
    ASSERT_NO_FATAL_FAILURE(b.put_on(test::update_mode(c.faults)));
    const RunOutcome r = b.run();
    EXPECT_EQ(r.exit, c.exit) << r.err;
    for (const auto& part : c.said) EXPECT_TRUE(contains(r.err, part)) << "missing \"" << part << "\" in\n" << r.err;
    for (const auto& part : c.not_said) EXPECT_FALSE(contains(r.err, part)) << "\"" << part << "\" in\n" << r.err;
}

// In the first case two faults meet on the same write: one delays the answer by 1950 ms, the other
// makes it a refusal. It still comes within the 5000 ms allowed, so it must be told as a refusal
// and not as silence. The 300 ms of the silent case come back in its message. With the port gone,
// the advice to use --retries must not appear, as sending again cannot help.
INSTANTIATE_TEST_SUITE_P(
    Failures, UpdaterRunCause,
    ::testing::Values(
        // The loader's time-out is 2 s; 5 s here leaves a refusal after 1.95 s
        // room to arrive on a loaded machine.
        CauseCase{"RefusalAfterNearlyTwoSeconds",
                  5000,
                  {test::with_param(test::fault(dev::FaultKind::Late, cmd::kControl, cmd::kWriteMemory, 2), 1950),
                   test::reply(cmd::kControl, cmd::kWriteMemory, {0x05}, 2)},
                  ExitCode::Program,
                  {"refused the write with status byte 0x05", "the device answered, but refused (status 0x05)"},
                  {"device silent", "the port failed"}},
        CauseCase{
            "SilentDevice",
            300,
            {test::fault(dev::FaultKind::Silent, cmd::kQuery, cmd::kGetMode, 1, 0)},
            ExitCode::EnterAndErase,
            {"MCU_Update_EnterUpdateModeAndEraseFlash returned -1", "device silent", "no answer in 300 ms to GetMode"},
            {"the device answered, but refused", "the port failed"}},
        CauseCase{"PortUnpluggedMidUpdate",
                  300,
                  {test::fault(dev::FaultKind::DropLine, cmd::kControl, cmd::kWriteMemory, 2)},
                  ExitCode::Program,
                  {"MCU_Update_DoUpdate returned -23", "hint: the port failed: ", "the device or its adapter is gone"},
                  {"the device answered, but refused", "device silent", "--retries N"}}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

// Steps whose failure a real library cannot be made to produce once the
// image has been checked: how the updater would report them.
struct RenderCase {
    // The step and export code to put into an Error, and the pieces of text that must come out.
    const char* name;
    Step step;
    std::int32_t code;
    ExitCode exit;
    std::vector<std::string> lines;
};

void PrintTo(const RenderCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterFailureText : public ::testing::TestWithParam<RenderCase> {};

// No board and no run: the Error is made by hand and goes through update_failure and
// failure_lines, which the test calls directly.
TEST_P(UpdaterFailureText, NamesStepMessageAndCode) {
    const RenderCase& c = GetParam();
    Error e = make_error(c.step, Cause::Usage, "the image has nothing beyond its 0x10000-byte loader area");
    e.export_code = c.code;
    FailureContext context;
    context.image_bytes = 0x10000;
    const Failure f = update_failure(e, context);
    EXPECT_EQ(f.exit, c.exit);
    const std::vector<std::string> lines = failure_lines(f);
    // Each piece may be in any of the lines, but must be whole within one: a piece broken over two
    // lines is not found.
    for (const auto& part : c.lines)
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, part); }))
            << "missing \"" << part << "\"";
}

// The words "ends within the 0x10000-byte loader area" are not in the Error made above, which says
// "has nothing beyond"; they have to be added when the failure is put into words, with the image's
// size given in the context.
INSTANTIATE_TEST_SUITE_P(
    Steps, UpdaterFailureText,
    ::testing::Values(RenderCase{"Start",
                                 Step::Start,
                                 -1,
                                 ExitCode::Start,
                                 {"krm4420-update: start programming failed: Start update error!!!",
                                  "MCU_Update_Start returned -1", "ends within the 0x10000-byte loader area"}},
                      RenderCase{"CheckStart",
                                 Step::CheckStart,
                                 -1,
                                 ExitCode::CheckStart,
                                 {"krm4420-update: start verify failed: Check error!!!",
                                  "MCU_Update_Check_Start returned -1"}}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// The library's finish succeeds whatever status byte the board reports; the
// updater counts only status 1 as finished. Anything else fails the finish
// (a retry finishes again), and the board is not restarted into nothing.
struct FinishStatusCase {
    const char* name;
    std::vector<dev::Fault> faults;
    int retries;
    ExitCode exit;
    std::vector<std::string> parts;  // on standard error
    // Finish commands the board must have received: the first one and one for each retry used.
    std::size_t finishes;
};

void PrintTo(const FinishStatusCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterRunFinishStatus : public ::testing::TestWithParam<FinishStatusCase> {};

TEST_P(UpdaterRunFinishStatus, OnlyStatusOneIsFinished) {
    const FinishStatusCase& c = GetParam();
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.put_on(test::update_mode(c.faults)));
    RunOptions options;
    options.retries = c.retries;
    const RunOutcome r = b.run(options);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    for (const auto& part : c.parts) EXPECT_TRUE(contains(r.err, part)) << "missing \"" << part << "\" in\n" << r.err;
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kFinishUpdate), c.finishes);
    // Success and restart go together: any other end must leave the board without a restart and
    // the output without the closing message.
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kReboot), c.exit == ExitCode::Success ? 1u : 0u);
    EXPECT_EQ(contains(r.out, "Update finished"), c.exit == ExitCode::Success) << r.out;
}

// Acknowledges the first count finishes without doing them, so the board goes on reporting finish
// status 0. The next finish after those is carried out.
dev::Fault finish_not_carried_out(std::uint32_t count) {
    dev::Fault f = test::reply(cmd::kControl, cmd::kFinishUpdate, {0x01}, 1, count);
    f.execute = false;
    return f;
}

// With one finish skipped and one retry, the first attempt reads status 0, the second is carried
// out and reads 1: two finishes and success. With three skipped and two retries, all 1 + 2 = 3
// attempts read 0 and the run fails. In the case of status 2 the finish is done and only the
// answer to the status query is replaced, so the updater must go by the reported byte.
INSTANTIATE_TEST_SUITE_P(
    Statuses, UpdaterRunFinishStatus,
    ::testing::Values(
        FinishStatusCase{"Finished", {}, 0, ExitCode::Success, {}, 1},
        FinishStatusCase{"NotFinished",
                         {finish_not_carried_out(1)},
                         0,
                         ExitCode::Finish,
                         {"krm4420-update: finish failed: ",
                          "the finish was acknowledged, but the board reports finish status 0 (1 means finished)",
                          "will not start the application"},
                         1},
        FinishStatusCase{"StatusTwo",
                         {test::reply(cmd::kQuery, cmd::kGetFinishStatus, {0x02})},
                         0,
                         ExitCode::Finish,
                         {"the board reports finish status 2"},
                         1},
        FinishStatusCase{"NotFinishedUntilTheRetry",
                         {finish_not_carried_out(1)},
                         1,
                         ExitCode::Success,
                         {"finishing the update, retry 1 of 1",
                          "MCU_Update_Finish returned 1: the finish was acknowledged, but the board reports finish "
                          "status 0"},
                         2},
        FinishStatusCase{
            "NotFinishedAfterEveryRetry", {finish_not_carried_out(3)}, 2, ExitCode::Finish, {"after 2 retries"}, 3}),
    [](const ::testing::TestParamInfo<FinishStatusCase>& info) { return std::string(info.param.name); });

// The second argument of run is asked whether to stop. It looks at the board's own count, so the
// interrupt comes at the same point in each run, whatever the machine's speed.
TEST(UpdaterRun, AnInterruptStopsBeforeTheNextStep) {
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.put_on(test::update_mode()));
    // Ctrl-C once the first block has been written.
    const RunOutcome r = b.run({}, [&] { return b.count_of(cmd::kControl, cmd::kWriteMemory) >= 1; });
    EXPECT_EQ(r.exit, ExitCode::Interrupted);
    // Exactly one: the block under way is completed, and the next is not begun.
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kWriteMemory), 1u);
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kFinishUpdate), 0u);
    EXPECT_TRUE(contains(r.err, "interrupted; the device is left in update mode")) << r.err;
}

// Ctrl-C while the restart is retried: the board holds the whole image,
// finished and its ID block checked; it only needs a power cycle.
TEST(UpdaterRun, AnInterruptDuringTheRestartsRetrySaysTheBoardIsWrittenAndFinished) {
    // The first restart goes unanswered, and the two retries allowed keep the run going long
    // enough for the interrupt to be noticed between attempts.
    Bench b;
    ASSERT_NO_FATAL_FAILURE(
        b.put_on(test::update_mode({test::fault(dev::FaultKind::Silent, cmd::kControl, cmd::kReboot)})));
    RunOptions options;
    options.retries = 2;
    const RunOutcome r = b.run(options, [&] { return b.count_of(cmd::kControl, cmd::kReboot) >= 1; });
    EXPECT_EQ(r.exit, ExitCode::Interrupted) << r.err;
    EXPECT_TRUE(contains(r.err, "the image is written, the update finished and its ID block checked")) << r.err;
    EXPECT_TRUE(contains(r.err, "power-cycle it")) << r.err;
    // The warning that fits an interrupt in the middle of programming would be wrong here, since
    // the flash holds the complete image.
    EXPECT_FALSE(contains(r.err, "erased")) << r.err;
    EXPECT_TRUE(b.board.flash_holds(b.image));
}

// The fault hits the second write only, so the repeated block, which is the third write, goes
// through.
TEST(UpdaterRun, RetriesAFailedBlockWhenAllowed) {
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.put_on(test::update_mode({test::reply(cmd::kControl, cmd::kWriteMemory, {0x05}, 2)})));
    RunOptions options;
    options.retries = 1;
    const RunOutcome r = b.run(options);
    EXPECT_EQ(r.exit, ExitCode::Success) << r.err;
    // Three blocks, one of them sent again, and the ID block: 3 + 1 + 1 = 5 writes. A retry that
    // began again from block 1 would make more.
    EXPECT_EQ(b.count_of(cmd::kControl, cmd::kWriteMemory), kBlocks + 1 + 1);
    EXPECT_TRUE(contains(r.err, "block 2 of 3 at 0x08010400, retry 1 of 1")) << r.err;
    EXPECT_TRUE(contains(r.err, "MCU_Update_DoUpdate returned -23: the device refused the write; sending it again"))
        << r.err;
    EXPECT_TRUE(b.board.flash_holds(b.image));
}

}  // namespace
}  // namespace krm::cli

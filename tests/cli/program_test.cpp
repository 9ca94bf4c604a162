// The krm4420-update program as a user runs it: exit codes, messages,
// progress output and the flash it leaves, against the simulated device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krm4420_version.h"
#include "port_holder.h"
#include "updater_fixture.h"

namespace krm::test {
namespace {

// ---------------------------------------------------------------------------
// Failures before the device is reached, and bad usage.

struct LocalFailureCase {
    // One command line that must fail without a device, with the exit code of the step that stops
    // it. The parts may appear anywhere in stderr, in any order.
    const char* name;
    std::vector<std::string> args;  // "{image}" stands for a good image, "{wrong}" for one with another ID
    int exit_code;
    std::vector<std::string> stderr_parts;
};

void PrintTo(const LocalFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalFailure : public ::testing::TestWithParam<LocalFailureCase> {};

TEST_P(LocalFailure, ExitsWithTheStepsCodeAndSaysWhy) {
    const LocalFailureCase& c = GetParam();
    TempDir dir;
    const std::string good = dir.write("good.bin", make_image(kImageSize));
    const std::string wrong = dir.write("wrong.bin", make_image(kImageSize, "XK442T01"));
    std::vector<std::string> args;
    // A placeholder must be the whole argument here; it is not searched for inside longer text.
    // The files behind {missing} and {no-port} are never created, so these paths lead to nothing
    // in a directory that exists.
    for (std::string a : c.args) {
        if (a == "{image}") a = good;
        if (a == "{wrong}") a = wrong;
        if (a == "{missing}") a = (dir.path() / "missing.bin").string();
        if (a == "{no-port}") a = (dir.path() / "ttyUSB9").string();
        args.push_back(a);
    }
    const ChildResult r = run_updater(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
    for (const auto& part : c.stderr_parts)
        EXPECT_TRUE(contains(r.err, part)) << "missing \"" << part << "\"\n" << describe(r);
}

// The codes follow the steps: 2 for usage, 3 for loading the image, 4 for checking it, 5 for
// connecting. WrongId pairs a wrong image with a port that does not exist and expects 4, which
// proves that the image is checked before the port is opened.
INSTANTIATE_TEST_SUITE_P(
    Steps, LocalFailure,
    ::testing::Values(
        LocalFailureCase{"NoFile", {}, 2, {"IMAGE is required", "--help"}},
        LocalFailureCase{"TwoFiles", {"{image}", "{image}"}, 2, {"--help"}},
        LocalFailureCase{"UnknownOption", {"--fast", "{image}"}, 2, {"--fast", "--help"}},
        LocalFailureCase{"NegativeRetries", {"--retries", "-1", "{image}"}, 2, {"--retries"}},
        LocalFailureCase{"RetriesNotANumber", {"--retries", "many", "{image}"}, 2, {"--retries"}},
        LocalFailureCase{"EmptyPort", {"--port", "", "{image}"}, 2, {"--port"}},
        // --wait once took seconds: a number after it is refused, never taken for the image.
        LocalFailureCase{"WaitWithSeconds", {"--wait", "5", "{image}"}, 2, {"--wait --wait-timeout 5"}},
        LocalFailureCase{"WaitWithSecondsAlone", {"--wait", "30"}, 2, {"--wait --wait-timeout 30"}},
        LocalFailureCase{"WaitJoinedSeconds", {"--wait=2.5", "{image}"}, 2, {"--wait --wait-timeout 2.5"}},
        LocalFailureCase{"WaitTimeoutWithoutWait", {"--wait-timeout", "5", "{image}"}, 2, {"needs --wait"}},
        LocalFailureCase{"NegativeWaitTimeout", {"--wait", "--wait-timeout", "-1", "{image}"}, 2, {"--wait-timeout"}},
        LocalFailureCase{"WaitTimeoutNotANumber", {"--wait", "--wait-timeout", "soon", "{image}"}, 2, {"\"soon\""}},
        LocalFailureCase{"MissingFile",
                         {"{missing}"},
                         3,
                         {"load image failed", "Load bin file is failed.", "MCU_Update_LoadBinFile returned 0",
                          "No such file or directory"}},
        LocalFailureCase{"WrongId",
                         {"--port", "{no-port}", "{wrong}"},
                         4,
                         {"check image failed", "Warning!!! This is not a correct file!!!", "\"XK442T01\"",
                          "begins with \"KR442\""}},
        LocalFailureCase{"MissingPort",
                         {"--port", "{no-port}", "{image}"},
                         5,
                         {"connect failed", "MCU_Update_Connect returned -1", "ttyUSB9 does not exist", "plugged in"}}),
    [](const ::testing::TestParamInfo<LocalFailureCase>& info) { return std::string(info.param.name); });

TEST_F(UpdaterProgram, PermissionDeniedOnThePortNamesTheGroupToJoin) {
    // Changing the port's owner and starting a child under another user ID both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    // The build tree may lie where only root can enter (a clone in a
    // private directory): the other user runs a copy from the test's own
    // directory, which it can reach.
    const std::filesystem::path program = dir.path() / "krm4420-update";
    std::filesystem::copy_file(update_program(), program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    devsim::Device device(device_options(1));
    // The port as a serial device is set up: read and write for its group only.
    const group* dialout = ::getgrnam("dialout");
    // A system without the group dialout falls back to group 0. The message must then name root,
    // so the group's name is chosen by the same test as its ID.
    const gid_t port_group = dialout != nullptr ? dialout->gr_gid : 0;
    const std::string group_name = dialout != nullptr ? "dialout" : "root";
    // Owner root, mode 0660: user 65534 is neither the owner nor in the group, so opening the port
    // fails with a permission error while the device itself works.
    ASSERT_EQ(::chown(device.slave_path().c_str(), 0, port_group), 0);
    ASSERT_EQ(::chmod(device.slave_path().c_str(), 0660), 0);
    ::chmod(dir.path().c_str(), 0755);

    ChildOptions as_nobody;
    as_nobody.uid = 65534;
    as_nobody.gid = 65534;
    as_nobody.args = {"--port", device.slave_path(), image_path};
    as_nobody.env.emplace("KRM4420_MCU_PORT", std::nullopt);
    const ChildResult r = run_child(program.string(), as_nobody);
    // 127 is the customary code for a program that could not be started. Stopping here keeps a
    // copy that cannot run from looking like a wrong exit code of the updater.
    ASSERT_NE(r.exit_code, 127) << "the other user cannot run " << program << "\n" << describe(r);
    EXPECT_EQ(r.exit_code, 5) << describe(r);
    EXPECT_TRUE(contains(r.err, "permission denied on " + device.slave_path())) << describe(r);
    EXPECT_TRUE(contains(r.err, "is not in the group '" + group_name + "'")) << describe(r);
    EXPECT_TRUE(contains(r.err, "usermod -aG " + group_name)) << describe(r);
    EXPECT_EQ(device.request_count(), 0u);
}

// ---------------------------------------------------------------------------
// The loader's own answer time-out, once through the whole program: which
// step fails and what retries do is checked in-process with short time-outs
// (update_failure_run_test.cpp).

TEST_F(UpdaterProgram, ARetryRecoversABlockUnansweredForTheLoadersTwoSeconds) {
    // The device stays silent on the fifth block write, which makes the loader wait out its full
    // time-out once.
    devsim::Device device(device_options(1, {fault(FaultKind::Silent, cmd::kControl, cmd::kWriteMemory, 5)}));
    const ChildResult r = run_updater({"--port", device.slave_path(), "--retries", "1", image_path});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // Blocks are numbered from 1 and hold 1 KiB, as 20.0 KiB make 20 blocks. Four blocks lie
    // before the fifth, so it starts 4 * 0x400 = 0x1000 above 0x08010000.
    EXPECT_TRUE(contains(r.err, "block 5 of 20 at 0x08011000, retry 1 of 1")) << describe(r);
    EXPECT_TRUE(contains(r.err, "MCU_Update_DoUpdate returned -23: no answer in 2 s")) << describe(r);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kWriteMemory), kBlocks + 2);
    expect_flash_holds(device, image);
}

// ---------------------------------------------------------------------------
// Progress output.

// The one test that lets the device switch modes, as a real one does.
TEST_F(UpdaterProgram, WithoutATerminalPrintsOneLinePerTenPercent) {
    devsim::Device device(device_options(0));
    const ChildResult r = run_updater({"--port", device.slave_path(), "--verify", image_path});
    ASSERT_EQ(r.exit_code, 0) << describe(r);

    // Whole vectors are compared, so a percent that is skipped, repeated or out of order fails.
    // Erase reports its stages, not tenths. For the other two bars a block is worth 5%, so a line
    // is due after every second block.
    EXPECT_EQ(percents_of(r.out, "Erase"), (std::vector<int>{10, 30, 60, 80, 100})) << r.out;
    const std::vector<int> tenths{10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    EXPECT_EQ(percents_of(r.out, "Update"), tenths) << r.out;
    EXPECT_EQ(percents_of(r.out, "Check"), tenths) << r.out;
    // Said before the long call, with its time after it.
    EXPECT_TRUE(starts_with(detail_at(r.out, "Erase", 30), "entering update mode and erasing")) << r.out;
    const std::string erased = detail_at(r.out, "Erase", 60);
    // Fatal, because the next line skips these eight characters and std::stod throws when no
    // number follows. It stops at the first character behind the number, so the unit does no harm.
    ASSERT_TRUE(starts_with(erased, "done in ")) << r.out;
    const double erase_seconds = std::stod(erased.substr(8));
    EXPECT_GE(erase_seconds, 5.0) << "the mode switch takes 5 s";
    EXPECT_LT(erase_seconds, 10.0);
    EXPECT_GE(r.seconds, 5.0);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no redrawing without a terminal";
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no redrawing without a terminal";

    const auto lines = lines_of(r.out);
    // The index size() - 2 is unsigned and would wrap round with fewer than two lines.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Update finished, system will restart after 3 sec.");
    const std::string& summary = lines.back();
    // The times and rates differ from run to run, so the summary is checked by the fixed text
    // around them.
    EXPECT_TRUE(starts_with(summary, "Wrote 20.0 KiB in ")) << summary;
    EXPECT_TRUE(contains(summary, "/s), verified in ")) << summary;
    EXPECT_TRUE(contains(summary, "; total ")) << summary;
    EXPECT_TRUE(ends_with(summary, " s.")) << summary;
    EXPECT_TRUE(r.err.empty()) << r.err;
    expect_flash_holds(device, image);
    EXPECT_EQ(device.mode(), 0) << "restarted into the application";
}

// Both streams must be exactly empty, though verification is on and would print a third bar. The
// flash is compared as well, so silence cannot hide a run that did nothing.
TEST_F(UpdaterProgram, QuietPrintsNothingOnSuccess) {
    devsim::Device device(device_options(1));
    const ChildResult r = run_updater({"-q", "--port", device.slave_path(), "--verify", image_path});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expect_flash_holds(device, image);
}

// Escape sequences out, carriage returns resolved: what each line of the
// terminal shows at the end, as far as the columns go.
std::vector<std::string> visible_lines(const std::string& out) {
    std::string plain;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Handles sequences that open with ESC and '['. Any other byte is copied, including an ESC
        // at the very end, where there is no next byte to look at.
        if (out[i] != '\x1b' || i + 1 >= out.size() || out[i + 1] != '[') {
            plain += out[i];
            continue;
        }
        // Steps over ESC and '[', then over digits, ';' and '?'. For "\x1b[?25l" this stops at the
        // 'l', which the loop's own increment then skips.
        i += 2;
        while (i < out.size() && ((out[i] >= '0' && out[i] <= '9') || out[i] == ';' || out[i] == '?')) ++i;
        // A line break instead of nothing keeps text drawn before a cursor movement from being
        // joined to the text after it and measured as one long line.
        plain += '\n';  // the sequence's final letter goes with it
    }
    std::vector<std::string> lines;
    for (const auto& line : lines_of(plain)) {
        const auto cr = line.find_last_of('\r');
        lines.push_back(cr == std::string::npos ? line : line.substr(cr + 1));
    }
    return lines;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the number of
// characters: "█" is the three bytes e2 96 88 and counts once. This equals columns as long as no
// character is two columns wide.
int columns_of(const std::string& line) {
    return static_cast<int>(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST_F(UpdaterProgram, OnATerminalRedrawsThreeBarsWithinEightyColumns) {
    devsim::Device device(device_options(1));
    ChildOptions on_terminal;
    // The child gets a terminal of a fixed width, and its type and locale are set here too, so the
    // tester's own environment does not decide how the bars are drawn. The full bars expected
    // below need UTF-8.
    on_terminal.terminal_columns = 80;
    on_terminal.env.emplace("TERM", "xterm");
    on_terminal.env.emplace("LC_ALL", "C.UTF-8");
    const ChildResult r = run_updater({"--port", device.slave_path(), "--verify", image_path}, on_terminal);
    ASSERT_EQ(r.exit_code, 0) << describe(r);

    // ESC[3A moves the cursor up three lines, one for each bar. ESC[?25l hides the cursor and
    // ESC[?25h shows it again.
    EXPECT_TRUE(contains(r.out, "\x1b[3A")) << "the bars are redrawn in place";
    EXPECT_TRUE(contains(r.out, "\x1b[?25l"));
    EXPECT_TRUE(contains(r.out, "\x1b[?25h")) << "the cursor comes back";
    EXPECT_TRUE(percents_of(r.out, "Update").empty()) << "no line-by-line progress on a terminal";
    // One column less than the terminal has: a row that fills the last column may wrap, and moving
    // up three lines would then no longer reach the first bar.
    for (const auto& line : visible_lines(r.out)) EXPECT_LE(columns_of(line), 79) << line;

    // The last frame: all three bars full, then the summary.
    const std::string last_frame = r.out.substr(r.out.rfind("\x1b[3A"));
    for (const char* label : {"Erase", "Update", "Check"}) {
        // The label is padded to eight columns so that the brackets line up: "Erase" gets three
        // blanks, "Update" two. Thirty full cells follow, then the percent.
        std::string full_bar = std::string(label) + std::string(8 - std::strlen(label), ' ') + "[";
        for (int i = 0; i < 30; ++i) full_bar += "█";
        full_bar += "] 100%";
        EXPECT_TRUE(contains(last_frame, full_bar)) << label << " in\n" << last_frame;
    }
    EXPECT_TRUE(contains(last_frame, "Update finished, system will restart after 3 sec."));
    expect_flash_holds(device, image);
}

TEST_F(UpdaterProgram, CtrlCStopsBetweenStepsWithItsOwnCode) {
    devsim::Options paced = device_options(1);
    // A block of 1 KiB takes 1024 * 10 bits / 115200 = 89 ms. At 10% two of the 20 blocks are
    // written, which leaves more than a second and a half for the interrupt to arrive.
    paced.baud = 115200;  // about 90 ms a block: time to be interrupted
    devsim::Device device(paced);
    ChildOptions interrupt;
    // Two blanks, because the percent is right-aligned to three digits; "Update 100%" below has
    // one. The child has no terminal here, so progress comes as plain lines that can be searched.
    interrupt.interrupt_when = [](const std::string& out) { return contains(out, "Update  10%"); };
    const ChildResult r = run_updater({"--port", device.slave_path(), image_path}, interrupt);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(r.exit_code, 130) << describe(r);
    EXPECT_TRUE(contains(r.err, "interrupted")) << describe(r);
    EXPECT_FALSE(contains(r.out, "Update 100%")) << describe(r);
    // Fewer writes than blocks shows that the run stopped midway. The missing finish request shows
    // that the device was not told a partial image is complete.
    EXPECT_LT(count_of(device, cmd::kControl, cmd::kWriteMemory), kBlocks);
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kFinishUpdate), 0u);
}

// ---------------------------------------------------------------------------
// Help.

// The one version of the build, as the library reports it too.
// A forgotten `cat` on the port: refused at the connect, naming it, before
// the board is spoken to. The device's own process, at the pty's other
// end, is not counted.
TEST_F(UpdaterProgram, APortAnotherProgramHoldsIsRefusedNamingIt) {
    devsim::Device device(device_options(1));
    PortHolder cat(device.slave_path());
    // The port must be held before the updater starts, otherwise the run would test a free port.
    // The holder lives until the end of the test, so the port stays in use for the whole run.
    ASSERT_TRUE(cat.holding());
    const ChildResult r = run_updater({"--port", device.slave_path(), image_path});
    EXPECT_EQ(r.exit_code, 5) << describe(r);
    EXPECT_TRUE(contains(r.err, "in use by pid " + std::to_string(cat.pid()) + " (cat)")) << describe(r);
    EXPECT_EQ(device.request_count(), 0u) << describe(r);
}

// A key file made group-writable after the start stops the Unlock unsent:
// the file's reason is told, never a refusal by the device.
TEST_F(UpdaterProgram, AKeyFileRefusedAfterTheStartIsToldAsTheFilesFault) {
    devsim::Device device(device_options(1));
    const std::string key = dir.write("board.key", Bytes{'0', '1', '0', '2', '0', '3', '0', '4', '0', '5', '0', '6'});
    // Mode 0600 lets the file pass the check at the connect. The callback below then adds write
    // permission for the group, so the file is refused when it is needed for the Unlock.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    // The connect checks the file; the first request comes after it.
    device.on_request([&](const devsim::Request&) { ::chmod(key.c_str(), 0620); });
    const ChildResult r = run_updater({"--port", device.slave_path(), "--key-file", key, image_path});
    EXPECT_EQ(r.exit_code, 6) << describe(r);
    EXPECT_TRUE(contains(r.err, "the members of its group may write it")) << describe(r);
    EXPECT_TRUE(contains(r.err, "chmod go-w")) << describe(r);
    EXPECT_FALSE(contains(r.err, "the device refused")) << describe(r);
    EXPECT_FALSE(contains(r.err, "unlock refused")) << describe(r);
    // The device would count an Unlock even if it answered with a refusal, so zero shows that the
    // program stopped by itself.
    EXPECT_EQ(count_of(device, cmd::kControl, cmd::kUnlock), 0u) << "the Unlock went out";
    EXPECT_FALSE(device.unlocked());
}

TEST(UpdaterVersion, PrintsTheBuildsVersion) {
    const ChildResult r = run_updater({"--version"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // The whole output is compared, so an extra line fails too. The program and the library part
    // use two different version macros.
    EXPECT_EQ(r.out, std::string("krm4420-update ") + KRM4420_VERSION_STRING + " (KRM4420_MCU_Update library " +
                         KRM4420_VERSION_SHORT + ")\n");
}

TEST(UpdaterHelp, ListsEveryExitCodeAsTheReadmeDoes) {
    const ChildResult r = run_updater({"--help"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // rfind with position 0 looks at the start of the text alone, so the usage line must come
    // first.
    EXPECT_EQ(r.out.rfind("Usage: krm4420-update [OPTIONS] IMAGE", 0), 0u) << r.out;
    for (const char* subcommand : {"update", "info", "read", "verify", "convert", "image", "ports"})
        EXPECT_TRUE(contains(r.out, std::string("krm4420-update ") + subcommand)) << subcommand;
    for (const char* option :
         {"--port PORT", "--verify", "--no-verify", "--retries N", "--quiet", "--help", "--version", "--json",
          "--report FILE", "--wait", "--wait-timeout SECONDS", "--loop", "--backup FILE", "--skip-if-same",
          "--skip-blank", "--expect-sha256 HEX", "--trace FILE"})
        EXPECT_TRUE(contains(r.out, option)) << option;

    std::ifstream in(cli_readme());
    const std::string readme{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A README that cannot be opened reads as an empty string. Without this stop, every exit code
    // would be reported as missing from it.
    ASSERT_FALSE(readme.empty());
    int codes = 0;
    for (const auto& line : lines_of(r.out)) {
        // "  130  stopped by ...": the footer's table.
        const auto digits = line.find_first_not_of(' ');
        // Rows of the table are indented, so a line that starts in column 0 is passed over, as is
        // a blank one.
        if (digits == std::string::npos || digits == 0) continue;
        const auto digits_end = line.find_first_not_of("0123456789", digits);
        // In "  130  stopped by" the digits run from 2 to 5 and two blanks follow at 5, so 130 is
        // taken. An option line has no digit at its first character and is skipped.
        if (digits_end == digits || digits_end == std::string::npos || line.compare(digits_end, 2, "  ") != 0) continue;
        const std::string code = line.substr(digits, digits_end - digits);
        ++codes;
        // The leading line break ties the code to the first column of a README table row, so the
        // same number elsewhere in the text does not count.
        EXPECT_TRUE(contains(readme, "\n| " + code + " | ")) << "exit code " << code << " is not in the README";
    }
    // Guards the loop above: if the help's layout changed and no row matched, nothing would be
    // compared and the test would pass. A new exit code has to raise this count.
    EXPECT_EQ(codes, 20);
}

}  // namespace
}  // namespace krm::test

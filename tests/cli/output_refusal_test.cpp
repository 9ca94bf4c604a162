// The program refuses, with exit 2 and before the port is touched, every
// command line whose output would land on the image or on another output:
// a backup over the firmware file, a trace over the image or the report, a
// read over the image it is like, a conversion over its input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "json_output.h"
#include "updater_fixture.h"

namespace krm::test {
namespace {

namespace fs = std::filesystem;

// One command line with the files it needs. The expected exit code, the silent port and the
// unchanged image and report are asserted for each row alike, so a row carries just the text that
// tells its refusal apart.
struct Refusal {
    const char* name;
    // {port}, {image}, {report} and {dir} are filled in.
    std::vector<std::string> args;
    // Links or files the case needs in the directory.
    std::function<void(const fs::path& dir, const std::string& image)> setup;
    const char* said;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a byte
// dump of the struct.
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

// UpdaterProgram is already a test fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would add a second testing::Test base and make the class ambiguous.
class OutputRefusal : public UpdaterProgram, public testing::WithParamInterface<Refusal> {};

constexpr const char* kSame = "are the same file";

TEST_P(OutputRefusal, ExitsWithUsageBeforeThePortIsTouched) {
    const Refusal& c = GetParam();
    devsim::Device device(device_options(1));
    const std::string report = (dir.path() / "line.jsonl").string();
    // The report holds a finished run before the program starts, so that truncating, appending to
    // or replacing it shows up in the comparison at the end. BackupThatExists also uses it as its
    // existing file.
    const std::string earlier = "{\"schema\":1,\"type\":\"result\",\"result\":\"passed\"}\n";
    { std::ofstream(report) << earlier; }
    if (c.setup) c.setup(dir.path(), image_path);
    const std::vector<std::pair<std::string, std::string>> fills{
        {"{port}", device.slave_path()}, {"{image}", image_path}, {"{report}", report}, {"{dir}", dir.path().string()}};
    std::vector<std::string> args;
    for (std::string arg : c.args) {
        // Replaces the first occurrence of each key, also inside a longer argument:
        // "{dir}/copy.bin" keeps its tail. A key written twice in one argument would be filled in
        // once.
        for (const auto& [key, value] : fills)
            if (const auto at = arg.find(key); at != std::string::npos) arg.replace(at, key.size(), value);
        args.push_back(arg);
    }
    const ChildResult r = run_updater(args);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, c.said)) << describe(r);
    EXPECT_EQ(device.request_count(), 0u) << "the port was touched";
    EXPECT_EQ(file_bytes(image_path), image) << "the image was changed";
    EXPECT_EQ(file_text(report), earlier) << "the report was changed";
}

// A hard link has a path of its own and nothing to resolve, so comparing names or canonical paths
// would miss it. The program has to compare the files themselves.
void hard_link_to_image(const fs::path& dir, const std::string& image) {
    fs::create_hard_link(image, dir / "copy.bin");
}

void trace_link_to_report(const fs::path& dir, const std::string&) {
    fs::create_symlink(dir / "line.jsonl", dir / "board.trace");
}

// The rows spell one file in different ways: the same path, a hard link, a symbolic link, "./" and
// "x/..". For the last one x must exist, because the system walks through it, and the image must
// be firmware.bin in the directory. In SecondBoardsTraceIsTheReport the given paths differ,
// line.jsonl and line-2.jsonl, so the clash has to come from the name made for the second port's
// trace.
INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputRefusal,
    testing::Values(Refusal{"BackupIsTheImage", {"--port", "{port}", "--backup", "{image}", "{image}"}, nullptr, kSame},
                    Refusal{"BackupIsAHardLinkToTheImage",
                            {"--port", "{port}", "--backup", "{dir}/copy.bin", "{image}"},
                            hard_link_to_image,
                            kSame},
                    Refusal{"LoopTracedOverTheImage",
                            {"--loop", "--port", "{port}", "--backup", "{dir}/b.bin", "--trace", "{image}", "{image}"},
                            nullptr,
                            kSame},
                    Refusal{"TraceIsTheImage", {"--port", "{port}", "--trace", "{image}", "{image}"}, nullptr, kSame},
                    Refusal{"TraceIsALinkToTheReport",
                            {"--port", "{port}", "--report", "{report}", "--trace", "{dir}/board.trace", "{image}"},
                            trace_link_to_report,
                            kSame},
                    Refusal{"SecondBoardsTraceIsTheReport",
                            {"--port", "{port}", "--port", "{dir}/absent", "--report", "{dir}/line-2.jsonl", "--trace",
                             "{dir}/line.jsonl", "{image}"},
                            nullptr,
                            kSame},
                    Refusal{"VerifyTracedOverTheImage",
                            {"verify", "--port", "{port}", "--trace", "{image}", "{image}"},
                            nullptr,
                            kSame},
                    Refusal{"ReadOverTheImageItIsLike",
                            {"read", "--port", "{port}", "--like", "{image}", "--out", "{dir}/x/../firmware.bin"},
                            [](const fs::path& dir, const std::string&) { fs::create_directory(dir / "x"); },
                            kSame},
                    Refusal{"ConvertOverItsInput", {"convert", "{image}", "{dir}/./firmware.bin"}, nullptr, kSame},
                    Refusal{"BackupThatExists",
                            {"--port", "{port}", "--backup", "{report}", "{image}"},
                            nullptr,
                            "exists, and a backup never replaces a file"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::test

// The rule that keeps a run from destroying its own files: no output may be
// the image or another output, whatever names lead to them (hard links,
// symbolic links, "dir/../x", a relative name), and a backup never replaces
// a file. Devices and pipes are written where they are and replace nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "krm4420/files.h"
#include "test_image.h"

namespace krm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The stream is a temporary, so it flushes and closes at the end of the statement. The next line
// of a setup can then link to the file or name it to the checker with its content already on disk.
// Opening for output truncates, so a second call on the same path replaces the content.
void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One row of the table. A row carries a function rather than a list of paths because the directory
// is not known until the test runs, and because some rows must make a link or a subdirectory
// before they name a file.
struct FileCase {
    const char* name;
    // Makes the files in the directory and names them to the checker.
    std::function<void(const fs::path& dir, RunFiles& files)> setup;
    // A part is compared, not the whole message, since the message holds the names of files in a
    // temporary directory and those differ from run to run.
    std::optional<std::string> refused_with;  // a part of the message; nullopt: accepted
};

// GoogleTest finds this function through the namespace of its argument, so it must stay beside
// FileCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputFiles : public testing::TestWithParam<FileCase> {};

// The setup names its files one after another and problem() is asked once at the end, so the
// checker judges the complete set. Rows can reuse names such as fw.bin because each run makes its
// own TempDir.
TEST_P(OutputFiles, AreRefusedOnlyWhenOneFileWouldServeTwice) {
    const FileCase& c = GetParam();
    TempDir dir;
    RunFiles files;
    c.setup(dir.path(), files);
    const std::optional<std::string> problem = files.problem();
    if (!c.refused_with) {
        EXPECT_EQ(problem, std::nullopt);
    } else {
        // This must be an ASSERT: the next line dereferences the optional, which is undefined when
        // the checker accepted the files.
        ASSERT_TRUE(problem.has_value()) << "accepted";
        EXPECT_NE(problem->find(*c.refused_with), std::string::npos) << *problem;
    }
}

// Shared by the rows where two names lead to one file. The row for an existing backup expects
// "exists" instead, so the two kinds of refusal stay distinguishable.
constexpr const char* kSame = "are the same file";

INSTANTIATE_TEST_SUITE_P(Names, OutputFiles,
                         testing::Values(FileCase{"BackupNamingTheImage",
                                                  [](const fs::path& d, RunFiles& f) {
                                                      put(d / "fw.bin", "image");
                                                      f.add_input("the image", (d / "fw.bin").string());
                                                      // The third argument marks an output that may not
                                                      // exist yet. Here the file exists and is also the
                                                      // image, and the row asks for the same-file message,
                                                      // so a refusal that speaks of existence alone fails.
                                                      f.add_output("--backup", (d / "fw.bin").string(), true);
                                                  },
                                                  kSame},
                                         FileCase{"TraceThroughAHardLinkToTheImage",
                                                  [](const fs::path& d, RunFiles& f) {
                                                      put(d / "fw.bin", "image");
                                                      // A hard link is a second directory entry for the
                                                      // same file. Resolving links and dots leaves two
                                                      // different paths, so comparing names, however well
                                                      // resolved, cannot catch this row; the identity of
                                                      // the file itself must be compared.
                                                      fs::create_hard_link(d / "fw.bin", d / "board.trace");
                                                      f.add_input("the image", (d / "fw.bin").string());
                                                      f.add_output("--trace", (d / "board.trace").string());
                                                  },
                                                  kSame},
                                         FileCase{"TraceThroughASymbolicLinkToTheReport",
                                                  [](const fs::path& d, RunFiles& f) {
                                                      put(d / "line.jsonl", "{}\n");
                                                      // No input takes part in this row: two outputs clash
                                                      // with each other. The link and its target differ as
                                                      // text and become one file once the link is
                                                      // followed.
                                                      fs::create_symlink(d / "line.jsonl", d / "board.trace");
                                                      f.add_output("--report", (d / "line.jsonl").string());
                                                      f.add_output("--trace", (d / "board.trace").string());
                                                  },
                                                  kSame},
                                         FileCase{"ImageNamedThroughItsDirectorysParent",
                                                  [](const fs::path& d, RunFiles& f) {
                                                      // The directory has to exist, because the system
                                                      // walks into sub before it goes back up through
                                                      // "..". Without it the name given to --out would
                                                      // lead nowhere and the row would not describe the
                                                      // image.
                                                      fs::create_directory(d / "sub");
                                                      put(d / "fw.bin", "image");
                                                      f.add_input("the image", (d / "fw.bin").string());
                                                      f.add_output("--out", (d / "sub" / ".." / "fw.bin").string());
                                                  },
                                                  kSame},
                                         FileCase{"TwoNewFilesSpelledApart",
                                                  [](const fs::path& d, RunFiles& f) {
                                                      // Neither output exists when the checker looks, so
                                                      // there is no file whose identity could be compared.
                                                      // The names have to be resolved instead:
                                                      // sub/.././line.jsonl and line.jsonl both come down
                                                      // to line.jsonl in the test directory.
                                                      fs::create_directory(d / "sub");
                                                      f.add_output("--trace", (d / "line.jsonl").string());
                                                      f.add_output("--report",
                                                                   (d / "sub" / ".." / "." / "line.jsonl").string());
                                                  },
                                                  kSame},
                                         FileCase{"ANewFileByARelativeName",
                                                  [](const fs::path& d, RunFiles& f) {
                                                      // Computed at run time, since both the temporary
                                                      // directory and the working directory depend on
                                                      // where the test is started. The result holds as
                                                      // long as the working directory stays the same until
                                                      // problem() has run.
                                                      const fs::path relative =
                                                          fs::relative(d / "line.jsonl", fs::current_path());
                                                      f.add_output("--trace", (d / "line.jsonl").string());
                                                      f.add_output("--report", relative.string());
                                                  },
                                                  kSame},
                                         FileCase{"AnExistingBackup",
                                                  [](const fs::path& d, RunFiles& f) {
                                                      put(d / "fw.bin", "image");
                                                      // The backup and the image are separate files, so
                                                      // the same-file rule has nothing to object to. What
                                                      // refuses this row is the true flag together with a
                                                      // file that is already there.
                                                      put(d / "before.bin", "an earlier backup");
                                                      f.add_input("the image", (d / "fw.bin").string());
                                                      f.add_output("--backup", (d / "before.bin").string(), true);
                                                  },
                                                  "exists"},
                                         FileCase{"ACopyOfTheImageIsAFileOfItsOwn",
                                                  [](const fs::path& d, RunFiles& f) {
                                                      put(d / "fw.bin", "image");
                                                      // Same bytes, different file. A checker that
                                                      // compared content would refuse this row, although
                                                      // writing the trace leaves the image untouched.
                                                      put(d / "copy.bin", "image");
                                                      f.add_input("the image", (d / "fw.bin").string());
                                                      f.add_output("--trace", (d / "copy.bin").string());
                                                  },
                                                  std::nullopt},
                                         FileCase{"AnExistingReportIsAppendedTo",
                                                  [](const fs::path& d, RunFiles& f) {
                                                      put(d / "fw.bin", "image");
                                                      // The report exists, as the backup did in the row
                                                      // above that expects "exists", but it is added
                                                      // without the flag and is therefore accepted. The
                                                      // trace does not exist yet, which is no obstacle
                                                      // either.
                                                      put(d / "line.jsonl", "{}\n");
                                                      f.add_input("the image", (d / "fw.bin").string());
                                                      f.add_output("--report", (d / "line.jsonl").string());
                                                      f.add_output("--trace", (d / "board.trace").string());
                                                  },
                                                  std::nullopt},
                                         FileCase{"TwoInputsMayBeOneFile",
                                                  [](const fs::path& d, RunFiles& f) {
                                                      put(d / "fw.bin", "image");
                                                      f.add_input("the image", (d / "fw.bin").string());
                                                      // Reading one file twice destroys nothing, so the
                                                      // rule compares outputs with inputs and with each
                                                      // other, but not inputs among themselves.
                                                      f.add_input("--like", (d / "fw.bin").string());
                                                      f.add_output("--out", (d / "read.bin").string());
                                                  },
                                                  std::nullopt},
                                         FileCase{"TwoOutputsOnTheNullDevice",
                                                  [](const fs::path&, RunFiles& f) {
                                                      // The same name twice, and still accepted: the null
                                                      // device keeps nothing, so neither writer can
                                                      // overwrite the other. The setup leaves its
                                                      // directory argument unnamed because it makes no
                                                      // file.
                                                      f.add_output("--trace", "/dev/null");
                                                      f.add_output("--report", "/dev/null");
                                                  },
                                                  std::nullopt}),
                         [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// The message names both files and what each is, so that the operator
// knows which option to change.
TEST(OutputFilesMessage, NamesBothFilesAndTheirRoles) {
    TempDir dir;
    put(dir.path() / "fw.bin", "image");
    RunFiles files;
    files.add_input("the image", (dir.path() / "fw.bin").string());
    // The input was added first, yet the expected message puts the output first: the option the
    // operator can change leads, and the file it collides with follows.
    files.add_output("--trace", (dir.path() / "fw.bin").string());
    const auto problem = files.problem();
    ASSERT_TRUE(problem);
    const std::string name = (dir.path() / "fw.bin").string();
    EXPECT_NE(problem->find("--trace " + name + " and the image " + name + " are the same file"), std::string::npos)
        << *problem;
}

}  // namespace
}  // namespace krm

// Backups never take another file's place: a named backup is written new or
// not at all, a station's series takes the first free name for the board,
// and nothing a device says as its serial number reaches beyond the file's
// own name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "krm4420/files.h"
#include "test_image.h"

namespace krm {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempDir;

// Yields no bytes for a file that cannot be opened, so comparing with non-empty expected bytes
// also proves that the file exists.
Bytes read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One call of series_name with its expected result. The serial is a string of arbitrary bytes,
// since it is whatever the device answers.
struct SeriesCase {
    const char* name;
    const char* path;
    std::string serial;
    unsigned counter;
    std::string expected;
};

void PrintTo(const SeriesCase& c, std::ostream* os) {
    *os << c.name;
}

class SeriesName : public testing::TestWithParam<SeriesCase> {};

// The name is the stem, the serial, the counter and then the extension, joined by hyphens; the
// directory part is kept unchanged.
TEST_P(SeriesName, HoldsTheSerialAndTheCounterInTheFilesOwnName) {
    const SeriesCase& c = GetParam();
    EXPECT_EQ(series_name(c.path, c.serial, c.counter), c.expected);
}

// Slashes, control characters, spaces and punctuation such as ] and ; each become an underscore,
// while letters, digits, dots and hyphens stay. So "../../etc/passwd" turns into
// ".._.._etc_passwd", a single file name. An empty serial or one of dots alone becomes "unknown",
// and a long one is cut to 32 characters.
INSTANTIATE_TEST_SUITE_P(
    Serials, SeriesName,
    testing::Values(SeriesCase{"Plain", "backup.bin", "SN-0000-0001", 3, "backup-SN-0000-0001-3.bin"},
                    SeriesCase{"InADirectory", "/line/backup.bin", "SN7", 1, "/line/backup-SN7-1.bin"},
                    SeriesCase{"WithoutExtension", "backup", "SN7", 12, "backup-SN7-12"},
                    SeriesCase{"NoSerial", "backup.bin", "", 1, "backup-unknown-1.bin"},
                    SeriesCase{"OnlyDots", "backup.bin", "..", 1, "backup-unknown-1.bin"},
                    SeriesCase{"PathInTheSerial", "/line/backup.bin", "../../etc/passwd", 1,
                               "/line/backup-.._.._etc_passwd-1.bin"},
                    SeriesCase{"TerminalEscapeInTheSerial", "backup.bin", "\x1b]0;x\x07 y", 2, "backup-__0_x__y-2.bin"},
                    SeriesCase{"LongSerialCut", "backup.bin", std::string(40, 'A'), 1,
                               "backup-" + std::string(32, 'A') + "-1.bin"}),
    [](const testing::TestParamInfo<SeriesCase>& info) { return std::string(info.param.name); });

TEST(BackupSeries, TakesTheFirstFreeNameAndLeavesEarlierFilesAlone) {
    TempDir dir;
    const Bytes earlier{1, 2, 3};
    // Number 1 is already taken, so the search has to move on to 2 for the first backup and to 3
    // for the second.
    dir.write("backup-SN7-1.bin", earlier);
    const std::string base = (dir.path() / "backup.bin").string();
    const Bytes first{4, 5, 6}, second{7, 8, 9};

    // With true the path is only the pattern for a series: serial and counter go into the name,
    // and the path actually used comes back in the result.
    const BackupWritten a = write_backup(base, true, "SN7", first);
    ASSERT_TRUE(a.path) << a.error;
    EXPECT_EQ(*a.path, (dir.path() / "backup-SN7-2.bin").string());
    const BackupWritten b = write_backup(base, true, "SN7", second);
    ASSERT_TRUE(b.path) << b.error;
    EXPECT_EQ(*b.path, (dir.path() / "backup-SN7-3.bin").string());

    // The three files have different contents, so a backup landing on the wrong one would show
    // here.
    EXPECT_EQ(read(dir.path() / "backup-SN7-1.bin"), earlier);
    EXPECT_EQ(read(*a.path), first);
    EXPECT_EQ(read(*b.path), second);
    EXPECT_FALSE(fs::exists(base)) << "the series' base name is never written";
}

TEST(NamedBackup, IsNeverWrittenOverAFile) {
    TempDir dir;
    const Bytes earlier{1, 2, 3};
    const std::string path = dir.write("before.bin", earlier);
    // With false the path is taken literally and the serial plays no part in it. There is no
    // fallback to another name: a taken path gives no result path, only an error.
    const BackupWritten r = write_backup(path, false, "SN7", Bytes{9, 9});
    EXPECT_FALSE(r.path);
    EXPECT_NE(r.error.find(path + " exists"), std::string::npos) << r.error;
    EXPECT_EQ(read(path), earlier);
    // The distance between a directory iterator and the end iterator is the number of entries,
    // here just the earlier file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "a temporary file was left";
}

// A link at the name is a taken name: the new file neither replaces the
// link nor lands where it points.
TEST(NewFile, TreatsALinkToNowhereAsATakenName) {
    TempDir dir;
    const fs::path link = dir.path() / "before.bin";
    // The link's target doesn't exist, and fs::exists follows links, so it would call this name
    // free. The write has to look at the name itself.
    fs::create_symlink(dir.path() / "elsewhere.bin", link);
    const NewFileResult r = write_new_file_atomically(link.string(), Bytes{1});
    EXPECT_EQ(r.outcome, NewFile::NameTaken) << r.error;
    // is_symlink looks at the link and not at its target, so this fails if the link was replaced
    // by a plain file.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.bin"));
}

TEST(NewFile, IsWrittenWhereTheNameIsFree) {
    TempDir dir;
    const fs::path path = dir.path() / "before.bin";
    // The counterpart to the refusals: on a free name the same call reports Written and leaves the
    // finished file alone in the directory.
    const NewFileResult r = write_new_file_atomically(path.string(), Bytes{1, 2});
    EXPECT_EQ(r.outcome, NewFile::Written) << r.error;
    EXPECT_EQ(read(path), (Bytes{1, 2}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "a temporary file was left";
}

}  // namespace
}  // namespace krm

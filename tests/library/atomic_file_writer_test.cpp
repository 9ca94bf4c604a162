// Whole-file writes: the path ends up with exactly the new bytes, or, when
// the write cannot be done, keeps what it had and the message says why; no
// temporary file is left behind either way.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "krm4420/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace krm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A fresh directory for one test, deleted with its contents at the end of the scope. Because it
// starts empty, names() shows a forgotten temporary file at once.
class Directory {
public:
    Directory() {
        std::random_device random;
        // The random number keeps tests running at the same time out of each other's directories.
        path_ = fs::temp_directory_path() / ("krm_file_write_" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~Directory() {
        // The overload with an error code keeps remove_all from reporting a failure by exception,
        // which would end the program if it left a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // Lists just the top level, in whatever order the system gives. The tests can compare the
    // lists directly because they expect one name at most.
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
        return names;
    }

private:
    fs::path path_;
};

// A path that cannot be opened gives an empty result, the same as an empty file, so where the
// difference matters the tests also ask fs::exists.
Bytes read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Bytes rise by 7 modulo 256: 0, 7, 14, and 3 at index 37, where 259 wraps. As 7 is odd the
// pattern repeats only after 256 bytes, so most shifts or lost bytes show up.
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

struct Write {
    const char* name;
    // No value means that the path doesn't exist beforehand; an empty vector would mean an
    // existing file of length 0.
    std::optional<Bytes> before;  // the file already there, if any
    Bytes bytes;
};

// GoogleTest finds this by argument type and prints the case's name in messages, instead of
// dumping a buffer that can be 66560 bytes long.
void PrintTo(const Write& c, std::ostream* os) {
    *os << c.name;
}

class Writes : public testing::TestWithParam<Write> {};

TEST_P(Writes, LeaveExactlyTheNewBytes) {
    const Write& c = GetParam();
    Directory dir;
    const fs::path target = dir.path() / "fw.bin";
    if (c.before) put(target, *c.before);
    // The result is empty on success and holds the message on failure, so the dereference in the
    // next line is reached only when there is one.
    const std::optional<std::string> error = write_file_atomically(target.string(), c.bytes);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(read(target), c.bytes);
    // The target must be the only entry, which also proves that the temporary file is gone.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"fw.bin"});
}

// The sizes cover both directions of replacement. Writing 100 bytes over 5000 would leave a tail
// of 4900 old bytes if the file were overwritten in place without being cut.
INSTANTIATE_TEST_SUITE_P(Files, Writes,
                         testing::Values(Write{"NewFile", std::nullopt, counting(0x10400)},
                                         Write{"EmptyFile", std::nullopt, {}},
                                         Write{"ReplacesALongerFile", counting(5000), counting(100)},
                                         Write{"ReplacesAShorterFile", counting(100), counting(5000)}),
                         [](const testing::TestParamInfo<Write>& info) { return info.param.name; });

// One way for a write to fail. The target is a function because its setup needs the test's
// directory, which doesn't exist yet when the cases are listed.
struct FailedWrite {
    const char* name;
    std::function<fs::path(const fs::path& dir)> target;  // prepares the directory, returns the path to write
    std::vector<std::string> phrases;                     // each must appear in the message
};

void PrintTo(const FailedWrite& c, std::ostream* os) {
    *os << c.name;
}

class FailedWrites : public testing::TestWithParam<FailedWrite> {};

TEST_P(FailedWrites, SayWhyAndLeaveNothingBehind) {
    const FailedWrite& c = GetParam();
    Directory dir;
    const fs::path target = c.target(dir.path());
    // The listing is taken after target() has run, since that call may itself create entries;
    // taken earlier, they would look like leftovers.
    const std::vector<std::string> before = dir.names();
    const std::optional<std::string> error = write_file_atomically(target.string(), counting(64));
    ASSERT_TRUE(error);
    for (const std::string& phrase : c.phrases) EXPECT_NE(error->find(phrase), std::string::npos) << *error;
    // Whichever step failed, the message must name the path the caller asked for, not just the
    // temporary one.
    EXPECT_NE(error->find(target.string()), std::string::npos) << *error;
    EXPECT_EQ(dir.names(), before);
}

// The two cases fail at different steps. Without the directory no temporary file can be created;
// with a directory at the path the file is created and only the rename fails, so there is
// something to clean up.
INSTANTIATE_TEST_SUITE_P(Files, FailedWrites,
                         testing::Values(FailedWrite{"MissingDirectory",
                                                     [](const fs::path& dir) { return dir / "absent" / "fw.bin"; },
                                                     {"cannot create ", std::strerror(ENOENT)}},
                                         // Nothing may replace a directory; it stays as it was.
                                         FailedWrite{"PathIsADirectory",
                                                     [](const fs::path& dir) {
                                                         fs::create_directory(dir / "fw.bin");
                                                         // A file inside makes the directory non-empty, so it
                                                         // can't simply be removed to make way for the new
                                                         // file.
                                                         put(dir / "fw.bin" / "inside", {1, 2, 3});
                                                         return dir / "fw.bin";
                                                     },
                                                     {"cannot rename "}}),
                         [](const testing::TestParamInfo<FailedWrite>& info) { return info.param.name; });

// A file written piece by piece (a board's flash as it is read) appears
// only when it is committed; one abandoned half way leaves the path as it
// was and nothing beside it.
struct PieceWrite {
    const char* name;
    std::optional<Bytes> before;
    std::vector<Bytes> pieces;
    // False lets the writer go out of scope without commit(), which is how a write is abandoned.
    bool committed;
};

void PrintTo(const PieceWrite& c, std::ostream* os) {
    *os << c.name;
}

class PieceWrites : public testing::TestWithParam<PieceWrite> {};

TEST_P(PieceWrites, ReachThePathOnlyWhenCommitted) {
    const PieceWrite& c = GetParam();
    Directory dir;
    const fs::path target = dir.path() / "board.bin";
    if (c.before) put(target, *c.before);
    Bytes all;
    {
        // The writer lives in an inner scope, so its destructor has run, and removed any
        // uncommitted temporary file, before the directory is examined below.
        AtomicFileWriter file(target.string());
        ASSERT_FALSE(file.error()) << *file.error();
        for (const Bytes& piece : c.pieces) {
            ASSERT_TRUE(file.write(piece)) << file.error().value_or("");
            all.insert(all.end(), piece.begin(), piece.end());
            // Checked after each piece and not just at the end: until the commit, a reader of the
            // path sees the old bytes, or no file where there was none.
            EXPECT_EQ(fs::exists(target) ? read(target) : Bytes{}, c.before.value_or(Bytes{}))
                << "the path changed before the commit";
        }
        if (c.committed) {
            ASSERT_TRUE(file.commit()) << file.error().value_or("");
        }
    }
    if (c.committed) {
        EXPECT_EQ(read(target), all);
    } else {
        // An abandoned write must neither create the target nor remove the one that was there.
        EXPECT_EQ(fs::exists(target), c.before.has_value());
        if (c.before) {
            EXPECT_EQ(read(target), *c.before);
        }
    }
    // Covers both endings: the target alone where it exists, otherwise an empty directory.
    EXPECT_EQ(dir.names(), fs::exists(target) ? std::vector<std::string>{"board.bin"} : std::vector<std::string>{});
}

// Pieces of 65536, 1024 and 7 bytes check that uneven lengths are joined without gaps. The old
// file of 99 bytes is shorter than the data replacing it, so a changed target can't pass for the
// old one.
INSTANTIATE_TEST_SUITE_P(
    Files, PieceWrites,
    testing::Values(
        PieceWrite{"CommittedNewFile", std::nullopt, {counting(0x10000), counting(1024), counting(7)}, true},
        PieceWrite{"CommittedOverAnOldFile", counting(99), {counting(1024), counting(1024)}, true},
        PieceWrite{"AbandonedNewFile", std::nullopt, {counting(0x10000), counting(1024)}, false},
        PieceWrite{"AbandonedKeepsTheOldFile", counting(99), {counting(1024)}, false}),
    [](const testing::TestParamInfo<PieceWrite>& info) { return info.param.name; });

// A failed constructor doesn't throw: it leaves the writer with its error set, and write() and
// commit() then return false without touching the path.
TEST(PieceWrites, AFileThatCannotBeCreatedSaysWhyAndTakesNothing) {
    Directory dir;
    const fs::path target = dir.path() / "absent" / "board.bin";
    AtomicFileWriter file(target.string());
    ASSERT_TRUE(file.error());
    EXPECT_NE(file.error()->find("cannot create "), std::string::npos) << *file.error();
    EXPECT_FALSE(file.write(counting(16)));
    EXPECT_FALSE(file.commit());
    EXPECT_FALSE(fs::exists(target));
}

#ifndef _WIN32
// A device as the target (/dev/null, /dev/stdout) is written to, never
// replaced: renaming a temporary file over it would swap the device node for
// a plain file, which for /dev/null breaks the whole machine.
TEST(DeviceTargets, AreWrittenToNotReplaced) {
    Directory dir;
    const fs::path null_copy = dir.path() / "null";
    // Character device 1, 3 is the null device on Linux, made here under another name so that a
    // failure can't harm the real one. Making a node takes privileges an ordinary user lacks,
    // hence the skip.
    if (::mknod(null_copy.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here (mknod: " << std::strerror(errno) << ")";
    const std::vector<std::string> before = dir.names();
    EXPECT_EQ(write_file_atomically(null_copy.string(), counting(64)), std::nullopt);
    // A rename would also report success, so the result alone proves nothing; the node must still
    // be a character device.
    EXPECT_TRUE(fs::is_character_file(null_copy)) << "the device node was replaced";
    EXPECT_EQ(dir.names(), before) << "a temporary file was left";
}
#endif

}  // namespace
}  // namespace krm

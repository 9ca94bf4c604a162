// Key files that others than their owner may change are refused, by their
// mode bits and owner rather than by what this user may do: root may write
// any file, and must be refused a group-writable one all the same.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "scratch_dir.h"
#include "secret_file.h"

namespace {

namespace fs = std::filesystem;

// The limit passed to read_secret_file in bytes. The TooLong row expects the number 64 in its
// refusal, so the two change together.
constexpr std::size_t kLimit = 64;
// The table test searches refusals for the first six characters of this text, so a new key text
// needs the same change there.
constexpr char kKey[] = "a1b2c3d4e5f6\n";
// An owner that is neither root nor the user running the test. The AnotherUsersFile row expects
// this number in its refusal.
constexpr uid_t kNobody = 65534;

using krm::test::ScratchDir;

// A file of the given mode, past the umask.
std::string file(const ScratchDir& dir, const std::string& name, mode_t mode, const std::string& text = kKey) {
    // The text goes in before the mode is set, since a user other than root could not open a 0400
    // file for writing. The separate chmod is needed because the umask cuts a creation mode: under
    // 022, a file asked for as 0666 comes out as 0644.
    const std::string p = dir.write(name, text);
    ::chmod(p.c_str(), mode);
    return p;
}

struct Case {
    const char* name;
    // Makes the file in the scratch directory and returns the path to read.
    std::function<std::string(const ScratchDir&)> make;
    const char* refusal;  // words of the refusal; null: read
    // Set where making the file takes root's rights. The test skips such a row for other users
    // before it calls make.
    bool needs_root = false;
};

// GoogleTest finds this through the argument's namespace and prints the row's name where it would
// otherwise dump the object's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"OwnerOnly", [](const ScratchDir& d) { return file(d, "key", 0600); }, nullptr},
    {"ReadOnly", [](const ScratchDir& d) { return file(d, "key", 0400); }, nullptr},
    {"OthersMayRead", [](const ScratchDir& d) { return file(d, "key", 0644); }, nullptr},
    {"GroupWritable", [](const ScratchDir& d) { return file(d, "key", 0660); },
     "the members of its group may write it (mode 0660); make it writable by its owner alone: chmod go-w"},
    {"WorldWritable", [](const ScratchDir& d) { return file(d, "key", 0602); },
     "anyone may write it (mode 0602); make it writable by its owner alone: chmod go-w"},
    {"EveryoneEverything", [](const ScratchDir& d) { return file(d, "key", 0777); }, "anyone may write it (mode 0777)"},
    {"LinkToAPrivateFile",
     [](const ScratchDir& d) {
         // On Linux a symbolic link's own mode reads as 0777, so accepting this row means that the
         // target's mode is the one judged.
         fs::create_symlink(file(d, "key", 0600), d.path("link"));
         return d.path("link");
     },
     nullptr},
    {"LinkToAGroupWritableFile",
     [](const ScratchDir& d) {
         // The expected refusal quotes 0620, the target's mode, while the path it starts with is
         // the link's.
         fs::create_symlink(file(d, "key", 0620), d.path("link"));
         return d.path("link");
     },
     "the members of its group may write it (mode 0620)"},
    {"Missing", [](const ScratchDir& d) { return d.path("missing"); }, "cannot be opened (No such file or directory)"},
    {"Directory",
     [](const ScratchDir& d) {
         fs::create_directory(d.path("dir"));
         return d.path("dir");
     },
     "not a regular file"},
    {"Fifo",
     [](const ScratchDir& d) {
         ::mkfifo(d.path("fifo").c_str(), 0600);
         // Nothing opens this FIFO for writing, so a reader that used a plain blocking open would
         // hang here and not come back with a refusal.
         return d.path("fifo");
     },
     "not a regular file"},
    {"TooLong", [](const ScratchDir& d) { return file(d, "key", 0600, std::string(kLimit + 1, '0')); },
     "longer than 64 bytes"},
    {"JustShortEnough", [](const ScratchDir& d) { return file(d, "key", 0600, std::string(kLimit, '0')); }, nullptr},
    {"AnotherUsersFile",
     [](const ScratchDir& d) {
         const std::string p = file(d, "key", 0600);
         // A group of -1 leaves the file's group as it is. ADD_FAILURE reports the error because
         // the fatal ASSERT macros cannot be used in a function that returns a value.
         if (::chown(p.c_str(), kNobody, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << std::strerror(errno);
         return p;
     },
     "it belongs to user 65534, not to this user (0) or root", true},
};

class SecretFile : public testing::TestWithParam<Case> {};

TEST_P(SecretFile, ReadOnlyWhenOnlyItsOwnerMayChangeIt) {
    const Case& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    const ScratchDir dir("krm_secret_file");
    const std::string path = c.make(dir);
    const krm::platform::SecretFileRead read = krm::platform::read_secret_file(path, kLimit);
    if (c.refusal == nullptr) {
        EXPECT_TRUE(read) << read.refusal;
        EXPECT_FALSE(read.content.empty());
    } else {
        EXPECT_FALSE(read);
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test.
        EXPECT_EQ(read.refusal.rfind(path + ": ", 0), 0u) << "the refusal starts with the path: " << read.refusal;
        EXPECT_NE(read.refusal.find(c.refusal), std::string::npos) << read.refusal;
        EXPECT_EQ(read.content, "") << "a refused file's content is not handed out";
        // These are the opening characters of kKey: the message must not quote the key, even
        // though the content field is already checked to be empty.
        EXPECT_EQ(read.refusal.find("a1b2c3"), std::string::npos) << read.refusal;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SecretFile, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Root owns the machine's files: a key installed by root is this user's to use.
TEST(SecretFileOwner, RootOwnedFileIsAccepted) {
    const ScratchDir dir("krm_secret_file");
    const std::string path = file(dir, "key", 0644);
    // Root owns the file it has just made, and the chown states that outright. Another user cannot
    // give a file to root, so that branch reads a system file which is normally root's, with a
    // limit large enough for a host name.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 0, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
    } else if (::access("/etc/hostname", R_OK) == 0) {
        const auto read = krm::platform::read_secret_file("/etc/hostname", 4096);
        EXPECT_TRUE(read) << read.refusal;
        return;
    } else {
        GTEST_SKIP() << "no root-owned file to read";
    }
    // Reached as root alone, since the other branches return or skip.
    EXPECT_TRUE(krm::platform::read_secret_file(path, kLimit));
}

}  // namespace

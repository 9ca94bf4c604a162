// Bad firmware files through MCU_Update_LoadBinFile(_W): sizes at every edge
// of the ID block and the loader area, files too large for the 32-bit image
// size, and paths that are no regular file. Every one gets a defined result
// in bounded time; a failed load leaves the image loaded before it in place
// (shown by verifying that image against the device) and the ID buffer
// untouched; after each size, MCU_Update_Start and MCU_Update_Finish report
// what that image allows.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "reliability_fixture.h"

namespace krm::test {
namespace {

constexpr char kUntouched = '#';

class BadFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(link_.connect(in_update_mode()));
        ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
        // The image every failed load must leave in place.
        previous_ = make_image(kApp + 1024, "KR442PRV", 3);
        ASSERT_NO_FATAL_FAILURE(link_.load(previous_));
    }

    void TearDown() override {
        if (writer_fd_ >= 0) ::close(writer_fd_);
        if (!shm_file_.empty()) ::unlink(shm_file_.c_str());
    }

    // A sparse file of the given size; its path, or "" if none could be
    // made. On tmpfs its holes read at memory speed; on a disk file system
    // the kernel fills the page cache with zeros as the file is read through
    // (for 4 GiB, seconds of system time, and the cache of everything else
    // on the machine evicted), so /dev/shm is tried first.
    std::string sparse_file(off_t size) {
        char shm[] = "/dev/shm/krm_sparse_XXXXXX";
        const int shm_fd = ::mkstemp(shm);
        if (shm_fd >= 0) {
            shm_file_ = shm;
            const bool sized = ::ftruncate(shm_fd, size) == 0;
            ::close(shm_fd);
            if (sized) return shm_file_;
        }
        const std::string p = path("huge.bin");
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0) return "";
        const bool sized = ::ftruncate(fd, size) == 0;
        ::close(fd);
        return sized ? p : "";
    }

    std::string path(const std::string& name) const { return (link_.files().path() / name).string(); }

    // Loads through the 8-bit entry; the result, and the ID buffer after it.
    std::int32_t load(const char* p, std::string* id_after = nullptr) {
        char id[11];
        std::memset(id, kUntouched, sizeof id);
        const std::int32_t r = MCU_Update_LoadBinFile(p, id, sizeof id);
        if (id_after) *id_after = std::string(id, sizeof id);
        return r;
    }

    // Verifies the library's image against a device that holds the previous
    // one: equal only while that image is still whole.
    ::testing::AssertionResult previous_image_intact() {
        link_.device().load_flash(kApp, Bytes(previous_.begin() + kApp, previous_.end()));
        std::int32_t percent = 0;
        if (MCU_Update_Check_Start() != 1) return ::testing::AssertionFailure() << "no application area";
        const std::int32_t check = MCU_Update_DoCheck();
        if (check != 1) return ::testing::AssertionFailure() << "DoCheck " << check;
        if (MCU_Update_IsCheckFinish(&percent) != 1) return ::testing::AssertionFailure() << "more than one block";
        return ::testing::AssertionSuccess();
    }

    LinkedDevice link_;
    Bytes previous_;
    int writer_fd_ = -1;
    std::string shm_file_;
};

// ---------------------------------------------------------------- sizes

struct SizeCase {
    const char* name;
    std::uint32_t size;
    std::int32_t load;
    bool id_written;
    std::int32_t start;   // MCU_Update_Start afterwards
    std::int32_t finish;  // MCU_Update_Finish afterwards
};

const SizeCase kSizes[] = {
    // A failed load keeps the previous image, which has an application area.
    {"Empty", 0, -1, false, 1, 1},
    {"OneByte", 1, 1, false, -1, -3},
    {"JustBelowTheIdString", 65512, 1, false, -1, -3},
    {"FirstWithTheIdString", 65513, 1, true, -1, -3},
    {"OneShortOfTheIdBlock", 0xFFEF, 1, true, -1, -3},
    {"WholeIdBlock", 0xFFF0, 1, true, -1, 1},
    {"LoaderAreaOnly", 0x10000, 1, true, -1, 1},
    {"OneApplicationByte", 0x10001, 1, true, 1, 1},
    {"TwoWholeBlocks", 0x10000 + 2 * 1024, 1, true, 1, 1},
    {"TwoBlocksAndOneByte", 0x10000 + 2 * 1024 + 1, 1, true, 1, 1},
};

void PrintTo(const SizeCase& k, std::ostream* os) {
    *os << k.name;
}

class ImageSizes : public BadFiles, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ImageSizes, LoadStartAndFinish) {
    const SizeCase& k = GetParam();
    const Bytes image = make_image(k.size, "KR442SIZ", 11);
    const std::string p = link_.files().write("size.bin", image);
    std::string id;
    ASSERT_EQ(load(p.c_str(), &id), k.load);
    if (k.id_written) {
        EXPECT_EQ(id, std::string("KR442SIZ") + '\0' + "##");
    } else {
        EXPECT_EQ(id, std::string(11, kUntouched));
    }
    const Bytes& held = k.load == 1 ? image : previous_;

    EXPECT_EQ(MCU_Update_Start(), k.start);
    std::int32_t percent = 0;
    if (k.start == 1) {
        // The whole pass, a short last block included, and its verify.
        const std::size_t blocks = (held.size() - kApp + 1023) / 1024;
        for (std::size_t b = 0; b < blocks; ++b) ASSERT_EQ(MCU_Update_DoUpdate(), 1) << "block " << b;
        EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), 1);
        ASSERT_EQ(MCU_Update_Check_Start(), 1);
        for (std::size_t b = 0; b < blocks; ++b) ASSERT_EQ(MCU_Update_DoCheck(), 1) << "block " << b;
        EXPECT_EQ(MCU_Update_IsCheckFinish(&percent), 1);
    } else {
        EXPECT_EQ(MCU_Update_DoUpdate(), -22) << "nothing to program";
        EXPECT_EQ(MCU_Update_Check_Start(), -1);
    }

    const std::size_t before = link_.device().request_count();
    EXPECT_EQ(MCU_Update_Finish(), k.finish);
    if (k.finish == 1) {
        EXPECT_TRUE(link_.device().finished());
        EXPECT_TRUE(link_.flash_holds(held));
    } else {
        EXPECT_EQ(link_.device().request_count(), before) << "an image without an ID block sends nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, ImageSizes, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------- more than a 32-bit size holds

// Counting a file this size in 32 bits would wrap round to a plausible
// image of 0x10001 bytes.
constexpr off_t kOverFourGiB = 0x1'0001'0001;
// Reading 4 GiB through in 100-byte steps; the bound allows for sanitizers
// and a busy machine, and still stops an endless read.
constexpr long long kFourGiBReadMs = 120'000;

TEST_F(BadFiles, SparseFileOverFourGiBIsTooLarge) {
    const std::string p = sparse_file(kOverFourGiB);
    ASSERT_FALSE(p.empty()) << "no sparse file of " << kOverFourGiB << " bytes could be made";
    std::string id;
    std::int32_t r = 0;
    const long long ms = elapsed_ms([&] { r = load(p.c_str(), &id); });
    std::printf("loading a sparse file of %lld bytes (%s) took %lld ms\n", static_cast<long long>(kOverFourGiB),
                p.c_str(), ms);
    RecordProperty("load_ms", std::to_string(ms));
    EXPECT_EQ(r, -3);
    EXPECT_LE(ms, kFourGiBReadMs);
    EXPECT_EQ(id, std::string(11, kUntouched));
    EXPECT_TRUE(previous_image_intact());
}

TEST_F(BadFiles, EndlessDeviceStopsAtFourGiB) {
    std::string id;
    std::int32_t r = 0;
    const long long ms = elapsed_ms([&] { r = load("/dev/zero", &id); });
    std::printf("loading /dev/zero took %lld ms\n", ms);
    RecordProperty("load_ms", std::to_string(ms));
    EXPECT_EQ(r, -3);
    EXPECT_LE(ms, kFourGiBReadMs);
    EXPECT_EQ(id, std::string(11, kUntouched));
    EXPECT_TRUE(previous_image_intact());
}

// ------------------------------------------------- no regular file at all

enum class Kind {
    Missing,
    EmptyPath,
    NullPath,
    Directory,
    Unreadable,
    FifoWithoutWriter,
    FifoWithIdleWriter,
    FifoWithData,
    Socket,
    DevNull,
};

struct PathCase {
    const char* name;
    Kind kind;
    std::int32_t expected;
};

const PathCase kPaths[] = {
    {"Missing", Kind::Missing, 0},
    {"EmptyPath", Kind::EmptyPath, 0},
    {"NullPath", Kind::NullPath, 0},
    // Opens, but the first read fails.
    {"Directory", Kind::Directory, -1},
    {"Unreadable", Kind::Unreadable, 0},
    // A FIFO never blocks the loader: without a writer it is empty, with an
    // idle writer the first read fails, and what a writer left in it is
    // counted but cannot be read a second time.
    {"FifoWithoutWriter", Kind::FifoWithoutWriter, -1},
    {"FifoWithIdleWriter", Kind::FifoWithIdleWriter, -1},
    {"FifoWithData", Kind::FifoWithData, -2},
    {"Socket", Kind::Socket, 0},
    {"DevNull", Kind::DevNull, -1},
};

void PrintTo(const PathCase& k, std::ostream* os) {
    *os << k.name;
}

constexpr long long kPromptMs = 1000;

class NotRegular : public BadFiles, public ::testing::WithParamInterface<PathCase> {
protected:
    std::string make(Kind kind) {
        switch (kind) {
            case Kind::Missing:
                return path("missing.bin");
            case Kind::EmptyPath:
                return "";
            case Kind::NullPath:
                return {};
            case Kind::Directory: {
                const std::string d = path("dir.bin");
                EXPECT_EQ(::mkdir(d.c_str(), 0700), 0);
                return d;
            }
            case Kind::Unreadable: {
                const std::string f = link_.files().write("secret.bin", make_image(kApp + 1024));
                EXPECT_EQ(::chmod(f.c_str(), 0), 0);
                return f;
            }
            case Kind::FifoWithoutWriter:
            case Kind::FifoWithIdleWriter:
            case Kind::FifoWithData: {
                const std::string f = path("fifo.bin");
                EXPECT_EQ(::mkfifo(f.c_str(), 0600), 0);
                if (kind == Kind::FifoWithoutWriter) return f;
                writer_fd_ = ::open(f.c_str(), O_RDWR | O_NONBLOCK);
                EXPECT_GE(writer_fd_, 0);
                if (kind == Kind::FifoWithData) {
                    const std::string data(250, 'x');
                    EXPECT_EQ(::write(writer_fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
                }
                return f;
            }
            case Kind::Socket: {
                const std::string f = path("sock.bin");
                writer_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                EXPECT_LT(f.size(), sizeof addr.sun_path);
                std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", f.c_str());
                EXPECT_EQ(::bind(writer_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                EXPECT_EQ(::listen(writer_fd_, 1), 0);
                return f;
            }
            case Kind::DevNull:
                return "/dev/null";
        }
        return {};
    }
};

TEST_P(NotRegular, DefinedResultPromptlyAndThePreviousImageStays) {
    const PathCase& k = GetParam();
    if (k.kind == Kind::Unreadable && ::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const std::string p = make(k.kind);
    ASSERT_FALSE(HasFailure());
    std::string id;
    std::int32_t r = 0;
    const long long ms = elapsed_ms([&] { r = load(k.kind == Kind::NullPath ? nullptr : p.c_str(), &id); });
    EXPECT_EQ(r, k.expected);
    EXPECT_LE(ms, kPromptMs);
    EXPECT_EQ(id, std::string(11, kUntouched));
    EXPECT_TRUE(previous_image_intact());
}

INSTANTIATE_TEST_SUITE_P(Paths, NotRegular, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- 16-bit paths

struct WidePathCase {
    const char* name;
    std::u16string file_name;
    std::int32_t expected;
};

const WidePathCase kWidePaths[] = {
    {"UnpairedHighSurrogate", u"fw\xD800x.bin", 0},
    {"UnpairedLowSurrogate", u"fw\xDC00x.bin", 0},
    {"HighSurrogateAtTheEnd", u"fw.bin\xDBFF", 0},
    {"TwoHighSurrogates", u"fw\xD83D\xD83D.bin", 0},
    // A proper pair, for contrast: that file is there and loads.
    {"PairedSurrogates", u"fw\xD83D\xDE00\u00E9.bin", 1},
};

void PrintTo(const WidePathCase& k, std::ostream* os) {
    *os << k.name;
}

class WidePaths : public BadFiles, public ::testing::WithParamInterface<WidePathCase> {};

TEST_P(WidePaths, OnlyValidUtf16Opens) {
    const WidePathCase& k = GetParam();
    const Bytes image = make_image(kApp + 2048, "KR442WID");
    // The file the valid name stands for, in UTF-8.
    link_.files().write("fw\xF0\x9F\x98\x80\xC3\xA9.bin", image);
    const std::u16string full = link_.files().path().u16string() + u"/" + k.file_name;
    char16_t id[11];
    std::fill(std::begin(id), std::end(id), u'#');
    std::int32_t r = 0;
    const long long ms = elapsed_ms([&] { r = MCU_Update_LoadBinFile_W(full.c_str(), id, 11); });
    EXPECT_EQ(r, k.expected);
    EXPECT_LE(ms, kPromptMs);
    if (k.expected == 1) {
        EXPECT_EQ(std::u16string(id, 11), std::u16string(u"KR442WID\0##", 11));
        EXPECT_EQ(MCU_Update_Start(), 1);
    } else {
        EXPECT_EQ(std::u16string(id, 11), std::u16string(11, u'#'));
        EXPECT_TRUE(previous_image_intact());
    }
}

INSTANTIATE_TEST_SUITE_P(Names, WidePaths, ::testing::ValuesIn(kWidePaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::test

#include "firmware_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// An image of the given size whose byte at offset i is (i * 7 + 3) & 0xFF,
// with an optional ID string at 0xFFE0.
Bytes make_image(std::size_t size, const std::string& id = "") {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::size_t i = 0; i < id.size() && 0xFFE0 + i < size; ++i) b[0xFFE0 + i] = static_cast<std::uint8_t>(id[i]);
    return b;
}

class ImageLoad : public testing::Test {
protected:
    void SetUp() override {
        // A parameterised case's name is "Test/Case": one directory, not a
        // directory inside one that TearDown would leave behind.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::temp_directory_path() / ("krm_image_" + std::to_string(::getpid()) + "_" + name);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const fs::path& name, const Bytes& content) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return p.string();
    }
    Bytes loaded() const { return Bytes(image.data(), image.data() + image.size()); }
    fs::path dir_;
    krm::FirmwareImage image;
};

TEST_F(ImageLoad, ReadsTheWholeFile) {
    const Bytes img = make_image(0x10000 + 3 * 1024 + 17, "KR442A01");
    char id[11];
    std::memset(id, 0, sizeof id);
    ASSERT_EQ(image.load(write("fw.bin", img).c_str(), id, sizeof id), 1);
    EXPECT_EQ(loaded(), img);
    EXPECT_STREQ(id, "KR442A01");
}

struct IdCase {
    const char* name;
    std::size_t image_size;
    std::uint32_t capacity;
    std::string expected;  // the whole 11-byte buffer, '#' marks untouched bytes
};

class IdCopy : public ImageLoad, public testing::WithParamInterface<IdCase> {};

TEST_P(IdCopy, WritesExactlyTheExpectedBytes) {
    const IdCase& c = GetParam();
    // A NUL inside the ID is copied as it stands, and so is what follows it.
    const Bytes img = make_image(c.image_size, std::string("KR44\0B7Z", 8));
    char id[11];
    std::memset(id, '#', sizeof id);
    ASSERT_EQ(image.load(write("fw.bin", img).c_str(), id, c.capacity), 1);
    EXPECT_EQ(std::string(id, sizeof id), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, IdCopy,
    testing::Values(IdCase{"Capacity11", 65513, 11, std::string("KR44\0B7Z\0##", 11)},
                    IdCase{"Capacity5", 65513, 5, std::string("KR44\0######", 11)},
                    IdCase{"Capacity1", 65513, 1, std::string("\0##########", 11)},
                    IdCase{"Capacity0WritesNothing", 65513, 0, std::string("###########", 11)},
                    IdCase{"Exactly65512LeavesIdUntouched", 65512, 11, std::string("###########", 11)},
                    IdCase{"TooShortForIdLeavesItUntouched", 100, 11, std::string("###########", 11)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageLoad, NullIdBufferIsNotWritten) {
    EXPECT_EQ(image.load(write("fw.bin", make_image(70000, "KR442")).c_str(), nullptr, 11), 1);
    EXPECT_EQ(image.size(), 70000u);
}

#ifndef _WIN32  // FIFOs, directories opened as files, file modes: POSIX only
// A failing load of any kind leaves the image loaded before it in place.
TEST_F(ImageLoad, FailuresKeepThePreviousImage) {
    const Bytes first = make_image(70000, "KR442");
    char id[11] = {};
    ASSERT_EQ(image.load(write("good.bin", first).c_str(), id, 11), 1);

    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir_ / "adir");
    struct Case {
        std::string path;
        std::int32_t result;
    } cases[] = {
        {(dir_ / "missing.bin").string(), 0},
        {"", 0},
        {write("empty.bin", {}), -1},
        {(dir_ / "adir").string(), -1},  // opens, but reading fails at once
        {fifo, -1},                      // no writer: empty, and no hang
    };
    for (const Case& c : cases) {
        char untouched[11];
        std::memset(untouched, '#', sizeof untouched);
        EXPECT_EQ(image.load(c.path.c_str(), untouched, 11), c.result) << c.path;
        EXPECT_EQ(std::string(untouched, 11), "###########") << c.path;
        EXPECT_EQ(loaded(), first) << c.path;
    }
    EXPECT_EQ(image.load(nullptr, id, 11), 0);
    EXPECT_EQ(loaded(), first);
}

TEST_F(ImageLoad, FifoWithDataCannotBeRewound) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Bytes first = make_image(1000);
    ASSERT_EQ(image.load(write("good.bin", first).c_str(), nullptr, 0), 1);
    // Hold a writer open with data in the pipe; the loader reads it through,
    // then cannot seek back.
    const int writer_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer_fd, 0);
    const std::string data(250, 'x');  // more than one 100-byte step, so something is counted
    ASSERT_EQ(::write(writer_fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(image.load(fifo.c_str(), nullptr, 0), -2);
    ::close(writer_fd);
    EXPECT_EQ(loaded(), first);
}

TEST_F(ImageLoad, UnreadableFileDoesNotOpen) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const std::string p = write("secret.bin", make_image(100));
    ::chmod(p.c_str(), 0);
    EXPECT_EQ(image.load(p.c_str(), nullptr, 0), 0);
}

#endif

TEST_F(ImageLoad, SecondLoadReplacesTheFirst) {
    ASSERT_EQ(image.load(write("a.bin", make_image(70000)).c_str(), nullptr, 0), 1);
    const Bytes second = make_image(12345);
    ASSERT_EQ(image.load(write("b.bin", second).c_str(), nullptr, 0), 1);
    EXPECT_EQ(loaded(), second);
}

TEST_F(ImageLoad, ReleaseKeepsTheSize) {
    ASSERT_EQ(image.load(write("a.bin", make_image(4321)).c_str(), nullptr, 0), 1);
    image.release();
    EXPECT_EQ(image.data(), nullptr);
    EXPECT_EQ(image.size(), 4321u);
}

// A station hands every board's session a copy: one set of bytes for all,
// which neither the next load nor a session's release takes from the others.
TEST_F(ImageLoad, CopiesShareOneSetOfBytesThatOutlivesTheOriginal) {
    const Bytes first = make_image(70000);
    ASSERT_EQ(image.load(write("a.bin", first).c_str(), nullptr, 0), 1);
    krm::FirmwareImage board_one = image;
    krm::FirmwareImage board_two = image;
    EXPECT_EQ(board_one.data(), image.data()) << "the bytes were copied";
    EXPECT_EQ(board_two.data(), image.data()) << "the bytes were copied";

    ASSERT_EQ(image.load(write("b.bin", make_image(12345)).c_str(), nullptr, 0), 1);
    board_one.release();
    EXPECT_EQ(Bytes(board_two.data(), board_two.data() + board_two.size()), first);
}

TEST_F(ImageLoad, Utf16PathAndId) {
    Bytes img = make_image(70000, "KR442");
    img[0xFFE5] = 0xE9;
    write(fs::path(u"f\u00FCr.bin"), img);
    const std::u16string path = (dir_ / "").u16string() + u"f\u00FCr.bin";
    char16_t id[11];
    std::fill(std::begin(id), std::end(id), u'#');
    ASSERT_EQ(image.load_utf16(path.c_str(), id, 11), 1);
    EXPECT_EQ(id[0], u'K');
    EXPECT_EQ(id[5], char16_t{0x00E9});
    EXPECT_EQ(id[8], 0);
    EXPECT_EQ(id[9], u'#');
    EXPECT_EQ(loaded(), img);
}

TEST_F(ImageLoad, Utf16PathWithUnpairedSurrogateDoesNotOpen) {
    ASSERT_EQ(image.load(write("a.bin", make_image(100)).c_str(), nullptr, 0), 1);
    const std::u16string high = (dir_ / "").u16string() + u"x\xD800y.bin";
    const std::u16string low = (dir_ / "").u16string() + u"x\xDC00.bin";
    EXPECT_EQ(image.load_utf16(high.c_str(), nullptr, 0), 0);
    EXPECT_EQ(image.load_utf16(low.c_str(), nullptr, 0), 0);
    EXPECT_EQ(image.load_utf16(nullptr, nullptr, 0), 0);
    EXPECT_EQ(image.size(), 100u);
}

}  // namespace

// Line faults and lying boards that once ended in a false success or a
// wrong file, through the program on a paced pty, as a production line
// meets them: the fault as krm4420-devsim --fault spells it, the program's
// options, and what must come of it (exit code, flash, file).
//
// - A duplicated ReadMemory answer on a paced line arrives while the next
//   read is in flight; taken for that read's answer, it shifted every later
//   block by one: a backup or a read file with most blocks wrong, exit 0.
// - With a verify pass shifted so, an image whose tail is zeros compared
//   equal although its last block was never written.
// - A board whose update was never finished (finish status 0) or that does
//   not acknowledge its restart was called up to date; a finish acknowledged
//   but not carried out passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fault.h"
#include "json_output.h"
#include "updater_fixture.h"

namespace krm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLineBlocks = 16;
constexpr std::size_t kLineImageSize = kApp + kLineBlocks * 1024;
constexpr std::uint32_t kPaced = 115200;

// The image: its application, then zeros from block 10 on, as firmware
// padded to its slot is. The last block is all zeros.
Bytes zero_tailed_image() {
    Bytes image = make_image(kLineImageSize, "KR442LIN", 11);
    std::fill(image.begin() + kApp + 9 * 1024, image.end(), std::uint8_t{0x00});
    return image;
}

enum class Board { OldImage, SameImage, SameImageUnfinished };
enum class Flash { Image, Before, NotImage };  // what the board holds afterwards
enum class File { None, BoardBefore };         // the backup or read file, when asked for

struct LineFaultCase {
    const char* name;
    std::vector<std::string> faults;  // as --fault spells them
    Board board;
    std::vector<std::string> args;  // "{file}" is the backup or read file, "{image}" the image
    int exit_code;
    Flash flash;
    File file;
    bool finished;  // the board's finish status afterwards is 1
};

void PrintTo(const LineFaultCase& c, std::ostream* os) {
    *os << c.name;
}

devsim::Options board_options(const LineFaultCase& c, const Bytes& image) {
    devsim::Options o;
    o.baud = kPaced;
    o.initial_mode = 1;
    for (const auto& spec : c.faults) o.faults.push_back(devsim::parse_fault(spec));
    o.preset = c.board == Board::OldImage ? make_image(kLineImageSize, "KR442OLD", 5) : image;
    o.finished = c.board != Board::SameImageUnfinished;
    return o;
}

// The flash in an image's layout, as a backup or a read holds it.
Bytes layout_of(const Bytes& flash) {
    Bytes copy(kLineImageSize, 0xFF);
    std::copy_n(flash.begin() + devsim::kIdOffset, devsim::kIdSize, copy.begin() + devsim::kIdOffset);
    std::copy_n(flash.begin() + kApp, kLineImageSize - kApp, copy.begin() + kApp);
    return copy;
}

bool holds(const Bytes& flash, const Bytes& image) {
    return std::equal(image.begin() + kApp, image.end(), flash.begin() + kApp) &&
           std::equal(image.begin() + devsim::kIdOffset, image.begin() + devsim::kIdOffset + devsim::kIdSize,
                      flash.begin() + devsim::kIdOffset);
}

class LineFault : public testing::TestWithParam<LineFaultCase> {};

TEST_P(LineFault, NeverEndsInAFalseSuccessOrAWrongFile) {
    const LineFaultCase& c = GetParam();
    TempDir dir;
    const Bytes image = zero_tailed_image();
    const std::string image_path = dir.write("firmware.bin", image);
    const std::string file = (dir.path() / "board.bin").string();
    devsim::Device device(board_options(c, image));
    const Bytes before = device.flash();
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "{file}" ? file : a == "{image}" ? image_path : a);
    args.insert(args.begin() + (args.front() == "read" || args.front() == "verify" ? 1 : 0),
                {"--port", device.slave_path()});

    ChildOptions options;
    options.timeout = std::chrono::seconds(90);
    const ChildResult r = run_updater(args, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
    const Bytes flash = device.flash();
    switch (c.flash) {
        case Flash::Image:
            EXPECT_TRUE(holds(flash, image)) << "the flash does not hold the image";
            break;
        case Flash::Before:
            EXPECT_EQ(flash, before) << "the flash changed";
            break;
        case Flash::NotImage:
            EXPECT_FALSE(holds(flash, image)) << "the fault did not cost the image";
            break;
    }
    EXPECT_EQ(device.finished(), c.finished);
    if (c.file == File::BoardBefore) {
        ASSERT_TRUE(fs::exists(file)) << describe(r);
        const Bytes copy = file_bytes(file);
        const Bytes expected = layout_of(before);
        EXPECT_EQ(copy.size(), expected.size());
        std::size_t wrong_blocks = 0;
        for (std::size_t b = 0; b < kLineBlocks; ++b)
            wrong_blocks += !std::equal(copy.begin() + kApp + b * 1024, copy.begin() + kApp + (b + 1) * 1024,
                                        expected.begin() + kApp + b * 1024);
        EXPECT_EQ(wrong_blocks, 0u) << "blocks of the file that are not the board's";
        EXPECT_TRUE(copy == expected) << "the file is not what the board held";
    }
}

const std::string kReadTenTwice = "duplicate:2:4:10:1";
const std::string kLastBlockLost = "reply:3:4:16:1:01";  // acknowledged, not written

INSTANTIATE_TEST_SUITE_P(Reproductions, LineFault,
                         testing::Values(
                             // ReadMemory's echoed address.
                             LineFaultCase{"DuplicatedReadInTheBackup",
                                           {kReadTenTwice},
                                           Board::OldImage,
                                           {"--backup", "{file}", "{image}"},
                                           0,
                                           Flash::Image,
                                           File::BoardBefore,
                                           true},
                             LineFaultCase{"DuplicatedReadInARead",
                                           {kReadTenTwice},
                                           Board::OldImage,
                                           {"read", "--out", "{file}", "--length", "16K"},
                                           0,
                                           Flash::Before,
                                           File::BoardBefore,
                                           true},
                             LineFaultCase{"DuplicatedReadInTheVerifyAndTheLastBlockLost",
                                           {kReadTenTwice, kLastBlockLost},
                                           Board::OldImage,
                                           {"{image}"},
                                           10,
                                           Flash::NotImage,
                                           File::None,
                                           false},
                             LineFaultCase{"DuplicatedReadInTheVerifyAndTheLastBlockLostWithRetries",
                                           {kReadTenTwice, kLastBlockLost},
                                           Board::OldImage,
                                           {"--retries", "2", "{image}"},
                                           10,
                                           Flash::NotImage,
                                           File::None,
                                           false},
                             // A read answered for another address counts as unanswered: a retry
                             // reads the block again.
                             LineFaultCase{"ReadAnsweredForAnotherAddressRetried",
                                           {"misread:2:4:3:1"},
                                           Board::OldImage,
                                           {"--retries", "1", "{image}"},
                                           0,
                                           Flash::Image,
                                           File::None,
                                           true},
                             LineFaultCase{"ReadAnsweredForAnotherAddressInAReadRetried",
                                           {"misread:2:4:3:1"},
                                           Board::OldImage,
                                           {"read", "--retries", "1", "--out", "{file}", "--length", "16K"},
                                           0,
                                           Flash::Before,
                                           File::BoardBefore,
                                           true},
                             // Finish status and restart.
                             LineFaultCase{"SkipIfSameOnABoardNeverFinished",
                                           {},
                                           Board::SameImageUnfinished,
                                           {"--skip-if-same", "{image}"},
                                           0,
                                           Flash::Image,
                                           File::None,
                                           true},
                             LineFaultCase{"SkipIfSameWithTheRestartUnanswered",
                                           {"silent:3:6:1:0"},
                                           Board::SameImage,
                                           {"--skip-if-same", "{image}"},
                                           12,
                                           Flash::Image,
                                           File::None,
                                           true},
                             LineFaultCase{"FinishAcknowledgedButNotCarriedOut",
                                           {"reply:3:5:1:1:01"},
                                           Board::OldImage,
                                           {"{image}"},
                                           11,
                                           Flash::Image,
                                           File::None,
                                           false},
                             LineFaultCase{"FinishNotCarriedOutOnceWithARetry",
                                           {"reply:3:5:1:1:01"},
                                           Board::OldImage,
                                           {"--retries", "1", "{image}"},
                                           0,
                                           Flash::Image,
                                           File::None,
                                           true},
                             LineFaultCase{"VerifyOfABoardNeverFinished",
                                           {},
                                           Board::SameImageUnfinished,
                                           {"verify", "{image}"},
                                           15,
                                           Flash::Image,
                                           File::None,
                                           false}),
                         [](const testing::TestParamInfo<LineFaultCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace krm::test

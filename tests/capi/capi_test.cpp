// libkrm4420 through its C header only, against simulated boards on ptys,
// as a test program would use it: several boards on several threads, what a
// failure says, cancel, polling, and arguments a careless caller passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "capi_support.h"
#include "device.h"
#include "krm4420.h"
#include "sim_device.h"
#include "test_image.h"

namespace krm::test {
namespace {

// Checks the library from a C caller's side: tests open boards on simulated devices, make the C
// calls, then look at the returned error, the out parameters and what the device holds. The
// fixture keeps the board and image handles pushed into it, so that a failed ASSERT, which leaves
// the test body at once, still gets them released in TearDown. Errors are owned apart from that,
// through own(). Two parameterised fixtures derive from this one and run a single test body over a
// table of cases, one for failed updates and one for verify verdicts.
class CApi : public testing::Test {
protected:
    krm_board* open(const dev::Device& device) { return open_board(device.slave_path()); }

    // Runs after the test body has returned, so a device that was a local there is already gone
    // when its board is closed.
    void TearDown() override {
        for (auto* b : boards) krm_board_close(b);
        for (auto* i : images) krm_image_free(i);
    }

    std::vector<krm_board*> boards;
    std::vector<krm_image*> images;
    const Bytes firmware = make_image(kApp + 8 * 1024);
};

TEST_F(CApi, ImageFromMemoryKnowsItsIdSizeAndHash) {
    krm_image* image = image_of(firmware);
    images.push_back(image);
    ASSERT_NE(image, nullptr);
    EXPECT_STREQ(krm_image_id(image), "KR442T01");
    EXPECT_EQ(krm_image_size(image), firmware.size());
    EXPECT_EQ(std::strlen(krm_image_sha256(image)), 64u);
    EXPECT_EQ(krm_image_check(image, nullptr), nullptr);
    // 64 zeros have the length of a SHA-256 in hex, so the refusal is about the value not matching
    // and not about its form. With NULL as the expected hash, just above, no error comes back.
    auto wrong = own(krm_image_check(image, std::string(64, '0').c_str()));
    ASSERT_NE(wrong, nullptr);
    EXPECT_STREQ(krm_error_step(wrong.get()), "check_sha256");
    EXPECT_EQ(krm_error_cause(wrong.get()), KRM_CAUSE_USAGE);
}

TEST_F(CApi, FourBoardsOnFourThreadsAreUpdatedAtOnce) {
    constexpr int kBoards = 4;
    std::vector<std::unique_ptr<dev::Device>> devices;
    for (int i = 0; i < kBoards; ++i) {
        devices.push_back(std::make_unique<dev::Device>(update_mode()));
        boards.push_back(open(*devices.back()));
        ASSERT_NE(boards.back(), nullptr);
    }
    krm_image* image = image_of(firmware);
    images.push_back(image);

    // What one thread's progress callback records. It reaches the callback through options.user,
    // since a C function pointer cannot carry captures.
    struct Seen {
        std::thread::id thread;
        std::atomic<bool> other_thread{false};
        std::atomic<std::uint64_t> programmed{0};
        std::uint64_t total = 0;
    };
    // Sized once and never grown: the atomics make Seen neither copyable nor movable, and the
    // threads keep pointers to the elements.
    std::vector<Seen> seen(kBoards);
    std::vector<std::string> errors(kBoards);
    std::vector<krm_update_result> results(kBoards);
    std::vector<std::thread> threads;
    for (int i = 0; i < kBoards; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run. Each
        // thread writes only the slots at its own index, so the vectors need no lock, and they are
        // read after the joins.
        threads.emplace_back([&, i] {
            seen[i].thread = std::this_thread::get_id();
            krm_update_options options;
            krm_update_options_init(&options);
            options.user = &seen[i];
            options.progress = [](void* user, const char* step, uint64_t done, uint64_t total) {
                auto* s = static_cast<Seen*>(user);
                // The thread id was stored before the update began, so a callback made from a
                // helper thread of the library would show up here.
                if (std::this_thread::get_id() != s->thread) s->other_thread = true;
                if (std::strcmp(step, "program") == 0) {
                    s->programmed = done;
                    s->total = total;
                }
            };
            results[i].size = sizeof(krm_update_result);
            auto e = own(krm_board_update(boards[i], image, &options, &results[i]));
            errors[i] = text_of(e.get());
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kBoards; ++i) {
        SCOPED_TRACE("board " + std::to_string(i));
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(results[i].outcome, KRM_OUTCOME_PASSED);
        EXPECT_EQ(results[i].finish_status, 1);
        EXPECT_TRUE(flash_holds(*devices[i], firmware));
        EXPECT_TRUE(devices[i]->finished());
        EXPECT_FALSE(seen[i].other_thread) << "a callback ran on another thread than the caller's";
        // Without this the next check could pass on 0 == 0, when no "program" step was ever
        // reported.
        EXPECT_GT(seen[i].total, 0u);
        // The last report of the programming step must have reached the full amount.
        EXPECT_EQ(seen[i].programmed.load(), seen[i].total);
    }
}

struct FailureCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* name;
    dev::Fault fault;
    const char* step;
    krm_cause cause;
    // The status the board replied with: 5 for the refused write, whose reply carries 0x05, and -1
    // for the silent board and the dropped line, where no status came back.
    int status;
    bool os_error;
};

// The case's name in ctest's listing, not a dump of its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CApiFailure : public CApi, public testing::WithParamInterface<FailureCase> {};

// Runs an update into one injected fault and compares each part of the error with the case. The
// options and the result are both passed as NULL, which the call accepts.
TEST_P(CApiFailure, SaysTheStepAndTheCause) {
    const FailureCase& c = GetParam();
    dev::Device device(update_mode({c.fault}));
    krm_board* board = open(device);
    ASSERT_NE(board, nullptr);
    boards.push_back(board);
    krm_image* image = image_of(firmware);
    images.push_back(image);
    auto e = own(krm_board_update(board, image, nullptr, nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(krm_error_step(e.get()), c.step) << text_of(e.get());
    EXPECT_EQ(krm_error_cause(e.get()), c.cause) << text_of(e.get());
    EXPECT_EQ(krm_error_status(e.get()), c.status);
    // Compared as two booleans, so it fails both when the system's text is missing after an
    // unplugged port and when one appears for a time-out or a refusal.
    EXPECT_EQ(std::strlen(krm_error_os_error(e.get())) > 0, c.os_error) << krm_error_os_error(e.get());
    EXPECT_GT(std::strlen(krm_error_message(e.get())), 0u);
    EXPECT_EQ(krm_error_block(e.get()), 2u) << "the second block's write failed";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CApiFailure,
    testing::Values(FailureCase{"SilentBoard", fault(dev::FaultKind::Silent, 3, 4, 2, 0), "program", KRM_CAUSE_TIMEOUT,
                                -1, false},
                    FailureCase{"RefusedWrite", reply(3, 4, {0x05}, 2, 0), "program", KRM_CAUSE_REFUSED, 5, false},
                    FailureCase{"PortUnplugged", fault(dev::FaultKind::DropLine, 3, 4, 2), "program", KRM_CAUSE_LINE,
                                -1, true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The update runs on a second thread while this one polls its progress and cancels it, so progress
// and cancel are called on a board that is busy with another call.
TEST_F(CApi, CancelFromAnotherThreadStopsBetweenBlocks) {
    dev::Options options = update_mode();
    options.baud = 115200;  // a paced line: the pass takes long enough to be caught in it
    dev::Device device(options);
    krm_board* board = open(device);
    ASSERT_NE(board, nullptr);
    boards.push_back(board);
    // 64 KiB instead of the fixture's 8: at 115200 baud and ten bits a byte this takes about 5.7
    // s, which gives the polling loop time to see the pass under way.
    krm_image* image = image_of(make_image(kApp + 64 * 1024));
    images.push_back(image);

    // Written by the updating thread and read here only after join(), which is what makes plain
    // variables enough.
    std::string error_text;
    krm_cause cause = KRM_CAUSE_NONE;
    std::thread updating([&] {
        auto e = own(krm_board_update(board, image, nullptr, nullptr));
        error_text = text_of(e.get());
        cause = krm_error_cause(e.get());
    });
    // Poll as a LabVIEW program would, until the programming pass is under way.
    krm_progress progress;
    progress.size = sizeof progress;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool programming = false;
    while (!programming && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(krm_board_progress(board, &progress), 1);
        // done > 0 matters: the cancel should land after some of the image has been programmed,
        // not at the moment the step is announced.
        programming = progress.running && std::strcmp(progress.step, "program") == 0 && progress.done > 0;
        if (!programming) std::this_thread::yield();
    }
    ASSERT_TRUE(programming) << "the update never reached its programming pass";
    krm_board_cancel(board);
    updating.join();
    EXPECT_EQ(cause, KRM_CAUSE_CANCELLED) << error_text;
    EXPECT_FALSE(device.finished());
    ASSERT_EQ(krm_board_progress(board, &progress), 1);
    EXPECT_EQ(progress.running, 0);

    // The board answers after a cancel, and the cancel does not carry over.
    krm_info* info = nullptr;
    auto e = own(krm_board_info(board, &info));
    ASSERT_EQ(e, nullptr) << text_of(e.get());
    EXPECT_EQ(krm_info_mode(info), 1);
    krm_info_free(info);
}

// The device starts out holding the firmware with its update finished, so verify, read and info
// can be tested without running an update first.
TEST_F(CApi, VerifyReadAndInfoOfAnUpdatedBoard) {
    dev::Options options = update_mode();
    options.preset = firmware;
    options.finished = true;
    dev::Device device(options);
    krm_board* board = open(device);
    ASSERT_NE(board, nullptr);
    boards.push_back(board);
    krm_image* same = image_of(firmware);
    images.push_back(same);
    Bytes other_bytes = firmware;
    // One flipped bit makes exactly one byte differ, so the address that verify reports can be
    // foretold.
    other_bytes[kApp + 5000] ^= 0x01;
    krm_image* other = image_of(other_bytes);
    images.push_back(other);

    int equal = -1;
    uint32_t first = 0;
    auto e = own(krm_board_verify(board, same, &equal, &first));
    ASSERT_EQ(e, nullptr) << text_of(e.get());
    EXPECT_EQ(equal, 1);
    e = own(krm_board_verify(board, other, &equal, &first));
    ASSERT_EQ(e, nullptr) << text_of(e.get());
    EXPECT_EQ(equal, 0);
    // The result is a flash address and not an offset into the image: byte kApp + 5000 is reported
    // at 0x08000000 + kApp + 5000.
    EXPECT_EQ(first, 0x08000000u + kApp + 5000);

    uint8_t* data = nullptr;
    size_t size = 0;
    // The length counts application bytes only. The buffer that comes back is laid out like an
    // image file, so asking for 8 KiB gives kApp + 8 KiB bytes, the size of firmware.
    e = own(krm_board_read(board, 8 * 1024, nullptr, nullptr, &data, &size));
    ASSERT_EQ(e, nullptr) << text_of(e.get());
    ASSERT_EQ(size, firmware.size());
    EXPECT_TRUE(std::equal(firmware.begin() + 0xFFE0, firmware.begin() + 0xFFF0, data + 0xFFE0)) << "the ID block";
    EXPECT_TRUE(std::equal(firmware.begin() + kApp, firmware.end(), data + kApp)) << "the application area";
    EXPECT_EQ(data[0], 0xFF) << "the loader area is laid out erased";
    EXPECT_EQ(data[0xFFF0], 0xFF) << "the loader area is laid out erased";
    // The buffer belongs to the caller and goes back through the library's own krm_free.
    krm_free(data);

    krm_info* info = nullptr;
    e = own(krm_board_info(board, &info));
    ASSERT_EQ(e, nullptr) << text_of(e.get());
    EXPECT_EQ(krm_info_finished(info), 1);
    // An index with no field gives an empty string and not NULL; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(krm_info_field(info, 99), "");
    krm_info_free(info);
}

// The verdict of the updater's verify, in C: a board that holds the image
// but whose update never finished will not start it, and is not "equal".
struct VerdictCase {
    const char* name;
    bool finished;    // the board reports its update finished
    bool same_bytes;  // the board holds the image's bytes
    krm_verdict verdict;
    int equal;  // what krm_board_verify says
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class CApiVerdict : public CApi, public testing::WithParamInterface<VerdictCase> {};

// Puts the same board through krm_board_verify_image and krm_board_verify, so that the detailed
// verdict and the plain yes or no are held to the same case.
TEST_P(CApiVerdict, IsTheUpdatersVerdict) {
    const VerdictCase& c = GetParam();
    dev::Options options = update_mode();
    options.preset = firmware;
    if (!c.same_bytes) options.preset[kApp + 5000] ^= 0x01;
    options.finished = c.finished;
    dev::Device device(options);
    krm_board* board = open(device);
    ASSERT_NE(board, nullptr);
    boards.push_back(board);
    krm_image* image = image_of(firmware);
    images.push_back(image);

    krm_verify_result result{};
    result.size = sizeof result;
    auto e = own(krm_board_verify_image(board, image, nullptr, nullptr, &result));
    ASSERT_EQ(e, nullptr) << text_of(e.get());
    EXPECT_EQ(result.verdict, c.verdict);
    // -1 stands for no difference, which is why the field is compared as a signed 64-bit value.
    // krm_board_verify has only 32 unsigned bits and says the same with 0xFFFFFFFF.
    EXPECT_EQ(result.first_difference, c.same_bytes ? -1 : int64_t{0x08000000} + kApp + 5000);
    EXPECT_EQ(result.finish_status, c.finished ? 1 : 0);

    int equal = -1;
    uint32_t first = 0;
    e = own(krm_board_verify(board, image, &equal, &first));
    ASSERT_EQ(e, nullptr) << text_of(e.get());
    EXPECT_EQ(equal, c.equal);
    if (c.verdict == KRM_VERDICT_UNFINISHED) {
        EXPECT_EQ(first, 0xFFFFFFFFu) << "equal bytes: no differing address";
    }
    EXPECT_TRUE(flash_holds(device, firmware) == c.same_bytes) << "verify changed the board";
}

// The first two rows differ only in the finished flag: with equal bytes, that flag alone turns
// EQUAL into UNFINISHED and equal from 1 into 0.
INSTANTIATE_TEST_SUITE_P(
    Boards, CApiVerdict,
    testing::Values(VerdictCase{"HoldsTheImageFinished", true, true, KRM_VERDICT_EQUAL, 1},
                    VerdictCase{"HoldsTheImageUnfinished", false, true, KRM_VERDICT_UNFINISHED, 0},
                    VerdictCase{"HoldsSomethingElse", true, false, KRM_VERDICT_DIFFERS, 0}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

TEST_F(CApi, VerifyImageRefusesAnUnsizedResult) {
    krm_image* image = image_of(firmware);
    images.push_back(image);
    dev::Device device(update_mode());
    krm_board* board = open(device);
    ASSERT_NE(board, nullptr);
    boards.push_back(board);
    // Zeroed but with size left at 0, where the verdict test sets it to sizeof before the call.
    krm_verify_result unsized{};
    auto e = own(krm_board_verify_image(board, image, nullptr, nullptr, &unsized));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_USAGE);
    e = own(krm_board_verify_image(board, image, nullptr, nullptr, nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_USAGE);
    // Counts what the device has received since it was made, so the refusals must come before any
    // traffic, and opening the board must not send a request either.
    EXPECT_EQ(device.request_count(), 0u);
}

// What a careless caller passes: a clear usage error, never a crash.
TEST_F(CApi, BadArgumentsAreUsageErrors) {
    dev::Device device(update_mode());
    // closed and freed are released by the test itself and stay out of the fixture's lists. Their
    // stale values are then passed on purpose.
    krm_board* closed = open(device);
    ASSERT_NE(closed, nullptr);
    krm_board_close(closed);
    krm_image* image = image_of(firmware);
    images.push_back(image);
    krm_image* freed = image_of(firmware);
    krm_image_free(freed);
    krm_board* board = nullptr;
    krm_image* loaded = nullptr;
    int equal = 0;
    krm_board_options unsized{};

    struct Call {
        const char* what;
        krm_error* error;
    };
    // The calls all run here, in the order written, while the array is being filled; the loop
    // below only looks at the errors they returned.
    const Call calls[] = {
        {"open with a NULL port", krm_board_open(nullptr, nullptr, &board)},
        {"open with a NULL out pointer", krm_board_open(device.slave_path().c_str(), nullptr, nullptr)},
        {"open with unsized options", krm_board_open(device.slave_path().c_str(), &unsized, &board)},
        {"open with a selector that matches nothing", krm_board_open("usb:ffff:fffe", nullptr, &board)},
        {"load a NULL path", krm_image_load(nullptr, &loaded)},
        {"update a NULL board", krm_board_update(nullptr, image, nullptr, nullptr)},
        {"update a closed board", krm_board_update(closed, image, nullptr, nullptr)},
        {"verify a closed board", krm_board_verify(closed, image, &equal, nullptr)},
        {"info of a closed board", krm_board_info(closed, nullptr)},
        {"reboot a closed board", krm_board_reboot(closed)},
        {"check a freed image", krm_image_check(freed, nullptr)},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        auto e = own(call.error);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_USAGE) << text_of(e.get());
        EXPECT_GT(std::strlen(krm_error_message(e.get())), 0u);
    }
    // Three of the failed opens were given &board, and none may leave a handle in it.
    EXPECT_EQ(board, nullptr);
    krm_board_cancel(closed);  // no crash, nothing to cancel
    krm_board_close(closed);   // twice: nothing happens
    krm_progress progress{};
    EXPECT_EQ(krm_board_progress(closed, &progress), 0);
    EXPECT_EQ(krm_error_cause(nullptr), KRM_CAUSE_NONE);
}

TEST_F(CApi, AnImageFileThatIsNotThereIsAFileError) {
    krm_image* image = nullptr;
    auto e = own(krm_image_load("/nonexistent/dir/fw.bin", &image));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(krm_error_step(e.get()), "load");
    EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_FILE);
    EXPECT_GT(std::strlen(krm_error_os_error(e.get())), 0u);
    EXPECT_EQ(image, nullptr);
}

// A path that cannot be opened is a LINE error, while the selector that matches no adapter, in the
// test above, is a USAGE error.
TEST_F(CApi, APortThatCannotBeOpenedIsALineErrorOfTheConnect) {
    krm_board* board = nullptr;
    auto e = own(krm_board_open("/dev/krm-no-such-port", nullptr, &board));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(krm_error_step(e.get()), "connect");
    EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_LINE) << text_of(e.get());
    EXPECT_EQ(board, nullptr);
}

}  // namespace
}  // namespace krm::test

// What libkrm4420 promises about its handles, tried the way a careless or
// multi-threaded test program would break it: every kind of handle used after
// its free and freed twice, freed by two threads at once, read by one thread
// while another frees it; a board polled and cancelled from one thread while
// another closes it, closed while a call runs on it, given two calls at once;
// one image shared by several boards' updates and freed during them. Run
// under AddressSanitizer and ThreadSanitizer, an access to freed memory or a
// data race fails the case even where the results look right.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capi_support.h"
#include "device.h"
#include "krm4420.h"
#include "port_holder.h"
#include "sim_device.h"
#include "test_image.h"

namespace krm::test {
namespace {

krm_error* some_error() {
    krm_image* image = nullptr;
    return krm_image_load("/nonexistent/krm/fw.bin", &image);
}

// Starts each function on a thread of its own, all released at once so
// that they really race, and joins them.
void race(const std::vector<std::function<void()>>& bodies) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto& body : bodies)
        threads.emplace_back([&, body] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            body();
        });
    while (ready.load() < static_cast<int>(bodies.size())) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
}

// What a read through a handle saw.
enum Seen { kDead = 0, kLive = 1, kCannotTell = -1 };

// One kind of handle the library hands out: how to make one, free it, and
// read it as a caller would.
struct HandleKind {
    const char* name;
    std::function<void*()> make;
    std::function<void(void*)> free;
    // Checks that what the accessors give agrees (not while another thread
    // frees the handle: then each accessor may see it live or dead).
    std::function<Seen(void*)> read;
    // Every accessor once, for a thread that races a free; true while the
    // handle still looked live.
    std::function<bool(void*)> touch;
};

void PrintTo(const HandleKind& kind, std::ostream* os) {
    *os << kind.name;
}

class Handles : public testing::TestWithParam<HandleKind> {};

TEST_P(Handles, AFreedHandleIsRefusedAndASecondFreeDoesNothing) {
    const HandleKind& kind = GetParam();
    void* handle = kind.make();
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(kind.read(handle), kDead);
    kind.free(handle);
    EXPECT_NE(kind.read(handle), kLive) << "a freed handle still reads as live";
    kind.free(handle);  // twice: nothing happens
    kind.free(handle);
    EXPECT_NE(kind.read(handle), kLive);
    // A new object never answers to the old handle.
    void* next = kind.make();
    ASSERT_NE(next, nullptr);
    if (std::strcmp(kind.name, "ReadBuffer") != 0) {
        EXPECT_NE(next, handle) << "a handle was handed out twice";
    }
    kind.free(next);
}

TEST_P(Handles, TwoThreadsFreeingOneHandleFreeItOnce) {
    const HandleKind& kind = GetParam();
    for (int round = 0; round < 50; ++round) {
        void* handle = kind.make();
        ASSERT_NE(handle, nullptr);
        race({[&] { kind.free(handle); }, [&] { kind.free(handle); }});
        EXPECT_NE(kind.read(handle), kLive);
    }
}

TEST_P(Handles, ReadingWhileAnotherThreadFreesNeverTouchesFreedMemory) {
    const HandleKind& kind = GetParam();
    for (int round = 0; round < 50; ++round) {
        void* handle = kind.make();
        ASSERT_NE(handle, nullptr);
        std::atomic<bool> freed{false};
        race({[&] {
                  // Reads until it has seen the handle dead.
                  while (kind.touch(handle) || !freed.load()) {
                  }
              },
              [&] {
                  kind.free(handle);
                  freed = true;
              }});
        EXPECT_NE(kind.read(handle), kLive);
    }
}

const Bytes& firmware() {
    static const Bytes bytes = make_image(kApp + 4 * 1024);
    return bytes;
}

// The board for the kinds that need one: a simulated device on a pty,
// opened once for the suite.
struct SuiteBoard {
    dev::Device device{[] {
        dev::Options o = update_mode();
        o.preset = firmware();
        o.finished = true;
        return o;
    }()};
    krm_board* board = open_board(device.slave_path());
    ~SuiteBoard() { krm_board_close(board); }
};

SuiteBoard& suite_board() {
    static SuiteBoard b;
    return b;
}

// A device of its own for the board kind: a port is open once at a time.
const dev::Device& board_device() {
    static const dev::Device d(update_mode());
    return d;
}

Seen seen(bool live) {
    return live ? kLive : kDead;
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, Handles,
    testing::Values(HandleKind{"Error", [] { return static_cast<void*>(some_error()); },
                               [](void* h) { krm_error_free(static_cast<krm_error*>(h)); },
                               [](void* h) {
                                   const auto* e = static_cast<const krm_error*>(h);
                                   const bool live = krm_error_cause(e) == KRM_CAUSE_FILE;
                                   EXPECT_EQ(std::strlen(krm_error_message(e)) > 0, live);
                                   EXPECT_EQ(std::strcmp(krm_error_step(e), "load") == 0, live);
                                   return seen(live);
                               },
                               [](void* h) {
                                   const auto* e = static_cast<const krm_error*>(h);
                                   int32_t code = 0;
                                   (void)krm_error_message(e), (void)krm_error_step(e), (void)krm_error_cause_name(e);
                                   (void)krm_error_status(e), (void)krm_error_os_error(e), (void)krm_error_address(e);
                                   (void)krm_error_block(e), (void)krm_error_corrupt_frames(e),
                                       (void)krm_error_export_code(e, &code);
                                   return krm_error_cause(e) != KRM_CAUSE_NONE;
                               }},
                    HandleKind{"Image", [] { return static_cast<void*>(image_of(firmware())); },
                               [](void* h) { krm_image_free(static_cast<krm_image*>(h)); },
                               [](void* h) {
                                   const auto* i = static_cast<const krm_image*>(h);
                                   const bool live = krm_image_size(i) == firmware().size();
                                   EXPECT_EQ(std::strcmp(krm_image_id(i), "KR442T01") == 0, live);
                                   EXPECT_EQ(std::strlen(krm_image_sha256(i)) == 64, live);
                                   auto e = own(krm_image_check(i, nullptr));
                                   EXPECT_EQ(e == nullptr, live) << text_of(e.get());
                                   return seen(live);
                               },
                               [](void* h) {
                                   const auto* i = static_cast<const krm_image*>(h);
                                   (void)krm_image_id(i), (void)krm_image_sha256(i);
                                   krm_error_free(krm_image_check(i, nullptr));
                                   return krm_image_size(i) != 0;
                               }},
                    HandleKind{"Info",
                               [] {
                                   krm_info* info = nullptr;
                                   auto e = own(krm_board_info(suite_board().board, &info));
                                   EXPECT_EQ(e, nullptr) << text_of(e.get());
                                   return static_cast<void*>(info);
                               },
                               [](void* h) { krm_info_free(static_cast<krm_info*>(h)); },
                               [](void* h) {
                                   const auto* i = static_cast<const krm_info*>(h);
                                   const bool live = krm_info_mode(i) == 1;
                                   EXPECT_EQ(std::strcmp(krm_info_field(i, 4), "SN-0000-0001") == 0, live);
                                   EXPECT_EQ(krm_info_finished(i), live ? 1 : -1);
                                   return seen(live);
                               },
                               [](void* h) {
                                   const auto* i = static_cast<const krm_info*>(h);
                                   (void)krm_info_field(i, 4), (void)krm_info_text(i), (void)krm_info_finished(i);
                                   return krm_info_mode(i) != -1;
                               }},
                    HandleKind{"PortList",
                               [] {
                                   krm_port_list* list = nullptr;
                                   auto e = own(krm_list_ports(&list));
                                   EXPECT_EQ(e, nullptr) << text_of(e.get());
                                   return static_cast<void*>(list);
                               },
                               [](void* h) { krm_port_list_free(static_cast<krm_port_list*>(h)); },
                               [](void* h) {
                                   const auto* l = static_cast<const krm_port_list*>(h);
                                   const std::size_t n = krm_port_list_count(l);
                                   for (std::size_t i = 0; i < n; ++i) EXPECT_NE(krm_port_path(l, i), nullptr);
                                   // An empty list (a machine without serial ports)
                                   // reads as a dead one does.
                                   return n > 0 ? kLive : kCannotTell;
                               },
                               [](void* h) {
                                   const auto* l = static_cast<const krm_port_list*>(h);
                                   (void)krm_port_path(l, 0), (void)krm_port_stable_path(l, 0),
                                       (void)krm_port_usb_vid(l, 0);
                                   (void)krm_port_usb_serial(l, 0), (void)krm_port_product(l, 0);
                                   return krm_port_list_count(l) != 0;
                               }},
                    HandleKind{"ReadBuffer",
                               [] {
                                   uint8_t* data = nullptr;
                                   size_t size = 0;
                                   auto e =
                                       own(krm_board_read(suite_board().board, 1024, nullptr, nullptr, &data, &size));
                                   EXPECT_EQ(e, nullptr) << text_of(e.get());
                                   return static_cast<void*>(data);
                               },
                               [](void* h) { krm_free(h); },
                               // Memory the caller reads has no accessor: what is
                               // checked is that a second free does no harm.
                               [](void*) { return kCannotTell; }, [](void*) { return false; }},
                    HandleKind{"Board", [] { return static_cast<void*>(open_board(board_device().slave_path())); },
                               [](void* h) { krm_board_close(static_cast<krm_board*>(h)); },
                               [](void* h) {
                                   auto* b = static_cast<krm_board*>(h);
                                   krm_progress progress{};
                                   progress.size = sizeof progress;
                                   const bool live = krm_board_progress(b, &progress) == 1;
                                   EXPECT_EQ(std::strlen(krm_board_port(b)) > 0, live);
                                   krm_board_cancel(b);
                                   return seen(live);
                               },
                               [](void* h) {
                                   auto* b = static_cast<krm_board*>(h);
                                   krm_progress progress{};
                                   progress.size = sizeof progress;
                                   (void)krm_board_port(b);
                                   krm_board_cancel(b);
                                   return krm_board_progress(b, &progress) == 1;
                               }}),
    [](const testing::TestParamInfo<HandleKind>& info) { return std::string(info.param.name); });

class Boards : public testing::Test {
protected:
    dev::Device device{[] {
        dev::Options o = update_mode();
        o.baud = 115200;  // paced: an update takes long enough to be caught in it
        return o;
    }()};
};

// A LabVIEW or C# timer polls the board while the main flow closes it.
TEST_F(Boards, PollingAndCancellingWhileAnotherThreadClosesIsSafe) {
    std::atomic<krm_board*> current{nullptr};
    std::atomic<bool> done{false};
    std::atomic<long> polls{0}, refused{0};
    std::thread poller([&] {
        krm_progress progress{};
        progress.size = sizeof progress;
        while (!done.load()) {
            krm_board* b = current.load();
            if (krm_board_progress(b, &progress) == 1)
                ++polls;
            else
                ++refused;
            krm_board_cancel(b);
            (void)krm_board_port(b);
        }
    });
    for (int cycle = 0; cycle < 250; ++cycle) {
        krm_board* board = open_board(device.slave_path());
        ASSERT_NE(board, nullptr);
        current = board;
        krm_board_close(board);
    }
    done = true;
    poller.join();
    EXPECT_GT(polls.load() + refused.load(), 0);
}

TEST_F(Boards, CloseWhileAnUpdateRunsStopsItAndWaitsForIt) {
    krm_board* board = open_board(device.slave_path());
    ASSERT_NE(board, nullptr);
    krm_image* image = image_of(make_image(kApp + 64 * 1024));
    std::string error_text;
    krm_cause cause = KRM_CAUSE_NONE;
    std::atomic<bool> returned{false};
    std::thread updating([&] {
        auto e = own(krm_board_update(board, image, nullptr, nullptr));
        error_text = text_of(e.get());
        cause = krm_error_cause(e.get());
        returned = true;
    });
    krm_progress progress{};
    progress.size = sizeof progress;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && krm_board_progress(board, &progress) == 1 &&
           !(progress.running && std::strcmp(progress.step, "program") == 0 && progress.done > 0))
        std::this_thread::yield();
    ASSERT_STREQ(progress.step, "program") << "the update never reached its programming pass";
    krm_board_close(board);
    EXPECT_TRUE(returned.load()) << "close returned before the update did";
    updating.join();
    EXPECT_EQ(cause, KRM_CAUSE_CANCELLED) << error_text;
    EXPECT_FALSE(device.finished());
    EXPECT_EQ(krm_board_progress(board, &progress), 0);
    // The port is free again: the board opens at once.
    krm_board* again = open_board(device.slave_path());
    EXPECT_NE(again, nullptr);
    krm_board_close(again);
    krm_image_free(image);
}

// A callback that closes its own board cannot wait for the call it runs
// in: the call stops, and the port closes as it returns.
TEST_F(Boards, ACloseFromTheCallsOwnCallbackStopsItWithoutADeadlock) {
    krm_board* board = open_board(device.slave_path());
    ASSERT_NE(board, nullptr);
    krm_image* image = image_of(make_image(kApp + 32 * 1024));
    krm_update_options options;
    krm_update_options_init(&options);
    options.user = board;
    options.progress = [](void* user, const char* step, uint64_t done, uint64_t) {
        if (std::strcmp(step, "program") == 0 && done > 0) krm_board_close(static_cast<krm_board*>(user));
    };
    auto e = own(krm_board_update(board, image, &options, nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_CANCELLED) << text_of(e.get());
    krm_progress progress{};
    progress.size = sizeof progress;
    EXPECT_EQ(krm_board_progress(board, &progress), 0) << "the board is closed";
    krm_board* again = open_board(device.slave_path());
    EXPECT_NE(again, nullptr) << "the port was not let go";
    krm_board_close(again);
    krm_image_free(image);
}

TEST_F(Boards, ASecondCallWhileOneRunsIsRefusedAndChangesNothing) {
    krm_board* board = open_board(device.slave_path());
    ASSERT_NE(board, nullptr);
    krm_image* image = image_of(make_image(kApp + 32 * 1024));
    std::string first_error = "not run";
    std::thread updating([&] {
        auto e = own(krm_board_update(board, image, nullptr, nullptr));
        first_error = text_of(e.get());
    });
    krm_progress progress{};
    progress.size = sizeof progress;
    while (krm_board_progress(board, &progress) == 1 && !progress.running) std::this_thread::yield();
    krm_info* info = nullptr;
    auto second = own(krm_board_info(board, &info));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(krm_error_cause(second.get()), KRM_CAUSE_USAGE) << text_of(second.get());
    EXPECT_NE(std::string(krm_error_message(second.get())).find("Another call is running"), std::string::npos);
    EXPECT_EQ(info, nullptr);
    updating.join();
    EXPECT_EQ(first_error, "") << "the running update was disturbed";
    EXPECT_TRUE(device.finished());
    krm_board_close(board);
    krm_image_free(image);
}

TEST_F(Boards, OneImageSharedByFourUpdatesAndFreedDuringThem) {
    constexpr int kBoards = 4;
    std::vector<std::unique_ptr<dev::Device>> devices;
    std::vector<krm_board*> boards;
    for (int i = 0; i < kBoards; ++i) {
        devices.push_back(std::make_unique<dev::Device>(update_mode()));
        boards.push_back(open_board(devices.back()->slave_path()));
        ASSERT_NE(boards.back(), nullptr);
    }
    const Bytes bytes = make_image(kApp + 16 * 1024);
    krm_image* image = image_of(bytes);
    std::atomic<int> started{0};
    std::vector<std::string> errors(kBoards, "not run");
    std::vector<std::thread> threads;
    for (int i = 0; i < kBoards; ++i)
        threads.emplace_back([&, i] {
            // Counts this board in once its update is under way.
            struct User {
                std::atomic<int>* started;
                bool counted = false;
            } user{&started};
            krm_update_options options;
            krm_update_options_init(&options);
            options.user = &user;
            options.progress = [](void* u, const char*, uint64_t, uint64_t) {
                auto* me = static_cast<User*>(u);
                if (!me->counted) {
                    me->counted = true;
                    ++*me->started;
                }
            };
            auto e = own(krm_board_update(boards[i], image, &options, nullptr));
            errors[i] = text_of(e.get());
        });
    while (started.load() < kBoards) std::this_thread::yield();
    krm_image_free(image);  // every update is under way
    for (auto& t : threads) t.join();
    for (int i = 0; i < kBoards; ++i) {
        SCOPED_TRACE("board " + std::to_string(i));
        EXPECT_EQ(errors[i], "");
        EXPECT_TRUE(flash_holds(*devices[i], bytes));
        krm_board_close(boards[i]);
    }
    EXPECT_EQ(krm_image_size(image), 0u);
}

TEST(PortNames, AnEmptyOrBlankPortIsAUsageError) {
    for (const char* name : {"", " ", "\t\n "}) {
        SCOPED_TRACE(std::string("port \"") + name + "\"");
        krm_board* board = nullptr;
        auto e = own(krm_board_open(name, nullptr, &board));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_USAGE) << text_of(e.get());
        EXPECT_STREQ(krm_error_step(e.get()), "connect");
        EXPECT_EQ(board, nullptr);
    }
}

// Scales a caller may pass by mistake: each opens the board, none turns a
// wait into an undefined conversion (UndefinedBehaviorSanitizer checks).
TEST(Options, AnyTimeoutScaleOpensTheBoard) {
    dev::Device device(update_mode());
    for (const double scale :
         {0.0, -1.0, 1e300, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE("timeout_scale " + std::to_string(scale));
        krm_board_options options;
        krm_board_options_init(&options);
        options.timeout_scale = scale;
        krm_board* board = nullptr;
        auto e = own(krm_board_open(device.slave_path().c_str(), &options, &board));
        EXPECT_EQ(e, nullptr) << text_of(e.get());
        krm_info* info = nullptr;
        e = own(krm_board_info(board, &info));
        EXPECT_EQ(e, nullptr) << text_of(e.get());
        EXPECT_EQ(krm_info_mode(info), 1);
        krm_info_free(info);
        krm_board_close(board);
    }
}

// A forgotten `cat` on the board's port would take the board's answers:
// the open is refused, naming it, and the board is never spoken to.
TEST(PortInUse, IsRefusedWithItsHolderBeforeAnythingIsSent) {
    dev::Device device(update_mode());
    PortHolder cat(device.slave_path());
    ASSERT_TRUE(cat.holding());
    krm_board* board = nullptr;
    auto e = own(krm_board_open(device.slave_path().c_str(), nullptr, &board));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(board, nullptr);
    EXPECT_STREQ(krm_error_step(e.get()), "connect");
    EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_LINE) << text_of(e.get());
    const std::string holder = "in use by pid " + std::to_string(cat.pid()) + " (cat)";
    EXPECT_NE(std::string(krm_error_os_error(e.get())).find(holder), std::string::npos) << krm_error_os_error(e.get());
    EXPECT_NE(std::string(krm_error_message(e.get())).find(holder), std::string::npos) << krm_error_message(e.get());
    EXPECT_EQ(device.request_count(), 0u) << "something was sent to a port another program reads";
}

}  // namespace
}  // namespace krm::test

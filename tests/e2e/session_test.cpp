// Sessions as programs and tests use them: several in one process, each
// with its own port, receiver, slots, image and cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "device.h"
#include "krm4420/session.h"
#include "test_image.h"

namespace krm::test {
namespace {

namespace dev = krm::devsim;

// One whole update with verify, as the dialog's sequence makes it.
std::int32_t update(Session& session) {
    UpdatePasses& p = session.passes();
    if (p.enter_update_mode_and_erase_flash() != 1) return -100;
    if (p.start_update() != 1) return -101;
    std::int32_t percent = 0;
    do {
        if (p.do_update() != 1) return -102;
    } while (p.is_update_finish(&percent) != 1);
    if (p.start_check() != 1) return -103;
    do {
        if (p.do_check() != 1) return -104;
    } while (p.is_check_finish(&percent) != 1);
    if (p.finish() != 1) return -105;
    return p.reboot();
}

// Two boards at once, each its own session on its own simulated device,
// each with its own image: both end updated and verified, and neither saw a
// single frame meant for the other.
TEST(Sessions, TwoUpdateTwoDevicesAtOnce) {
    dev::Options o;
    o.initial_mode = 1;
    dev::Device first_device(o);
    dev::Device second_device(o);
    TempDir files;
    const Bytes first_image = make_image(kApp + 40 * 1024, "KR442ONE", 1);
    const Bytes second_image = make_image(kApp + 33 * 1024 + 100, "KR442TWO", 2);

    Session first;
    Session second;
    ASSERT_FALSE(first.connect(first_device.slave_path()));
    ASSERT_FALSE(second.connect(second_device.slave_path()));
    char id[11] = {};
    ASSERT_EQ(first.image().load(files.write("one.bin", first_image).c_str(), id, sizeof id), 1);
    ASSERT_EQ(second.image().load(files.write("two.bin", second_image).c_str(), id, sizeof id), 1);

    std::int32_t first_result = 0;
    std::int32_t second_result = 0;
    std::thread a([&] { first_result = update(first); });
    std::thread b([&] { second_result = update(second); });
    a.join();
    b.join();
    EXPECT_EQ(first_result, 1);
    EXPECT_EQ(second_result, 1);

    for (const auto& [device, image] :
         {std::pair{&first_device, &first_image}, std::pair{&second_device, &second_image}}) {
        const Bytes flash = device->flash();
        EXPECT_TRUE(std::equal(image->begin() + kApp, image->end(), flash.begin() + kApp));
        EXPECT_TRUE(std::equal(image->begin() + 0xFFE0, image->begin() + 0xFFF0, flash.begin() + 0xFFE0));
        EXPECT_TRUE(device->finished());
        const devsim::Counters c = device->counters();
        EXPECT_EQ(c.frames, c.requests) << "a frame the device could not take";
    }
    // Each wrote its own blocks: 40 and 34, plus the ID block.
    EXPECT_EQ(first_device.counters().writes, 41u);
    EXPECT_EQ(second_device.counters().writes, 35u);
}

// A session ends its receiver and puts its port back when it goes away,
// connected or not, and a session that never connected costs no thread.
TEST(Sessions, DestroyingAConnectedSessionStopsItsReceiver) {
    dev::Options o;
    o.initial_mode = 1;
    dev::Device device(o);
    auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    const std::size_t before = threads();
    {
        Session idle;
        EXPECT_EQ(threads(), before);
        Session session;
        ASSERT_FALSE(session.connect(device.slave_path()));
        EXPECT_EQ(threads(), before + 1);
    }
    EXPECT_EQ(threads(), before);
    // The port is free again: another session can have it.
    Session again;
    EXPECT_FALSE(again.connect(device.slave_path()));
}

// Two sessions cannot hold one port: the second is told why.
TEST(Sessions, ASecondSessionOnTheSamePortIsToldItIsBusy) {
    dev::Options o;
    o.initial_mode = 1;
    dev::Device device(o);
    Session first;
    ASSERT_FALSE(first.connect(device.slave_path()));
    Session second;
    const auto refused = second.connect(device.slave_path());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->export_code, -1);
    EXPECT_EQ(refused->step, Step::Connect);
    EXPECT_EQ(refused->cause, Cause::Line) << "the port's own refusal";
    EXPECT_EQ(refused->os_error, second.connect_error().message);
    EXPECT_EQ(second.connect_error().kind, platform::PortError::Kind::Busy) << second.connect_error().message;
    EXPECT_NE(second.connect_error().message.find(device.slave_path()), std::string::npos);
}

}  // namespace
}  // namespace krm::test

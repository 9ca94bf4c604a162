// Line pacing: a paced device is never faster than the line and not
// noticeably slower; an unpaced one answers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "device.h"
#include "wire_client.h"

namespace krm::devsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::WireClient;

std::chrono::duration<double, std::milli> wire_time(std::size_t bytes, std::uint32_t baud) {
    return std::chrono::duration<double, std::milli>(1000.0 * 10.0 * static_cast<double>(bytes) / baud);
}

Options unlocked_in_update_mode(std::uint32_t baud) {
    Options o;
    o.baud = baud;
    o.initial_mode = 1;
    return o;
}

TEST(Pacing, WriteFrameAt115200TakesItsWireTime) {
    constexpr std::uint32_t kBaud = 115200;
    Options o = unlocked_in_update_mode(kBaud);
    Device device(o);
    WireClient client(device.slave_path());
    ASSERT_EQ(client.control(cmd::kUnlock, {o.unlock_key.begin(), o.unlock_key.end()}), 1);

    std::vector<std::uint8_t> data(1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    const auto request = test::encode_frame(cmd::kControl, cmd::kWriteMemory, test::write_params(0x08010000, data));
    const auto answer = test::encode_frame(cmd::kControl, cmd::kWriteMemory, {1});

    const auto bound = wire_time(request.size() + answer.size(), kBaud);
    // Every round must take at least the wire time. One of at most twenty
    // rounds must come within 1 % and a millisecond of it. A device whose
    // pacing drifts is slow in every round; a round that met a busy machine
    // (the test command builds beside its tests, and a loaded machine costs
    // a wake-up of a millisecond or two, several rounds in a row) is only
    // slow in itself.
    constexpr int kRounds = 20;
    auto best = std::chrono::duration<double, std::milli>::max();
    for (int round = 0; round < kRounds && best.count() > bound.count() * 1.01 + 1.0; ++round) {
        const auto t0 = Clock::now();
        client.send_bytes(request);
        const auto raw = client.read_raw(answer.size(), 2s);
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - t0;
        ASSERT_EQ(raw, answer);
        EXPECT_GE(elapsed.count(), bound.count());
        best = std::min(best, elapsed);
    }
    EXPECT_LE(best.count(), bound.count() * 1.01 + 1.0) << "bound " << bound.count() << " ms";
    RecordProperty("elapsed_us", static_cast<int>(best.count() * 1000));
    RecordProperty("bound_us", static_cast<int>(bound.count() * 1000));
}

TEST(Pacing, ManyFramesKeepTheRate) {
    constexpr std::uint32_t kBaud = 460800;
    const Options o = unlocked_in_update_mode(kBaud);
    Device device(o);
    WireClient client(device.slave_path());
    // The flash is read only after the key.
    ASSERT_EQ(client.control(cmd::kUnlock, {o.unlock_key.begin(), o.unlock_key.end()}), 1);
    const auto request = test::encode_frame(cmd::kQuery, cmd::kReadMemory, test::read_params(0x08010000, 1024));
    const auto answer_size =
        test::encode_frame(cmd::kQuery, cmd::kReadMemory, std::vector<std::uint8_t>(1028, 0xFF)).size() +
        1;  // the echoed address 0x08010000 holds no byte to escape
    constexpr int kFrames = 20;
    // Every burst must take at least the wire time; one of at most five must
    // come within 0.5 % and 2 ms a frame of it. A device whose pacing drifts
    // is slow in every burst; a burst that met a busy machine (a build beside
    // the test, an instrumented client decoding the answers) is only slow
    // in itself.
    auto best = std::chrono::duration<double, std::milli>::max();
    auto best_bound = best;
    for (int burst = 0; burst < 5; ++burst) {
        const std::uint64_t sent_before = device.counters().bytes_sent;
        const auto t0 = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            client.send_bytes(request);
            const auto a = client.receive(2s);
            ASSERT_TRUE(a);
            ASSERT_EQ(a->params.size(), 1028u);
        }
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - t0;
        const std::size_t received = device.counters().bytes_sent - sent_before;
        const auto bound = wire_time(kFrames * request.size() + received, kBaud);
        EXPECT_GE(elapsed.count(), bound.count());
        if (elapsed - bound < best - best_bound) {
            best = elapsed;
            best_bound = bound;
        }
        if (best.count() <= best_bound.count() * 1.005 + 2.0 * kFrames) break;
    }
    (void)answer_size;
    EXPECT_LE(best.count(), best_bound.count() * 1.005 + 2.0 * kFrames) << "bound " << best_bound.count() << " ms";
}

TEST(Pacing, ReceivedFrameArrivesAfterItsWireTime) {
    constexpr std::uint32_t kBaud = 9600;
    Device device(unlocked_in_update_mode(kBaud));
    WireClient client(device.slave_path());
    const auto request = test::encode_frame(cmd::kQuery, cmd::kGetInfoRecord, {});
    const auto t0 = Clock::now();
    client.send_bytes(request);
    ASSERT_TRUE(device.wait_for_requests(1, 2s));
    const auto log = device.requests();
    EXPECT_GE(log[0].arrived - t0, wire_time(request.size(), kBaud));
}

// Behind an adapter with a latency timer, a short answer comes when the
// timer runs out and not before; a long one comes a packet at a time, all
// but its tail at once.
TEST(AdapterLatency, ShortAnswerWaitsTheTimerOut) {
    constexpr auto kTimer = 40ms;
    Options o;
    o.latency_ms = 40;
    Device device(o);
    WireClient client(device.slave_path());
    const auto request = test::encode_frame(cmd::kQuery, cmd::kGetMode, {});
    const auto answer = test::encode_frame(cmd::kQuery, cmd::kGetMode, {0});
    auto best = Clock::duration::max();
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        client.send_bytes(request);
        ASSERT_EQ(client.read_raw(answer.size(), 2s), answer);
        const auto elapsed = Clock::now() - t0;
        EXPECT_GE(elapsed, kTimer);
        best = std::min(best, elapsed);
    }
    // The best of five rounds: a wake-up or two late, on a busy machine.
    EXPECT_LT(best, kTimer + 10ms);
}

TEST(AdapterLatency, LongAnswerComesInPacketsAndItsTailLast) {
    constexpr auto kTimer = 100ms;
    Options o = unlocked_in_update_mode(0);
    o.latency_ms = 100;
    Device device(o);
    WireClient client(device.slave_path());
    ASSERT_EQ(client.control(cmd::kUnlock, {o.unlock_key.begin(), o.unlock_key.end()}), 1);
    const auto request = test::encode_frame(cmd::kQuery, cmd::kReadMemory, test::read_params(0x08010000, 1024));
    // The erased flash reads as 0xFF bytes, none of which needs escaping: 4
    // bytes of address and 1024 of data in a frame of 1034 wire bytes.
    constexpr std::size_t kAnswer = 1034;
    constexpr std::size_t kWholePackets = kAnswer / 62 * 62;
    const auto t0 = Clock::now();
    client.send_bytes(request);
    EXPECT_EQ(client.read_raw(kWholePackets, 2s).size(), kWholePackets);
    const auto packets_came = Clock::now() - t0;
    EXPECT_EQ(client.read_raw(kAnswer - kWholePackets, 2s).size(), kAnswer - kWholePackets);
    const auto tail_came = Clock::now() - t0;
    EXPECT_LT(packets_came, kTimer / 2) << "the whole packets waited for the timer";
    EXPECT_GE(tail_came, kTimer);
}

TEST(Pacing, UnpacedDeviceAnswersAtOnce) {
    Device device;
    WireClient client(device.slave_path());
    constexpr int kRounds = 200;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(client.transact(cmd::kQuery, cmd::kGetMode));
    const auto per_round = (Clock::now() - t0) / kRounds;
    EXPECT_LT(per_round, 5ms);
}

}  // namespace
}  // namespace krm::devsim

// The lying device: the faults it lies with (pretend, command, misread) and
// the seeded chaos that draws them, reproducibly, at the rate asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "device.h"
#include "wire_client.h"

namespace krm::devsim {
namespace {

using namespace std::chrono_literals;
using test::WireClient;

// Both ends find each other by this name: the device's side is registered under it and the client
// opens the same one.
constexpr char kLine[] = "chaos";

// A device in update mode on a memory line, and the line's other end.
struct LinedDevice {
    // The order matters. The line must be registered before the device gets it and the client
    // opens it, and the key has to be copied before o is moved into the device.
    explicit LinedDevice(Options o) {
        o.initial_mode = 1;
        o.memory_line = opener.add(kLine);
        key = o.unlock_key;
        device = std::make_unique<Device>(std::move(o));
        client = std::make_unique<WireClient>(opener, kLine);
    }
    // Declared first so that it is destroyed last, after the client and the device that use its
    // line.
    platform::MemoryPortOpener opener;
    std::array<std::uint8_t, 6> key{};
    std::unique_ptr<Device> device;
    std::unique_ptr<WireClient> client;
};

// The same, unlocked: it reads and writes its flash.
struct UnlockedLinedDevice : LinedDevice {
    // The base constructor has finished by now, so device and client exist. EXPECT is used because
    // an ASSERT, which returns, does not compile in a constructor.
    explicit UnlockedLinedDevice(Options o) : LinedDevice(std::move(o)) {
        EXPECT_EQ(client->control(cmd::kUnlock, {key.begin(), key.end()}), 1);
    }
};

// Byte i is seed + 7 * i modulo 256: seed 3 gives 3, 10, 17 and so on, repeating after 256 bytes.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

Options holding(std::vector<std::uint8_t> preset, std::vector<Fault> faults = {}) {
    Options o;
    o.preset = std::move(preset);
    o.faults = std::move(faults);
    return o;
}

TEST(Lies, PretendAcknowledgesWithoutDoing) {
    const auto before = pattern(kAppOffset + 2048, 3);
    // With no command named and a count of 0, the fault covers every control command, the
    // constructor's Unlock included.
    UnlockedLinedDevice d(holding(before, {Fault::on(FaultKind::Pretend, cmd::kControl, std::nullopt, 1, 0)}));
    EXPECT_EQ(d.client->control(cmd::kEraseFlash), 1);
    EXPECT_EQ(d.client->control(cmd::kWriteMemory, test::write_params(kFlashBase + kAppOffset, {0x00, 0x00})), 1);
    const auto pattern_bytes = default_finish_pattern();
    EXPECT_EQ(d.client->control(cmd::kFinishUpdate, {pattern_bytes.begin(), pattern_bytes.end()}), 1);
    const auto flash = d.device->flash();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), flash.begin())) << "the flash changed";
    EXPECT_EQ(d.device->counters().erases, 0u);
    for (const Request& r : d.device->requests()) {
        if (r.group != cmd::kControl || r.command == cmd::kUnlock) continue;
        EXPECT_FALSE(r.executed) << int(r.command);
    }
}

TEST(Lies, MisreadAnswersForAnotherAddressWithItsData) {
    const auto flash = pattern(kAppOffset + 4096, 9);
    // 0u - 1024u is 0xFFFFFC00; added to the address it wraps round and moves it down by 1024.
    for (const std::uint32_t shift : {std::uint32_t{1024}, 0u - 1024u}) {
        SCOPED_TRACE(static_cast<std::int32_t>(shift));
        Fault f = Fault::on(FaultKind::Misread, cmd::kQuery, cmd::kReadMemory);
        f.param = shift;
        UnlockedLinedDevice d(holding(flash, {f}));
        // 1024 bytes into the application area, so that both shifts stay inside the 4096 bytes
        // preset there: the answer comes from offset 2048 or 0 of it.
        const std::uint32_t asked = kFlashBase + kAppOffset + 1024;
        const auto a = d.client->transact(cmd::kQuery, cmd::kReadMemory, test::read_params(asked, 16));
        ASSERT_TRUE(a);
        const std::uint32_t answered = asked + shift;
        // An answer echoes its address in four little-endian bytes, then carries the data: 4 + 16
        // = 20 bytes here.
        std::vector<std::uint8_t> expected = test::le32(answered);
        const std::size_t at = answered - kFlashBase;
        expected.insert(expected.end(), flash.begin() + static_cast<std::ptrdiff_t>(at),
                        flash.begin() + static_cast<std::ptrdiff_t>(at + 16));
        EXPECT_EQ(a->params, expected);
    }
}

// A mix of the commands a campaign sends, each valid.
void send_mix(WireClient& client, int requests) {
    // Requests go out back to back without reading answers, since a lie may leave one unanswered.
    for (int i = 0; i < requests; ++i) {
        switch (i % 4) {
            case 0:
                client.send(cmd::kQuery, cmd::kGetMode);
                break;
            case 1:
                client.send(cmd::kQuery, cmd::kReadMemory, test::read_params(kFlashBase + kAppOffset, 16));
                break;
            case 2:
                client.send(cmd::kControl, cmd::kWriteMemory, test::write_params(kFlashBase + kAppOffset, {0xFF}));
                break;
            default:
                client.send(cmd::kQuery, cmd::kGetFinishStatus);
                break;
        }
    }
}

Options chaotic(std::uint32_t one_in, std::uint32_t seed) {
    Options o;
    o.chaos.one_in = one_in;
    o.chaos.seed = seed;
    o.chaos.late_ms = 1;
    return o;
}

// The lies a device told, request by request.
std::vector<std::vector<FaultKind>> lies_told(Options o, int requests) {
    LinedDevice d(std::move(o));
    send_mix(*d.client, requests);
    // The log is read only once every request is in it; a shorter one would make two equal runs
    // differ.
    EXPECT_TRUE(d.device->wait_for_requests(static_cast<std::size_t>(requests), 10s));
    std::vector<std::vector<FaultKind>> lies;
    for (const Request& r : d.device->requests()) lies.push_back(r.faults);
    return lies;
}

TEST(Chaos, TheSameSeedTellsTheSameLies) {
    constexpr int kRequests = 200;
    const auto first = lies_told(chaotic(3, 99), kRequests);
    EXPECT_EQ(lies_told(chaotic(3, 99), kRequests), first);
    // Another seed must give other lies, or the equality above would also hold for a chaos that
    // ignores its seed.
    EXPECT_NE(lies_told(chaotic(3, 100), kRequests), first);
}

TEST(Chaos, TellsEveryLieAtAboutTheRateAsked) {
    constexpr int kRequests = 2000;
    // One lie in four over 2000 requests gives 500, with a standard deviation of sqrt(2000 * 1/4 *
    // 3/4), about 19.4; the bounds below are 160 away. The fixed seed makes the draw repeatable.
    LinedDevice d(chaotic(4, 7));
    send_mix(*d.client, kRequests);
    ASSERT_TRUE(d.device->wait_for_requests(kRequests, 10s));
    std::set<FaultKind> kinds;
    std::size_t lies = 0, lost_requests = 0, lost_answers = 0;
    for (const Request& r : d.device->requests()) {
        lies += r.faults.size();
        kinds.insert(r.faults.begin(), r.faults.end());
        for (const FaultKind k : r.faults) {
            // Silent comes in two sorts, told apart by whether the command was carried out: for a
            // lost request it was not, for a lost answer it was.
            if (k != FaultKind::Silent) continue;
            (r.executed ? lost_answers : lost_requests) += 1;
        }
    }
    // 500 expected; the bounds are more than eight standard deviations out.
    EXPECT_GT(lies, 340u);
    EXPECT_LT(lies, 660u);
    for (const FaultKind k :
         {FaultKind::Duplicate, FaultKind::Late, FaultKind::Silent, FaultKind::FlipBit, FaultKind::Misread,
          FaultKind::Command, FaultKind::Pretend, FaultKind::Reply, FaultKind::ParamCount, FaultKind::Hold})
        EXPECT_EQ(kinds.count(k), 1u) << fault_kind_name(k);
    EXPECT_GT(lost_requests, 0u);
    EXPECT_GT(lost_answers, 0u);
}

TEST(Chaos, IsOffUnlessAsked) {
    const auto lies = lies_told(Options{}, 200);
    for (const auto& faults : lies) EXPECT_TRUE(faults.empty());
}

}  // namespace
}  // namespace krm::devsim

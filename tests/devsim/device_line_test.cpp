// The device on either of its lines, a pty or a memory line: the same loader,
// faults, pacing and observability, whichever carries the bytes. What only a
// memory line has (no pty, a line that stays down once hung up) comes after.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device.h"
#include "memory_port.h"
#include "wire_client.h"

namespace krm::devsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::WireClient;
using Bytes = std::vector<std::uint8_t>;

// Parameter of the suite below. It decides both halves of a test's connection: which options the
// device gets and how the client reaches it, so a test body never has to ask which line it runs
// on.
enum class Line { Pty, Memory };

// GoogleTest finds this through argument-dependent lookup and prints the name, not a number, when
// a parameter shows up in a failure message.
void PrintTo(Line line, std::ostream* os) {
    *os << (line == Line::Pty ? "Pty" : "Memory");
}

constexpr char kLineName[] = "devsim";

// The param is assigned even when it is left out, so an empty one replaces whatever Fault::on put
// there. Late and Split tests pass milliseconds in it.
Fault fault(FaultKind kind, std::uint8_t group, std::uint8_t command, std::optional<std::uint32_t> param = {}) {
    Fault f = Fault::on(kind, group, command);
    f.param = param;
    return f;
}

Options with_fault(const Fault& f) {
    Options o;
    o.faults.push_back(f);
    return o;
}

Options on_memory_line(std::shared_ptr<platform::MemoryLine> line) {
    Options o;
    o.memory_line = std::move(line);
    return o;
}

// Sets noise for the sending side alone. The pair of arguments is all a second device needs to
// repeat the same corruption.
Options with_sent_noise(std::uint32_t one_in, std::uint32_t seed) {
    Options o;
    o.noise.tx_one_in = one_in;
    o.noise.seed = seed;
    return o;
}

// Owns the device and, for a memory line, the opener that both ends go through. The opener is
// declared first, so it is destroyed after the device. Clients are locals of the test body and are
// gone before either.
class OnEitherLine : public ::testing::TestWithParam<Line> {
protected:
    // Must run before connect() or device(), because device_ is null until then. On a memory run
    // it replaces any memory_line in the options with a fresh line registered under kLineName, the
    // name connect() opens later.
    Device& start(Options options = {}) {
        if (GetParam() == Line::Memory) options.memory_line = opener_.add(kLineName);
        device_ = std::make_unique<Device>(std::move(options));
        return *device_;
    }

    // The library's end: a new connection each call.
    std::unique_ptr<WireClient> connect() {
        // A memory line is opened by name through the same opener that start() registered it with;
        // a pty is opened by the path the device reports.
        if (GetParam() == Line::Memory) return std::make_unique<WireClient>(opener_, kLineName);
        return std::make_unique<WireClient>(device_->slave_path());
    }

    Device& device() { return *device_; }

private:
    platform::MemoryPortOpener opener_;
    std::unique_ptr<Device> device_;
};

// Takes one erase, write and read cycle and checks it from three sides: the answers on the wire,
// the flash contents and the device's log and counters.
TEST_P(OnEitherLine, ProgramsFlashAndLogsEveryRequest) {
    Options o;
    // Starting in update mode saves an EnterUpdateMode request, so the log checked below holds
    // exactly the four requests sent here.
    o.initial_mode = 1;
    start(o);
    const auto client = connect();
    Bytes data(1024);
    // The product is cut to its low byte: 1, 14, 27 and so on, with i = 20 giving 261, stored as
    // 5. As 13 is odd, 256 neighbours all differ, so a block shifted by a few bytes would not
    // compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);

    ASSERT_EQ(client->control(cmd::kUnlock, {o.unlock_key.begin(), o.unlock_key.end()}), 1);
    ASSERT_EQ(client->control(cmd::kEraseFlash), 1);
    ASSERT_EQ(client->control(cmd::kWriteMemory, test::write_params(kFlashBase + kAppOffset, data)), 1);
    const auto read = client->transact(cmd::kQuery, cmd::kReadMemory, test::read_params(kFlashBase + kAppOffset, 1024));
    ASSERT_TRUE(read);
    // The first four bytes of a ReadMemory answer repeat the address; the data starts behind them.
    EXPECT_EQ(Bytes(read->params.begin() + 4, read->params.end()), data);

    // Looks at the flash directly, without the protocol. It is indexed by offset, whereas the
    // requests above used kFlashBase plus that offset.
    const Bytes flash = device().flash();
    EXPECT_EQ(Bytes(flash.begin() + kAppOffset, flash.begin() + kAppOffset + 1024), data);
    const auto log = device().requests();
    ASSERT_EQ(log.size(), 4u);
    const std::uint8_t commands[] = {cmd::kUnlock, cmd::kEraseFlash, cmd::kWriteMemory, cmd::kReadMemory};
    std::uint64_t wire_bytes = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].command, commands[i]) << i;
        EXPECT_TRUE(log[i].valid && log[i].answered && log[i].executed) << i;
        // Adding up the logged frames gives a total to hold against bytes_received: every byte the
        // device took in must belong to one of the four requests.
        wire_bytes += log[i].wire.size();
    }
    // The client having its last answer does not prove that the device has counted it yet, so the
    // count is awaited before the counters are copied.
    ASSERT_TRUE(device().wait_until([](const Status& s) { return s.counters.answers_written == 4; }, 2s));
    const Counters c = device().counters();
    EXPECT_EQ(c.bytes_received, wire_bytes);
    EXPECT_EQ(c.requests, 4u);
    EXPECT_EQ(c.writes, 1u);
    EXPECT_EQ(c.erases, 1u);
}

// A late answer holds back the answer behind it, as a busy device would.
TEST_P(OnEitherLine, LateAnswerComesAfterItsDelayAndBeforeTheNext) {
    start(with_fault(fault(FaultKind::Late, cmd::kQuery, cmd::kGetMode, 300)));
    const auto client = connect();
    // Taken before the first send, so the time measured cannot come out shorter than the device's
    // own delay.
    const auto t0 = Clock::now();
    client->send(cmd::kQuery, cmd::kGetMode);
    client->send(cmd::kQuery, cmd::kGetInfoText);
    // Half of the 300 ms delay: silence here shows that the first answer is held back and also
    // that the second one has not overtaken it.
    EXPECT_FALSE(client->receive(150ms));
    const auto late = client->receive(2s);
    ASSERT_TRUE(late);
    EXPECT_GE(Clock::now() - t0, 300ms);
    EXPECT_EQ(late->command, cmd::kGetMode);
    const auto next = client->receive(2s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->command, cmd::kGetInfoText);
}

TEST_P(OnEitherLine, SplitAnswerComesInTwoPartsOfOneFrame) {
    start(with_fault(fault(FaultKind::Split, cmd::kQuery, cmd::kGetMode, 150)));
    const auto client = connect();
    const Bytes expected = test::encode_frame(cmd::kQuery, cmd::kGetMode, {0});
    // Timed from the request: when the client gets to read is up to the
    // machine, when the device writes is not.
    const auto t0 = Clock::now();
    client->send(cmd::kQuery, cmd::kGetMode);
    // Half the frame, rounded down: a frame of 7 bytes is read as 3 and then 4. The read succeeds
    // early only if the part sent before the pause holds at least that many bytes.
    const Bytes first = client->read_raw(expected.size() / 2, 1s);
    EXPECT_LT(Clock::now() - t0, 150ms) << "the first part came without the pause";
    const Bytes rest = client->read_raw(expected.size() - first.size(), 2s);
    EXPECT_GE(Clock::now() - t0, 150ms);
    Bytes whole = first;
    whole.insert(whole.end(), rest.begin(), rest.end());
    EXPECT_EQ(whole, expected);
}

// One request yields two answers: transact takes the first, receive the second, and the 200 ms of
// silence rules out a third. The answers counter includes the copy.
TEST_P(OnEitherLine, DuplicatedAnswerComesTwice) {
    start(with_fault(fault(FaultKind::Duplicate, cmd::kQuery, cmd::kGetMode)));
    const auto client = connect();
    EXPECT_TRUE(client->transact(cmd::kQuery, cmd::kGetMode));
    EXPECT_TRUE(client->receive(1s));
    EXPECT_FALSE(client->receive(200ms));
    EXPECT_EQ(device().counters().answers, 2u);
}

TEST_P(OnEitherLine, DroppedLineHangsUpTheLibrary) {
    // Without a group or command the fault is not tied to a particular request. The 2 picks the
    // second one, so the first exchange still works and proves the line was up.
    Fault drop = Fault::on(FaultKind::DropLine, std::nullopt, std::nullopt, 2);
    start(with_fault(drop));
    const auto client = connect();
    EXPECT_TRUE(client->transact(cmd::kQuery, cmd::kGetMode));
    client->send(cmd::kQuery, cmd::kGetMode);
    // Waits for the device's own view first, so that a failure tells whether the line was never
    // dropped or the client did not notice.
    ASSERT_TRUE(device().wait_until([](const Status& s) { return !s.line_open; }, 2s));
    EXPECT_TRUE(client->line_gone(2s));
}

TEST_P(OnEitherLine, ClosedLineHangsUpTheLibrary) {
    start();
    const auto client = connect();
    ASSERT_TRUE(client->transact(cmd::kQuery, cmd::kGetMode));
    device().close_line();
    // Checked without waiting: close_line() has to have taken effect by the time it returns.
    EXPECT_FALSE(device().line_open());
    EXPECT_TRUE(client->line_gone(2s));
}

TEST_P(OnEitherLine, CallbackMayCloseTheLine) {
    start();
    // Calls close_line() from inside the device's own request callback, which would hang if
    // closing waited for that callback to finish. It is installed before the client connects so
    // that no request can slip past it, and it lets GetMode through to show a working line first.
    device().on_request([this](const Request& r) {
        if (r.command == cmd::kGetInfoText) device().close_line();
    });
    const auto client = connect();
    ASSERT_TRUE(client->transact(cmd::kQuery, cmd::kGetMode));
    client->send(cmd::kQuery, cmd::kGetInfoText);
    ASSERT_TRUE(device().wait_until([](const Status& s) { return !s.line_open; }, 2s));
    EXPECT_TRUE(client->line_gone(2s));
}

TEST_P(OnEitherLine, RawBytesReachTheLibrary) {
    start();
    const auto client = connect();
    // A complete GetMode answer that no request asked for. F0 00 on the wire stands for a single
    // F0, here the check byte, which leaves 2F as the one parameter. A fresh device would report
    // mode 0, so 2F can only come from these bytes.
    device().send_raw({0xF1, 0x03, 0x02, 0x01, 0x2F, 0xF0, 0x00, 0xF2});
    const auto a = client->receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->params, Bytes{0x2F});
}

TEST_P(OnEitherLine, LibraryComingAndGoingLeavesTheLineUp) {
    start();
    // The client is a temporary that is destroyed within each round, so its end is closed before
    // the next round opens a new one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(connect()->transact(cmd::kQuery, cmd::kGetMode)) << "connection " << i;
    EXPECT_TRUE(device().line_open());
}

// Bytes sent are corrupted the same way for a seed, whatever the line.
TEST_P(OnEitherLine, NoiseOnSentBytesFollowsTheSeed) {
    start(with_sent_noise(3, 42));
    const auto client = connect();
    client->send(cmd::kQuery, cmd::kGetInfoRecord);
    // Once the answer is written, bytes_sent is final and can serve as the exact length to read.
    // Corrupted bytes may no longer form a frame, so they are read raw and not through receive().
    ASSERT_TRUE(device().wait_until([](const Status& s) { return s.counters.answers_written == 1; }, 2s));
    const Bytes got = client->read_raw(device().counters().bytes_sent, 2s);
    ASSERT_EQ(got.size(), device().counters().bytes_sent);
    // The log keeps the answer's parameters, from which the clean frame is rebuilt. A difference
    // proves that the noise really struck; without this, two clean answers would also pass the
    // comparison below.
    EXPECT_NE(got, test::encode_frame(cmd::kQuery, cmd::kGetInfoRecord, device().requests()[0].answer));

    // No memory line is set here, so the reference runs on a pty in both variants of the test.
    // Same request, rate and seed must give the same bytes.
    Device reference(with_sent_noise(3, 42));
    WireClient reference_client(reference.slave_path());
    reference_client.send(cmd::kQuery, cmd::kGetInfoRecord);
    EXPECT_EQ(reference_client.read_raw(got.size(), 2s), got) << "the same bytes on a pty";
}

// Paced, a round trip is never faster than the line and, at best of five,
// not much slower: the pacing tests hold the pty to its precise figures.
TEST_P(OnEitherLine, PacedRoundTripTakesItsWireTime) {
    constexpr std::uint32_t kBaud = 115200;
    Options paced;
    paced.initial_mode = 1;
    paced.baud = kBaud;
    start(paced);
    const auto client = connect();
    // The loader answers ReadMemory only once unlocked.
    ASSERT_EQ(client->control(cmd::kUnlock, {paced.unlock_key.begin(), paced.unlock_key.end()}), 1);
    const Bytes request = test::encode_frame(cmd::kQuery, cmd::kReadMemory, test::read_params(kFlashBase, 256));
    Bytes answer_params = test::le32(kFlashBase);
    // The device starts with erased flash, so the 256 bytes read are all FF.
    answer_params.insert(answer_params.end(), 256, 0xFF);
    const Bytes answer = test::encode_frame(cmd::kQuery, cmd::kReadMemory, answer_params);
    // Ten bits per byte: a start bit, eight data bits and a stop bit. Request and answer come to
    // about 280 bytes, or 2800 bits, which take about 24.3 ms at 115200 baud.
    const std::chrono::duration<double, std::milli> wire(1000.0 * 10.0 * double(request.size() + answer.size()) /
                                                         kBaud);
    auto best = std::chrono::duration<double, std::milli>::max();
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        client->send_bytes(request);
        const Bytes got = client->read_raw(answer.size(), 2s);
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - t0;
        ASSERT_EQ(got, answer);
        // The lower bound holds for every round, since a busy machine can add time but never take
        // it away.
        EXPECT_GE(elapsed, wire);
        best = std::min(best, elapsed);
    }
    // The upper bound applies to the best round alone, so one badly scheduled round does no harm.
    // For 24.3 ms of wire time the limit is about 35.4 ms.
    EXPECT_LE(best.count(), wire.count() * 1.25 + 5.0) << "wire time " << wire.count() << " ms";
}

TEST_P(OnEitherLine, StopsPromptlyWithTheLibraryConnected) {
    start();
    const auto client = connect();
    ASSERT_TRUE(client->transact(cmd::kQuery, cmd::kGetMode));
    const auto t0 = Clock::now();
    // The client stays connected on purpose: stopping must not depend on the other end closing
    // first.
    device().stop();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_FALSE(device().line_open());
    EXPECT_TRUE(client->line_gone(2s));
}

INSTANTIATE_TEST_SUITE_P(Lines, OnEitherLine, ::testing::Values(Line::Pty, Line::Memory),
                         [](const auto& info) { return info.param == Line::Pty ? "Pty" : "Memory"; });

// Counts this process's open descriptors through Linux's /proc. The iterator's own descriptor is
// included each time, so it cancels out when two counts are compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(MemoryLine, MakesNoPty) {
    platform::MemoryPortOpener opener;
    Device device(on_memory_line(opener.add(kLineName)));
    EXPECT_TRUE(device.slave_path().empty());
}

// The library may open the line and write before the device is made.
TEST(MemoryLine, RequestWrittenBeforeTheDeviceCameIsAnswered) {
    platform::MemoryPortOpener opener;
    const auto line = opener.add(kLineName);
    WireClient client(opener, kLineName);
    // Nobody serves the line yet, so the request has to wait in it until the device is built on
    // the next line and picks it up.
    client.send(cmd::kQuery, cmd::kGetMode);
    Device device(on_memory_line(line));
    const auto a = client.receive(2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command, cmd::kGetMode);
}

TEST(MemoryLine, StaysDownOnceHungUp) {
    platform::MemoryPortOpener opener;
    Device device(on_memory_line(opener.add(kLineName)));
    device.close_line();
    platform::PortError error;
    // The name is still registered with the opener, but opening it must report Gone and hand out
    // no port.
    EXPECT_EQ(opener.open(kLineName, error), nullptr);
    EXPECT_EQ(error.kind, platform::PortError::Kind::Gone) << error.message;
}

// The device lets go of the line's listener and its own descriptors when it
// goes; a write after that fails instead of reaching a device that is gone.
TEST(MemoryLine, DeviceGoneLeavesNothingBehind) {
    platform::MemoryPortOpener opener;
    const auto line = opener.add(kLineName);
    // Taken before the port is opened, and the port is still open at the second count. Equality
    // therefore requires that neither the memory port nor the departed device holds a descriptor.
    const std::size_t before = open_descriptors();
    platform::PortError error;
    auto port = opener.open(kLineName, error);
    ASSERT_NE(port, nullptr);
    {
        Device device(on_memory_line(line));
        const std::uint8_t get_mode[] = {0xF1, 0x03, 0x02, 0x01, 0x66, 0xF2};
        ASSERT_TRUE(port->write_all(get_mode, sizeof get_mode, error));
        // Makes sure the device has really read from the line before it is destroyed, so its whole
        // receiving path has been in use.
        ASSERT_TRUE(device.wait_for_requests(1, 2s));
    }
    EXPECT_EQ(open_descriptors(), before);
    const std::uint8_t byte = 0;
    // The port outlives the device. A single byte is enough to show that the write is refused and
    // not queued for a listener that no longer exists.
    EXPECT_FALSE(port->write_all(&byte, 1, error));
    EXPECT_EQ(error.kind, platform::PortError::Kind::Gone);
}

}  // namespace
}  // namespace krm::devsim

// Fault injection: what each kind does to the answer and to the command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <ostream>

#include "device.h"
#include "wire_client.h"

namespace krm::devsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::WireClient;

// How long a test waits to be sure that no answer comes.
constexpr auto kNoAnswer = 300ms;

// An empty group or command matches any, and an empty param leaves the kind its own default. nth
// and count keep their defaults, which hit the first matching request once; tests that need
// another window set them afterwards.
Fault fault(FaultKind kind, std::optional<std::uint8_t> group, std::optional<std::uint8_t> command,
            std::optional<std::uint32_t> param = std::nullopt) {
    Fault f;
    f.kind = kind;
    f.group = group;
    f.command = command;
    f.param = param;
    return f;
}

// Everything else stays at its default, so the device starts in mode 0 and a clean GetMode answer
// carries the single byte 0.
Options with_faults(std::vector<Fault> faults) {
    Options o;
    o.faults = std::move(faults);
    return o;
}

// Faults that spoil the first GetMode answer so that a conforming receiver
// drops it; the second GetMode is answered normally.
struct SpoilCase {
    const char* name;
    FaultKind kind;
};

// The case's name in ctest's listing, not a dump of its bytes.
void PrintTo(const SpoilCase& c, std::ostream* os) { *os << c.name; }

class SpoiledAnswer : public ::testing::TestWithParam<SpoilCase> {};

TEST_P(SpoiledAnswer, IsDroppedAndTheNextIsClean) {
    Device device(with_faults({fault(GetParam().kind, cmd::kQuery, cmd::kGetMode)}));
    WireClient client(device.slave_path());
    client.send(cmd::kQuery, cmd::kGetMode);
    // Waiting for the request count first makes the silence that follows mean a dropped answer,
    // not a request still on its way.
    ASSERT_TRUE(device.wait_until([](const Status& s) { return s.counters.requests == 1; }, 2s));
    // The client skips frames it cannot decode, so a spoiled answer looks the same here as none.
    EXPECT_FALSE(client.receive(kNoAnswer));
    const auto a = client.transact(cmd::kQuery, cmd::kGetMode);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->params, std::vector<std::uint8_t>{0});
    // One, not two: the second answer went out untouched.
    EXPECT_EQ(device.counters().faults_applied, 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpoiledAnswer,
                         ::testing::Values(SpoilCase{"Silent", FaultKind::Silent},
                                           SpoilCase{"BadCrc", FaultKind::BadCrc},
                                           SpoilCase{"FlipBit", FaultKind::FlipBit},
                                           SpoilCase{"DropByte", FaultKind::DropByte},
                                           SpoilCase{"Truncate", FaultKind::Truncate}),
                         [](const auto& info) { return std::string(info.param.name); });

// Faults that change a decodable answer's header or parameters.
struct ChangedCase {
    const char* name;
    Fault fault;
    test::Answer expected;
};

// The case's name in ctest's listing, not a dump of its bytes.
void PrintTo(const ChangedCase& c, std::ostream* os) { *os << c.name; }

class ChangedAnswer : public ::testing::TestWithParam<ChangedCase> {};

// The changed frame still has to decode, so its CRC must cover the changed bytes.
TEST_P(ChangedAnswer, ArrivesChanged) {
    Device device(with_faults({GetParam().fault}));
    WireClient client(device.slave_path());
    const auto a = client.transact(cmd::kQuery, cmd::kGetMode);
    ASSERT_TRUE(a);
    const auto& e = GetParam().expected;
    EXPECT_EQ(a->address, e.address);
    EXPECT_EQ(a->group, e.group);
    EXPECT_EQ(a->command, e.command);
    EXPECT_EQ(a->params, e.params);
}

Fault reply(std::vector<std::uint8_t> bytes) {
    Fault f = fault(FaultKind::Reply, cmd::kQuery, cmd::kGetMode);
    f.reply = std::move(bytes);
    return f;
}

// The untouched answer is {0x03, 0x02, 0x01, {0}}. Without a param, Address, Group and Command
// each add one to their field, giving 0x04, 0x03 and 0x02, and ParamCount appends a zero byte.
// With a param, Address and Command take that value, and a ParamCount of 0 empties the list. Noise
// and Pretend leave the decoded answer as it was: noise lies outside the frame, and a query has no
// effect to withhold.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ChangedAnswer,
    ::testing::Values(
        ChangedCase{"Reply", reply({2}), {0x03, 0x02, 0x01, {2}}},
        ChangedCase{"Address", fault(FaultKind::Address, cmd::kQuery, cmd::kGetMode), {0x04, 0x02, 0x01, {0}}},
        ChangedCase{
            "AddressGiven", fault(FaultKind::Address, cmd::kQuery, cmd::kGetMode, 0x00), {0x00, 0x02, 0x01, {0}}},
        ChangedCase{"Group", fault(FaultKind::Group, cmd::kQuery, cmd::kGetMode), {0x03, 0x03, 0x01, {0}}},
        ChangedCase{"ParamCount", fault(FaultKind::ParamCount, cmd::kQuery, cmd::kGetMode), {0x03, 0x02, 0x01, {0, 0}}},
        ChangedCase{
            "ParamCountZero", fault(FaultKind::ParamCount, cmd::kQuery, cmd::kGetMode, 0), {0x03, 0x02, 0x01, {}}},
        ChangedCase{"Noise", fault(FaultKind::Noise, cmd::kQuery, cmd::kGetMode), {0x03, 0x02, 0x01, {0}}},
        ChangedCase{"Command", fault(FaultKind::Command, cmd::kQuery, cmd::kGetMode), {0x03, 0x02, 0x02, {0}}},
        ChangedCase{"CommandGiven", fault(FaultKind::Command, cmd::kQuery, cmd::kGetMode, 5), {0x03, 0x02, 0x05, {0}}},
        ChangedCase{"Pretend", fault(FaultKind::Pretend, cmd::kQuery, cmd::kGetMode), {0x03, 0x02, 0x01, {0}}},
        ChangedCase{"AnyCommand", fault(FaultKind::ParamCount, std::nullopt, std::nullopt), {0x03, 0x02, 0x01, {0, 0}}},
        ChangedCase{"OtherCommandUntouched",
                    fault(FaultKind::ParamCount, cmd::kQuery, cmd::kGetInfoText),
                    {0x03, 0x02, 0x01, {0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, CorruptedAnswersStillExecute) {
    Options o = with_faults({fault(FaultKind::BadCrc, cmd::kControl, cmd::kEnterUpdateMode)});
    Device device(o);
    WireClient client(device.slave_path());
    // -4 is what control returns when no usable answer arrives in the time given.
    EXPECT_EQ(client.control(cmd::kEnterUpdateMode, {}, kNoAnswer), -4);
    EXPECT_EQ(device.mode(), 1);
    // Tells this case from Silent: a frame did arrive and was thrown away.
    EXPECT_EQ(client.bad_frames(), 1);
}

// Three requests in a row: a silent EnterUpdateMode, the same again past the fault's window, then
// an Unlock with a canned answer. The log at the end is indexed in that order.
TEST(Faults, SilentAndReplyDoNotExecute) {
    Options o = with_faults({fault(FaultKind::Silent, cmd::kControl, cmd::kEnterUpdateMode)});
    Fault r = fault(FaultKind::Reply, cmd::kControl, cmd::kUnlock);
    r.reply = {0x07};
    o.faults.push_back(r);
    Device device(o);
    WireClient client(device.slave_path());
    EXPECT_EQ(client.control(cmd::kEnterUpdateMode, {}, kNoAnswer), -4);
    EXPECT_EQ(device.mode(), 0);
    EXPECT_EQ(client.control(cmd::kEnterUpdateMode), 1);
    // The key is the right one, so the device would unlock if it ran the command; 0x07 comes
    // straight from the fault's reply.
    EXPECT_EQ(client.control(cmd::kUnlock, {o.unlock_key.begin(), o.unlock_key.end()}), 0x07);
    EXPECT_FALSE(device.unlocked());
    const auto log = device.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].executed);
    EXPECT_FALSE(log[0].answered);
    EXPECT_TRUE(log[1].executed);
    EXPECT_FALSE(log[2].executed);
}

TEST(Faults, ExecuteCanBeOverridden) {
    Fault lie = fault(FaultKind::Duplicate, cmd::kControl, cmd::kEnterUpdateMode, 0);
    lie.execute = false;  // answers success without doing it
    Fault quiet = fault(FaultKind::Silent, cmd::kControl, cmd::kEnterUpdateMode);
    // nth counts the requests that match this fault, also those another fault acted on: the first
    // EnterUpdateMode belongs to lie and still counts as number 1 here.
    quiet.nth = 2;
    // Reverses the default for Silent: the command is done though no answer leaves.
    quiet.execute = true;
    Device device(with_faults({lie, quiet}));
    WireClient client(device.slave_path());
    EXPECT_EQ(client.control(cmd::kEnterUpdateMode), 1);
    EXPECT_EQ(device.mode(), 0);
    EXPECT_EQ(client.control(cmd::kEnterUpdateMode, {}, kNoAnswer), -4);
    EXPECT_EQ(device.mode(), 1);
}

// The window covers requests nth to nth + count - 1, here 2 and 3 of the five.
TEST(Faults, OccurrenceWindow) {
    Fault f = fault(FaultKind::Silent, std::nullopt, std::nullopt);
    f.nth = 2;
    f.count = 2;
    Device device(with_faults({f}));
    WireClient client(device.slave_path());
    std::vector<bool> answered;
    for (int i = 0; i < 5; ++i)
        answered.push_back(client.transact(cmd::kQuery, cmd::kGetMode, {}, kNoAnswer).has_value());
    EXPECT_EQ(answered, (std::vector<bool>{true, false, false, true, true}));
}

TEST(Faults, ForEver) {
    Fault f = fault(FaultKind::ParamCount, cmd::kQuery, cmd::kGetMode);
    // 0 means no end: the fault stays on from the nth request onwards.
    f.count = 0;
    Device device(with_faults({f}));
    WireClient client(device.slave_path());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetMode)->params.size(), 2u);
}

TEST(Faults, NoiseHasNoStartByteButEndAndEscapeBytes) {
    Device device(with_faults({fault(FaultKind::Noise, cmd::kQuery, cmd::kGetMode, 12)}));
    WireClient client(device.slave_path());
    client.send(cmd::kQuery, cmd::kGetMode);
    // Twelve noise bytes and then six of what follows, so that raw[12] is the answer's first byte.
    const auto raw = client.read_raw(12 + 6, 2s);
    ASSERT_EQ(raw.size(), 18u);
    const std::vector<std::uint8_t> noise(raw.begin(), raw.begin() + 12);
    // A start byte in the noise would open a false frame and could swallow the real one. The other
    // two special bytes must occur, since a receiver has to ignore them outside a frame.
    EXPECT_EQ(std::count(noise.begin(), noise.end(), 0xF1), 0);
    EXPECT_GT(std::count(noise.begin(), noise.end(), 0xF2), 0);
    EXPECT_GT(std::count(noise.begin(), noise.end(), 0xF0), 0);
    EXPECT_EQ(raw[12], 0xF1);
}

TEST(Faults, SplitPausesBetweenTheHalves) {
    Device device(with_faults({fault(FaultKind::Split, cmd::kQuery, cmd::kGetMode, 150)}));
    WireClient client(device.slave_path());
    // The clean frame gives the length, and so where the halves meet: size / 2, rounded down.
    const auto expected = test::encode_frame(cmd::kQuery, cmd::kGetMode, {0});
    const auto t0 = Clock::now();
    client.send(cmd::kQuery, cmd::kGetMode);
    const auto first = client.read_raw(expected.size() / 2, 1s);
    const auto t1 = Clock::now();
    const auto rest = client.read_raw(expected.size() - first.size(), 2s);
    const auto t2 = Clock::now();
    EXPECT_LT(t1 - t0, 100ms);
    // t1 is taken only after the first half was read, when the pause may already be running, hence
    // 10 ms of slack.
    EXPECT_GE(t2 - t1, 140ms);
    auto whole = first;
    whole.insert(whole.end(), rest.begin(), rest.end());
    EXPECT_EQ(whole, expected);
}

// The client must keep a half frame across the pause and join it to the rest: 64 parameter bytes
// arrive as one answer.
TEST(Faults, SplitAnswerIsWhole) {
    Device device(with_faults({fault(FaultKind::Split, cmd::kQuery, cmd::kGetInfoRecord, 100)}));
    WireClient client(device.slave_path());
    const auto t0 = Clock::now();
    const auto a = client.transact(cmd::kQuery, cmd::kGetInfoRecord);
    EXPECT_GE(Clock::now() - t0, 100ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->params.size(), 64u);
}

TEST(Faults, LateAnswerComesAfterTheDelay) {
    Device device(with_faults({fault(FaultKind::Late, cmd::kQuery, cmd::kGetMode, 400)}));
    WireClient client(device.slave_path());
    const auto t0 = Clock::now();
    client.send(cmd::kQuery, cmd::kGetMode);
    // Ends 150 ms before the answer is due, which leaves room for the wait to overrun.
    EXPECT_FALSE(client.receive(250ms));
    EXPECT_TRUE(client.receive(2s));
    EXPECT_GE(Clock::now() - t0, 400ms);
}

TEST(Faults, DuplicateSendsTwice) {
    Device device(with_faults({fault(FaultKind::Duplicate, cmd::kQuery, cmd::kGetMode)}));
    WireClient client(device.slave_path());
    EXPECT_TRUE(client.transact(cmd::kQuery, cmd::kGetMode));
    EXPECT_TRUE(client.receive(1s));
    EXPECT_FALSE(client.receive(200ms));
}

// A held GetFinishStatus answer, and the later requests: the held answer
// must come after `first` of their answers and right before the next one.
struct HoldCase {
    const char* name;
    // How many later answers overtake the held one; empty means the device's default, which is
    // one.
    std::optional<std::uint32_t> param;
    std::size_t first;  // later answers that go out before the held one
};

void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldAnswer : public ::testing::TestWithParam<HoldCase> {};

// With param 3 the line carries the answers to later requests 1, 2 and 3, then the held one, then
// the answer to request 4. The test asks for the first ones singly and checks the log just before
// the last request, so that a release one answer too early shows.
TEST_P(HeldAnswer, ComesAfterLaterAnswersAndBeforeTheNext) {
    const HoldCase& c = GetParam();
    Device device(with_faults({fault(FaultKind::Hold, cmd::kQuery, cmd::kGetFinishStatus, c.param)}));
    WireClient client(device.slave_path());
    // Every later request is another command than the held one, so that
    // each answer on the line says whose it is.
    constexpr std::uint8_t kLater[] = {cmd::kGetMode, cmd::kGetInfoText, cmd::kGetInfoRecord, cmd::kGetMode};
    // kLater[c.first] is still sent after the loop, so first may be 3 at most.
    ASSERT_LT(c.first, std::size(kLater));

    client.send(cmd::kQuery, cmd::kGetFinishStatus);
    ASSERT_TRUE(device.wait_for_requests(1, 2s));
    EXPECT_FALSE(client.receive(kNoAnswer)) << "the held answer came at once";
    for (std::size_t i = 0; i < c.first; ++i) {
        const auto a = client.transact(cmd::kQuery, kLater[i]);
        ASSERT_TRUE(a) << "later request " << i + 1;
        EXPECT_EQ(a->command, kLater[i]) << "later request " << i + 1;
    }
    EXPECT_FALSE(device.requests()[0].answered);
    EXPECT_FALSE(device.requests()[0].sent_ahead_of);

    // One request, two answers: the held one leaves first, then this one's own.
    client.send(cmd::kQuery, kLater[c.first]);
    const auto held = client.receive();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->command, cmd::kGetFinishStatus);
    EXPECT_EQ(held->params, std::vector<std::uint8_t>{0});
    const auto next = client.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->command, kLater[c.first]);
    EXPECT_FALSE(client.receive(kNoAnswer)) << "an answer came twice";

    const auto log = device.requests();
    ASSERT_EQ(log.size(), c.first + 2);
    EXPECT_TRUE(log[0].answered);
    // An index into the log: the held request is 0 and the later ones start at 1, so AfterThree
    // gives 4.
    EXPECT_EQ(log[0].sent_ahead_of, c.first + 1);
    EXPECT_EQ(log[0].faults, std::vector<FaultKind>{FaultKind::Hold});
    EXPECT_EQ(device.counters().answers, c.first + 2);
}

INSTANTIATE_TEST_SUITE_P(Counts, HeldAnswer,
                         ::testing::Values(HoldCase{"InFrontOfTheNext", 0, 0}, HoldCase{"AfterOneByDefault", {}, 1},
                                           HoldCase{"AfterOne", 1, 1}, HoldCase{"AfterThree", 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, HeldCommandIsCarriedOutAtOnce) {
    Device device(with_faults({fault(FaultKind::Hold, cmd::kControl, cmd::kEnterUpdateMode, 0)}));
    WireClient client(device.slave_path());
    client.send(cmd::kControl, cmd::kEnterUpdateMode);
    // The mode changes while the answer is still held back; only the answer is delayed, not the
    // command.
    EXPECT_TRUE(device.wait_until([](const Status& s) { return s.mode == 1; }, 2s));
    EXPECT_FALSE(client.receive(kNoAnswer));
    // An answer that is not sent does not count: the held one waits for the
    // next answer that is.
    device.add_fault(fault(FaultKind::Silent, cmd::kQuery, cmd::kGetInfoText));
    client.send(cmd::kQuery, cmd::kGetInfoText);
    ASSERT_TRUE(device.wait_for_requests(2, 2s));
    EXPECT_FALSE(client.receive(kNoAnswer));
    // The first answer really sent since the hold, so with a param of 0 it releases the held one
    // in front of itself.
    client.send(cmd::kQuery, cmd::kGetMode);
    const auto held = client.receive();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->group, cmd::kControl);
    EXPECT_EQ(held->command, cmd::kEnterUpdateMode);
    EXPECT_EQ(held->params, std::vector<std::uint8_t>{kStatusOk});
    const auto mode = client.receive();
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->command, cmd::kGetMode);
    // This answer reports mode 1, as the held command was done before the query came.
    EXPECT_EQ(mode->params, std::vector<std::uint8_t>{1});
}

TEST(Faults, TruncatedAnswerIsRescuedByTheNextStartByte) {
    Device device(with_faults({fault(FaultKind::Truncate, cmd::kQuery, cmd::kGetMode)}));
    WireClient client(device.slave_path());
    client.send(cmd::kQuery, cmd::kGetMode);
    EXPECT_FALSE(client.receive(200ms));
    // Another command than the cut one, so the answer cannot be the first one's. Its start byte
    // has to make the client drop the fragment and begin anew.
    const auto a = client.transact(cmd::kQuery, cmd::kGetInfoText);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command, cmd::kGetInfoText);
}

TEST(Faults, DropLineAfterTheNthRequest) {
    Fault f = fault(FaultKind::DropLine, std::nullopt, std::nullopt);
    f.nth = 2;
    Device device(with_faults({f}));
    WireClient client(device.slave_path());
    EXPECT_TRUE(client.transact(cmd::kQuery, cmd::kGetMode));
    client.send(cmd::kQuery, cmd::kGetMode);
    ASSERT_TRUE(device.wait_until([](const Status& s) { return !s.line_open; }, 2s));
    EXPECT_TRUE(client.line_gone(2s));
}

TEST(Faults, AddedAtRunTime) {
    Device device;
    WireClient client(device.slave_path());
    EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetMode)->params.size(), 1u);
    // Counting starts when the fault is added: the GetMode answered above does not use up its
    // first occurrence.
    device.add_fault(fault(FaultKind::ParamCount, cmd::kQuery, cmd::kGetMode));
    EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetMode)->params.size(), 2u);
    device.clear_faults();
    EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetMode)->params.size(), 1u);
}

TEST(LineNoise, CorruptsSentBytesReproducibly) {
    Options o;
    // One in one: every byte sent is altered, so each byte can be compared for a difference.
    o.noise.tx_one_in = 1;
    o.noise.seed = 42;
    const auto clean = test::encode_frame(cmd::kQuery, cmd::kGetMode, {0});
    std::vector<std::vector<std::uint8_t>> seen;
    for (int run = 0; run < 2; ++run) {
        // A new device for each run starts the noise from the seed again, which is what makes the
        // two runs comparable.
        Device device(o);
        WireClient client(device.slave_path());
        client.send(cmd::kQuery, cmd::kGetMode);
        const auto raw = client.read_raw(clean.size(), 2s);
        ASSERT_EQ(raw.size(), clean.size());
        for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_NE(raw[i], clean[i]) << "byte " << i;
        seen.push_back(raw);
    }
    EXPECT_EQ(seen[0], seen[1]);
}

TEST(LineNoise, CorruptsReceivedBytes) {
    Options o;
    o.noise.rx_one_in = 1;
    Device device(o);
    WireClient client(device.slave_path());
    for (int i = 0; i < 10; ++i) client.send(cmd::kQuery, cmd::kGetMode);
    // Ten requests of 6 bytes each. Waiting for all 60 keeps a late request from arriving after
    // the noise is switched off.
    ASSERT_TRUE(device.wait_until([](const Status& s) { return s.counters.bytes_received == 60; }, 2s));
    EXPECT_EQ(device.counters().requests, 0u);
    device.set_noise({});
    // The device must find the next start byte after 60 bytes of garbage.
    EXPECT_TRUE(client.transact(cmd::kQuery, cmd::kGetMode));
}

TEST(LineNoise, SendRawIsNeverCorrupted) {
    Options o;
    o.noise.tx_one_in = 1;
    Device device(o);
    WireClient client(device.slave_path());
    // The bytes must arrive exactly as given, even with a setting that alters every byte of a
    // normal answer.
    device.send_raw({0x01, 0x02, 0x03});
    EXPECT_EQ(client.read_raw(3, 2s), (std::vector<std::uint8_t>{0x01, 0x02, 0x03}));
}

}  // namespace
}  // namespace krm::devsim

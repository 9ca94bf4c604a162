// The command layer against the simulated device on a memory line with
// short time-outs: what each answer layout gives the caller, and the
// transaction's own result codes.
#include "commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "frame_codec.h"
#include "memory_board.h"

namespace krm::test {
namespace {

using dev::cmd::kControl;
using dev::cmd::kQuery;

// Calls are timed against t.answer_ms: one that returns sooner was ended by an answer, one that
// takes at least that long ran into its time-out. Tests below that name a local t hide this
// constant.
constexpr Timings t = MemoryBoard::kTimings;

// The board is connected only when a test calls start or start_answering. A test that calls
// neither runs without a port, which WithoutAPortNothingIsSent relies on.
class Commands : public testing::Test {
protected:
    // A device that answers `command` of `group` with exactly `params`.
    void start_answering(std::uint8_t group, std::uint8_t command, Bytes params) {
        start(update_mode({reply(group, command, std::move(params), 1, 0)}));
    }
    // Has to return void, because a failing ASSERT leaves the function with a plain return. That
    // return ends start, not the test body that called it.
    void start(dev::Options o = {}) { ASSERT_NO_FATAL_FAILURE(board.connect(std::move(o))); }
    // The krm:: prefix is needed: inside the fixture the bare name Commands means the fixture
    // itself.
    krm::Commands& commands() { return board.commands(); }
    dev::Device& device() { return board.device(); }
    MemoryBoard board;
};

// 0xFF is the telling value: widened as a signed byte it would come back as -1, not 255.
TEST_F(Commands, GetModeGivesTheByteZeroExtended) {
    start_answering(kQuery, dev::cmd::kGetMode, {0xFF});
    std::int32_t mode = -7;
    EXPECT_EQ(commands().get_mode(&mode), 1);
    EXPECT_EQ(mode, 255);
}

// The malformed answer still ends the wait, so the result is 0 well before the time-out and not
// the time-out's -4.
TEST_F(Commands, GetModeWithTwoBytesIsRefusedAtOnce) {
    start_answering(kQuery, dev::cmd::kGetMode, {0x01, 0x01});
    std::int32_t mode = -7;
    std::int32_t result = 99;
    EXPECT_LT(elapsed_ms([&] { result = commands().get_mode(&mode); }), t.answer_ms);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mode, -7) << "not written";
}

// The record is cut at fixed widths of 8, 8, 16, 16 and 16 bytes, and each text gets a NUL behind
// its full width. The expected texts are therefore 9 or 17 bytes long, and a field the answer did
// not reach is all zeros.
struct InfoRecordCase {
    const char* name;
    Bytes answer;
    std::int32_t result;
    std::string texts[5];  // as the caller's buffers hold them, up to and including the NUL
};

class InfoRecord : public Commands, public testing::WithParamInterface<InfoRecordCase> {};

TEST_P(InfoRecord, FillsTheFiveTexts) {
    const InfoRecordCase& k = GetParam();
    start_answering(kQuery, dev::cmd::kGetInfoRecord, k.answer);
    char t1[16], t2[16], t3[32], t4[32], t5[32];
    // The filler makes a byte the call never wrote show up as '#'; an untouched buffer that
    // happened to hold zeros would pass for padding.
    for (char* t : {t1, t2}) std::memset(t, '#', 16);
    for (char* t : {t3, t4, t5}) std::memset(t, '#', 32);
    EXPECT_EQ(commands().get_info_record(t1, 16, t2, 16, t3, 32, t4, 32, t5, 32), k.result);
    // A refused answer has no expected texts, so only its result is checked.
    if (k.result != 1) return;
    const char* bufs[5] = {t1, t2, t3, t4, t5};
    for (int i = 0; i < 5; ++i) {
        // Compares by length and not as C strings, so a NUL inside a field, the bytes after it and
        // the closing NUL all count.
        EXPECT_EQ(std::string(bufs[i], k.texts[i].size()), k.texts[i]) << "text " << i + 1;
    }
}

// Takes a std::string so that a record can contain NULs. The caller must then give the length, as
// the 32-byte case does; a bare literal would end at its first NUL.
Bytes record_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// In TenBytes the first eight bytes fill text 1, "IJ" starts text 2, and the rest reads as zeros.
// In the second case 8 + 8 + 16 bytes use up all 32, so texts 4 and 5 are empty.
INSTANTIATE_TEST_SUITE_P(Answers, InfoRecord,
                         testing::Values(InfoRecordCase{"TenBytes",
                                                        record_of("ABCDEFGHIJ"),
                                                        1,
                                                        {std::string("ABCDEFGH\0", 9),
                                                         std::string("IJ\0\0\0\0\0\0\0", 9), std::string(17, '\0'),
                                                         std::string(17, '\0'), std::string(17, '\0')}},
                                         InfoRecordCase{"NulInsideAFieldIsCopied",
                                                        record_of(std::string("AB\0DEFGH12345678abcdefghijklmnop", 32)),
                                                        1,
                                                        {std::string("AB\0DEFGH\0", 9), std::string("12345678\0", 9),
                                                         std::string("abcdefghijklmnop\0", 17), std::string(17, '\0'),
                                                         std::string(17, '\0')}},
                                         InfoRecordCase{"NoBytesIsRefused", {}, 0, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The closing NUL counts towards the capacity: 4 leaves room for three characters, 1 for the NUL
// alone. Cutting a text short is no error, the result stays 1.
TEST_F(Commands, InfoRecordRespectsSmallCapacities) {
    start_answering(kQuery, dev::cmd::kGetInfoRecord, record_of(std::string(64, 'x')));
    char t1[4], t2[1], t3[32], t4[32], t5[32];
    std::memset(t1, '#', sizeof t1);
    t2[0] = '#';
    EXPECT_EQ(commands().get_info_record(t1, 4, t2, 1, t3, 32, t4, 32, t5, 32), 1);
    EXPECT_EQ(std::string(t1, 4), std::string("xxx\0", 4));
    EXPECT_EQ(t2[0], '\0');
}

TEST_F(Commands, InfoTextHandsOutSixteenOfForty) {
    start_answering(kQuery, dev::cmd::kGetInfoText, record_of(std::string(40, 'T')));
    char text[32];
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(commands().get_info_text(text, 32), 1);
    // Eighteen bytes are compared: the 16 characters, the NUL at index 16, and the '#' at index
    // 17, which shows that the rest of the buffer is not cleared.
    EXPECT_EQ(std::string(text, 18), std::string(16, 'T') + std::string("\0#", 2));
}

// The answer is built from the first echo_bytes of the echoed address followed by data_bytes of
// pattern. An echo shorter than 4 bytes stands for an answer too short to name its address.
struct ReadCase {
    const char* name;
    std::size_t data_bytes;  // answered after the 4-byte echo (or fewer when < 0 via echo_bytes)
    std::size_t echo_bytes;
    std::int32_t result;
    std::size_t copied;  // bytes the caller's buffer receives
};

class ReadMemory : public Commands, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadMemory, CopiesWhatTheAnswerCarried) {
    const ReadCase& k = GetParam();
    Bytes answer{0x00, 0x00, 0x01, 0x08};  // the echo of the address asked for
    // Cuts the echo for the three-byte case, dropping its last byte, 0x08; with 4 it changes
    // nothing.
    answer.resize(k.echo_bytes);
    // The pattern runs 1, 4, 7 and wraps at 256 (byte 85 is 0). Neighbouring bytes differ, so data
    // copied from a wrong offset, such as with the echo still in front, is noticed.
    for (std::size_t i = 0; i < k.data_bytes; ++i) answer.push_back(static_cast<std::uint8_t>(i * 3 + 1));
    start_answering(kQuery, dev::cmd::kReadMemory, answer);
    // 52 bytes longer than the capacity of 2048 passed below, so that a write past it hits 0xEE
    // filler and is seen.
    Bytes buffer(2100, 0xEE);
    EXPECT_EQ(commands().read_memory(0x08010000, 1024, buffer.data(), 2048), k.result);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const std::uint8_t expected = i < k.copied ? static_cast<std::uint8_t>(i * 3 + 1) : 0xEE;
        ASSERT_EQ(buffer[i], expected) << "byte " << i;
    }
}

// A result of 1 does not promise data: an answer with nothing but the echo gives 1 and copies
// nothing. The 3000-byte case asks for 1024 and still receives 2048, so the copy is not cut to the
// length asked for.
INSTANTIATE_TEST_SUITE_P(Answers, ReadMemory,
                         testing::Values(ReadCase{"Block", 1024, 4, 1, 1024},
                                         ReadCase{"OnlyTheEchoLeavesTheBufferAlone", 0, 4, 1, 0},
                                         ReadCase{"ThreeBytesRefused", 0, 3, 0, 0},
                                         ReadCase{"ThreeThousandKeepsTwoThousandFortyEight", 3000, 4, 1, 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer holds 1024 bytes for a capacity of 16: the first 16 are delivered with result 1, and
// the 16 guard bytes behind them must keep their 0xEE.
TEST_F(Commands, ReadMemoryNeverWritesPastTheCallersCapacity) {
    Bytes answer{0, 0, 1, 8};
    answer.insert(answer.end(), 1024, 0x77);
    start_answering(kQuery, dev::cmd::kReadMemory, answer);
    Bytes buffer(32, 0xEE);
    EXPECT_EQ(commands().read_memory(0x08010000, 1024, buffer.data(), 16), 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), Bytes(16, 0x77));
    EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.end()), Bytes(16, 0xEE));
}

struct ControlCase {
    const char* name;
    Bytes answer;
    std::int32_t result;
};

class ControlAnswer : public Commands, public testing::WithParamInterface<ControlCase> {};

// An answer of exactly one byte gives that byte zero-extended, so 0xFF is 255. Other lengths give
// 0, which a caller cannot tell from a status byte of 0.
TEST_P(ControlAnswer, StatusByteIsTheResult) {
    start_answering(kControl, dev::cmd::kReboot, GetParam().answer);
    EXPECT_EQ(commands().reboot(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Answers, ControlAnswer,
                         testing::Values(ControlCase{"One", {0x01}, 1}, ControlCase{"Zero", {0x00}, 0},
                                         ControlCase{"Two", {0x02}, 2}, ControlCase{"FF", {0xFF}, 255},
                                         ControlCase{"TwoBytes", {0x01, 0x01}, 0}, ControlCase{"NoBytes", {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The body gets one spare byte at its end that is not counted in the length handed to encode. The
// output starts at the largest possible encoded size and is then cut to what encode returns.
Bytes frame_of(Bytes body) {
    body.push_back(0);
    Bytes out(krm::frame::max_encoded_size(body.size()));
    out.resize(krm::frame::encode(body.data(), body.size() - 1, out.data()));
    return out;
}

// A ReadMemory answer frame: the echoed address, then the data.
Bytes read_answer_frame(std::uint32_t echo, const Bytes& data) {
    // Address, group and command come first, then the echo with its low byte first: 0x08010400
    // becomes 00 04 01 08.
    Bytes body{0x03,
               kQuery,
               dev::cmd::kReadMemory,
               static_cast<std::uint8_t>(echo),
               static_cast<std::uint8_t>(echo >> 8),
               static_cast<std::uint8_t>(echo >> 16),
               static_cast<std::uint8_t>(echo >> 24)};
    body.insert(body.end(), data.begin(), data.end());
    return frame_of(body);
}

// What reaches a read in flight: answers echoing other addresses (a
// duplicated or late answer to an earlier read) and, perhaps, its own.
struct EchoCase {
    const char* name;
    std::vector<std::uint32_t> strays;  // addresses of answers that come first
    bool own_answer_follows;
    std::int32_t result;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EchoCase. It makes failure messages show the case's name.
void PrintTo(const EchoCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadMemoryEcho : public Commands, public testing::WithParamInterface<EchoCase> {};

// The device itself says nothing to the read; what it is sent instead comes
// once the read has gone out, in the order given.
TEST_P(ReadMemoryEcho, OnlyTheAnswerForTheAddressAskedForIsTaken) {
    const EchoCase& k = GetParam();
    constexpr std::uint32_t kAsked = 0x08010400;
    // Fills each block with a byte taken from its address, so that a mix-up shows in the data:
    // 0x08010400 gives 0x41, its neighbours 0x08010000 and 0x08010800 give 0x40 and 0x42.
    auto data_of = [](std::uint32_t address) { return Bytes(1024, static_cast<std::uint8_t>(address >> 10)); };
    start(update_mode({fault(dev::FaultKind::Silent, kQuery, dev::cmd::kReadMemory)}));
    // Sending from the request hook ensures that the strays meet a read already in flight; sent
    // earlier, they would not test the echo check.
    device().on_request([&](const dev::Request& r) {
        if (!r.valid || r.group != kQuery || r.command != dev::cmd::kReadMemory) return;
        for (const std::uint32_t stray : k.strays) device().send_raw(read_answer_frame(stray, data_of(stray)));
        if (k.own_answer_follows) device().send_raw(read_answer_frame(kAsked, data_of(kAsked)));
    });
    Bytes buffer(2048, 0xEE);
    std::uint32_t delivered = 0;
    std::int32_t result = 0;
    const auto ms = elapsed_ms([&] { result = commands().read_memory(kAsked, 1024, buffer.data(), 2048, &delivered); });
    EXPECT_EQ(result, k.result);
    if (k.result == 1) {
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1024), data_of(kAsked)) << "another block's bytes";
        EXPECT_EQ(delivered, 1024u);
        EXPECT_LT(ms, t.answer_ms);
    } else {
        EXPECT_EQ(buffer, Bytes(2048, 0xEE)) << "nothing is copied out of a stray answer";
        EXPECT_GE(ms, t.answer_ms) << "a stray answer does not end the wait";
    }
    // The hook refers to locals of this test by reference, while the board lives on until the
    // fixture is destroyed, so it is removed before they go.
    device().on_request(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Strays, ReadMemoryEcho,
    testing::Values(EchoCase{"OwnAnswer", {}, true, 1},
                    EchoCase{"AnswerForAnotherAddressIsNotTaken", {0x08010000}, false, protocol::kCommandTimedOut},
                    EchoCase{"DuplicateOfThePreviousBlockThenTheOwn", {0x08010000}, true, 1},
                    EchoCase{"StraysFromBothSidesThenTheOwn", {0x08010000, 0x08010800, 0x08000000}, true, 1}),
    [](const testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

// Answers under a command number the stores do not know fill no slot: the
// request in flight runs into its full time-out. The same injection with a
// known command number completes it.
TEST_F(Commands, UnknownCommandNumbersAreNotAnswers) {
    dev::Options o;
    // Keeps the device's own GetMode answer out of the way, so that only injected frames can
    // complete the request.
    o.faults.push_back(dev::Fault::on(dev::FaultKind::Silent, kQuery, dev::cmd::kGetMode, 1, 0));
    start(o);

    // Runs one get_mode while a second thread waits for the nth GetMode request to reach the
    // device and then sends the frames. nth counts from the start of the device, so the second use
    // passes 2.
    auto request_answered_by = [&](const std::vector<Bytes>& frames, std::size_t nth) {
        std::int32_t mode = 0, result = 0;
        const auto ms = elapsed_ms([&] {
            std::thread inject([&] {
                device().wait_for_command(kQuery, dev::cmd::kGetMode, nth, std::chrono::seconds(2));
                for (const Bytes& f : frames) device().send_raw(f);
            });
            result = commands().get_mode(&mode);
            // Joined before the lambda ends, since destroying a std::thread that is still joinable
            // terminates the program.
            inject.join();
        });
        return std::make_pair(result, ms);
    };
    // The first two frames carry unknown numbers in the query and control groups. The third has
    // GetMode's command number 0x01 but group 0x01, so the group has to match as well.
    const auto [unknown, unknown_ms] = request_answered_by(
        {frame_of({0x03, 0x02, 0x06, 0x01}), frame_of({0x03, 0x03, 0x07, 0x01}), frame_of({0x03, 0x01, 0x01, 0x01})},
        1);
    EXPECT_EQ(unknown, -4);
    EXPECT_GE(unknown_ms, t.answer_ms);
    const auto [known, known_ms] = request_answered_by({frame_of({0x03, 0x02, 0x01, 0x01})}, 2);
    EXPECT_EQ(known, 1);
    EXPECT_LT(known_ms, t.answer_ms);
}

TEST_F(Commands, WithoutAPortNothingIsSent) {
    std::int32_t mode = 0;
    std::uint8_t byte = 0;
    std::uint8_t block[16] = {};
    EXPECT_EQ(commands().get_mode(&mode), -1);
    EXPECT_EQ(commands().get_finish_status(&byte), -1);
    EXPECT_EQ(commands().write_memory(0x08010000, block, 16), -1);
    EXPECT_EQ(commands().write_memory(0x08010000, block, 5000), -1);
    EXPECT_EQ(commands().erase_flash(), -1);
    EXPECT_EQ(commands().get_mode(nullptr), -1) << "the port is checked before the pointers";
}

// The refusal does not depend on the count: write_memory rejects a null pointer even with count 0.
// The request count at the end shows that none of these calls reached the line.
TEST_F(Commands, NullPointersAreRefusedBeforeSending) {
    start();
    char text[32];
    EXPECT_EQ(commands().get_mode(nullptr), -13);
    EXPECT_EQ(commands().get_finish_status(nullptr), -13);
    EXPECT_EQ(commands().get_info_text(nullptr, 32), -13);
    EXPECT_EQ(commands().get_info_record(text, 16, text, 16, nullptr, 32, text, 32, text, 32), -13);
    EXPECT_EQ(commands().read_memory(0x08010000, 1024, nullptr, 2048), -13);
    EXPECT_EQ(commands().write_memory(0x08010000, nullptr, 0), -13);
    EXPECT_EQ(commands().write_memory(0x08010000, nullptr, 1024), -13);
    EXPECT_EQ(device().request_count(), 0u);
}

TEST_F(Commands, WriteMemoryCounts) {
    start();
    // One byte more than the largest count, so the same buffer serves the refused call and the
    // largest accepted one.
    Bytes data(krm::Commands::kWriteMemoryMaxCount + 1, 0xF1);  // the worst case for escaping
    EXPECT_EQ(commands().write_memory(0x08010000, data.data(), krm::Commands::kWriteMemoryMaxCount + 1),
              protocol::kCommandTooLong);
    EXPECT_EQ(device().request_count(), 0u) << "refused before sending";

    // Count 0 sends an 11-byte body and its CRC, and waits for the status.
    EXPECT_NE(commands().write_memory(0x08010000, data.data(), 0), -4);
    ASSERT_TRUE(device().wait_for_requests(1, std::chrono::seconds(1)));
    // F1 opens the frame and F2 closes it. Between them stand address 03, group 03, command 04,
    // the memory address and the count of 0, both four bytes with the low byte first, and then the
    // CRC, which takes the two wire bytes F0 00.
    EXPECT_EQ(device().requests()[0].wire,
              (Bytes{0xF1, 0x03, 0x03, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00, 0xF2}));

    // The largest count still goes out as one frame.
    EXPECT_NE(commands().write_memory(0x08010000, data.data(), krm::Commands::kWriteMemoryMaxCount),
              protocol::kCommandTooLong);
    // The total is 2 because the refused call never became a request. This must be an ASSERT, as
    // the next line indexes the second request.
    ASSERT_TRUE(device().wait_for_requests(2, std::chrono::seconds(1)));
    // The 8 extra bytes are the memory address and the count, four each, in front of the data.
    EXPECT_EQ(device().requests()[1].params.size(), 8u + krm::Commands::kWriteMemoryMaxCount);
}

// A late answer to a timed-out request completes the next request of the
// same command: answers carry no sequence number.
TEST_F(Commands, LateAnswerCompletesTheNextRequestOfTheSameCommand) {
    dev::Options o;
    // The delay is derived from the answer time-out so that the answer misses the first request
    // and arrives while the second one is waiting.
    const dev::Fault late = with_param(fault(dev::FaultKind::Late, kQuery, dev::cmd::kGetMode),
                                       static_cast<std::uint32_t>(t.late_answer_ms(t.answer_ms)));
    o.faults.push_back(late);
    // The second request gets no answer of its own, so a result of 1 can only come from the late
    // one.
    o.faults.push_back(dev::Fault::on(dev::FaultKind::Silent, kQuery, dev::cmd::kGetMode, 2));
    start(o);
    std::int32_t mode = -1;
    EXPECT_EQ(commands().get_mode(&mode), -4);
    EXPECT_EQ(commands().get_mode(&mode), 1) << "the first request's late answer";
    EXPECT_EQ(mode, 0);
}

// Parameters past the count read as zero, never as an earlier frame's bytes.
TEST_F(Commands, ShortRecordAfterALongOneSeesZeros) {
    start();
    char t[5][32];
    // Replaces only the second record's answer with the single byte 'Z'; the first is the device's
    // full record, which leaves text behind that could leak into the next one.
    device().add_fault([] {
        dev::Fault f = dev::Fault::on(dev::FaultKind::Reply, kQuery, dev::cmd::kGetInfoRecord, 2);
        f.reply = {'Z'};
        return f;
    }());
    ASSERT_EQ(commands().get_info_record(t[0], 32, t[1], 32, t[2], 32, t[3], 32, t[4], 32), 1);
    // Makes sure the first record really filled text 2; otherwise the empty texts checked below
    // would prove nothing.
    EXPECT_STREQ(t[1], "LOADER");
    ASSERT_EQ(commands().get_info_record(t[0], 32, t[1], 32, t[2], 32, t[3], 32, t[4], 32), 1);
    EXPECT_STREQ(t[0], "Z");
    for (int i = 1; i < 5; ++i) EXPECT_STREQ(t[i], "") << i;
}

}  // namespace
}  // namespace krm::test

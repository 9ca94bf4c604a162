// The simulated loader's command set, over its pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <numeric>
#include <ostream>

#include "device.h"
#include "wire_client.h"

namespace krm::devsim {
namespace {

using namespace std::chrono_literals;
using test::read_params;
using test::WireClient;
using test::write_params;

std::vector<std::uint8_t> key_bytes(const Options& o) {
    return {o.unlock_key.begin(), o.unlock_key.end()};
}
std::vector<std::uint8_t> pattern_bytes(const Options& o) {
    return {o.finish_pattern.begin(), o.finish_pattern.end()};
}

// Test data that depends on its position: seed 0x10 gives 10, 17, 1E in hex, wrapping at 256. The
// step 7 is odd, so values repeat only after 256 bytes and a small shift shows up.
std::vector<std::uint8_t> block(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// A device in update mode, unlocked, with a client on its line.
class UnlockedDevice : public ::testing::Test {
protected:
    // The order matters: the loader refuses the key in application mode. A failed ASSERT here is
    // fatal, and GoogleTest then skips the test body.
    void SetUp() override {
        ASSERT_EQ(client.control(cmd::kEnterUpdateMode), 1);
        ASSERT_EQ(client.control(cmd::kUnlock, key_bytes(options)), 1);
    }
    // Members are built in this order, and each needs the one before: the device takes the
    // options, the client the device's path. Destruction runs backwards, so the client disconnects
    // before the device goes.
    Options options;
    Device device{options};
    WireClient client{device.slave_path()};
};

TEST(DeviceModel, StartsInApplicationModeLockedAndErased) {
    Device device;
    WireClient client(device.slave_path());
    const auto a = client.transact(cmd::kQuery, cmd::kGetMode);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->address, 0x03);
    EXPECT_EQ(a->group, cmd::kQuery);
    EXPECT_EQ(a->command, cmd::kGetMode);
    EXPECT_EQ(a->params, std::vector<std::uint8_t>{0});
    EXPECT_FALSE(device.unlocked());
    const auto flash = device.flash();
    EXPECT_EQ(flash.size(), kDefaultFlashSize);
    // Erased flash reads as FF, so a new device looks like a blank chip.
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(DeviceModel, InitialModeAndPresetAreOptions) {
    Options o;
    o.initial_mode = 1;
    o.flash_size = 0x20000;
    // Reaches 1024 bytes past offset 0x10000, so the read below covers exactly the last 1024 bytes
    // of the preset, within a flash of 0x20000 bytes.
    o.preset = block(0x10400, 3);
    Device device(o);
    WireClient client(device.slave_path());
    EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetMode)->params, std::vector<std::uint8_t>{1});
    // The key is accepted straight away because the device started in update mode; ReadMemory
    // stays unanswered without it.
    ASSERT_EQ(client.control(cmd::kUnlock, key_bytes(o)), 1);
    const auto a = client.transact(cmd::kQuery, cmd::kReadMemory, read_params(kFlashBase + 0x10000, 1024));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->params.size(), 4u + 1024u);
    EXPECT_TRUE(std::equal(a->params.begin() + 4, a->params.end(), o.preset.begin() + 0x10000));
}

TEST(DeviceModel, EnterUpdateModeSwitchesMode) {
    Device device;
    WireClient client(device.slave_path());
    EXPECT_EQ(client.control(cmd::kEnterUpdateMode), 1);
    EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetMode)->params, std::vector<std::uint8_t>{1});
    // Asks the device object as well, so that the mode is confirmed apart from what it says on the
    // wire.
    EXPECT_EQ(device.mode(), 1);
}

TEST(DeviceModel, InfoRecordAndText) {
    Device device;
    WireClient client(device.slave_path());
    const auto record = client.transact(cmd::kQuery, cmd::kGetInfoRecord);
    ASSERT_TRUE(record);
    // Fatal, because the string reads below rely on these 64 bytes being there.
    ASSERT_EQ(record->params.size(), 64u);
    // The string ends at the first zero byte, so this also checks that the field is terminated.
    // Seven characters and the zero fill offsets 0 to 7, and the next field starts at 8.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->params.data())), "KRM4420");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->params.data() + 8)), "LOADER");
    const auto text = client.transact(cmd::kQuery, cmd::kGetInfoText);
    ASSERT_TRUE(text);
    EXPECT_GE(text->params.size(), 1u);
}

TEST(DeviceModel, WrongKeyStaysLocked) {
    Options o;
    Device device(o);
    WireClient client(device.slave_path());
    ASSERT_EQ(client.control(cmd::kEnterUpdateMode), 1);
    auto key = key_bytes(o);
    // Flipping one bit makes the key wrong whatever key the options hold, and shows that a near
    // match is not enough.
    key[5] ^= 1;
    EXPECT_EQ(client.control(cmd::kUnlock, key), kStatusBadKey);
    EXPECT_FALSE(device.unlocked());
    EXPECT_EQ(client.control(cmd::kEraseFlash), kStatusNotAllowed);
    // A wrong attempt does not shut the device for good: the right key still works afterwards.
    EXPECT_EQ(client.control(cmd::kUnlock, key_bytes(o)), 1);
    EXPECT_TRUE(device.unlocked());
}

TEST(DeviceModel, KeyIsAnOption) {
    Options o;
    o.unlock_key = {1, 2, 3, 4, 5, 6};
    Device device(o);
    WireClient client(device.slave_path());
    ASSERT_EQ(client.control(cmd::kEnterUpdateMode), 1);
    EXPECT_EQ(client.control(cmd::kUnlock, {1, 2, 3, 4, 5, 6}), 1);
}

// Walks through the states in order: application mode, then update mode without the key. Erase and
// write must be refused in both.
TEST(DeviceModel, ProgrammingNeedsUpdateModeAndUnlock) {
    Options o;
    Device device(o);
    WireClient client(device.slave_path());
    // Any status other than 1 will do here. The attempt must also leave no trace: after the switch
    // to update mode below, the device still counts as locked.
    EXPECT_NE(client.control(cmd::kUnlock, key_bytes(o)), 1);  // application mode
    EXPECT_EQ(client.control(cmd::kEraseFlash), kStatusNotAllowed);
    EXPECT_EQ(client.control(cmd::kWriteMemory, write_params(kFlashBase + kAppOffset, {0})), kStatusNotAllowed);
    ASSERT_EQ(client.control(cmd::kEnterUpdateMode), 1);
    EXPECT_EQ(client.control(cmd::kEraseFlash), kStatusNotAllowed);
    EXPECT_EQ(client.control(cmd::kWriteMemory, write_params(kFlashBase + kAppOffset, {0})), kStatusNotAllowed);
    // The counter covers writes that were carried out, so the two refused ones leave it at zero.
    EXPECT_EQ(device.counters().writes, 0u);
}

TEST_F(UnlockedDevice, EraseClearsApplicationAndIdBlockOnly) {
    std::vector<std::uint8_t> content(kDefaultFlashSize, 0x00);
    // Fills the flash directly with zeros, including the loader's area, which WriteMemory would
    // refuse. Zero is the opposite of erased, so every byte that the erase touches stands out.
    device.load_flash(0, content);
    EXPECT_EQ(client.control(cmd::kEraseFlash), 1);
    const auto flash = device.flash();
    for (std::size_t i = 0; i < flash.size(); ++i) {
        // The ID block is 16 bytes just below the application, with a gap between them. Offset
        // 0xFFDF keeps its 00, 0xFFE0 to 0xFFEF become FF, 0xFFF0 to 0xFFFF keep 00, and from
        // 0x10000 on everything is FF.
        const bool erased = i >= kAppOffset || (i >= kIdOffset && i < kIdOffset + kIdSize);
        // ASSERT stops at the first wrong offset; the loop covers a whole megabyte, and EXPECT
        // could print a failure for each byte.
        ASSERT_EQ(flash[i], erased ? 0xFF : 0x00) << "offset " << i;
    }
}

TEST_F(UnlockedDevice, WriteAndReadBack) {
    ASSERT_EQ(client.control(cmd::kEraseFlash), 1);
    const auto data = block(1024, 0x10);
    EXPECT_EQ(client.control(cmd::kWriteMemory, write_params(0x08010400, data)), 1);
    const auto a = client.transact(cmd::kQuery, cmd::kReadMemory, read_params(0x08010400, 1024));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->params.size(), 1028u);
    // The answer leads with the requested address, low byte first: 00 04 01 08 for 0x08010400.
    EXPECT_EQ(std::vector<std::uint8_t>(a->params.begin(), a->params.begin() + 4), test::le32(0x08010400));
    EXPECT_EQ(std::vector<std::uint8_t>(a->params.begin() + 4, a->params.end()), data);
}

// Writing can clear bits but not set them, as in real NOR flash; an erase is needed to get ones
// back. The stored byte is thus the old value ANDed with the new.
TEST_F(UnlockedDevice, WriteIsNorFlash) {
    ASSERT_EQ(client.control(cmd::kEraseFlash), 1);
    EXPECT_EQ(client.control(cmd::kWriteMemory, write_params(0x08010000, {0x0F, 0xAA})), 1);
    EXPECT_EQ(client.control(cmd::kWriteMemory, write_params(0x08010000, {0xF0, 0xAA})), 1);  // same again: harmless
    const auto flash = device.flash();
    // 0F AND F0 leaves 00, while AA written over AA stays AA. Both writes report success, so a
    // caller learns of the mix by reading back.
    EXPECT_EQ(flash[0x10000], 0x00);
    EXPECT_EQ(flash[0x10001], 0xAA);
}

// One write of count zero bytes at address, and whether the loader should take it. The name also
// becomes part of the test's name, so it must be unique and made of letters and digits.
struct WriteCase {
    const char* name;
    std::uint32_t address;
    std::uint32_t count;
    bool accepted;
};

// The case's name in ctest's listing, not a dump of its bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter through WithParamInterface because UnlockedDevice already derives from Test;
// TestWithParam would bring in a second Test base.
class WriteRange : public UnlockedDevice, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteRange, OnlyApplicationAreaAndIdBlock) {
    const WriteCase c = GetParam();
    // The data matches the count field, so the address range is the one thing that can be refused.
    // Each case gets a fresh device from the fixture.
    const int status =
        client.control(cmd::kWriteMemory, write_params(c.address, std::vector<std::uint8_t>(c.count, 0)));
    if (c.accepted)
        EXPECT_EQ(status, 1);
    else
        EXPECT_EQ(status, kStatusBadAddress);
}

// The cases sit on the edges. AppEnd finishes exactly at the end of flash, 0x08100000, and
// PastFlashEnd is one byte further. IdBlockTail ends with the block at 0x0800FFF0, and
// IdBlockOverrun goes 8 bytes beyond. For FarAway, address plus count is 2 to the power of 32,
// which wraps to 0 in 32 bits, so a check on that sum alone would not catch it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteRange,
    ::testing::Values(WriteCase{"AppStart", 0x08010000, 1024, true}, WriteCase{"AppEnd", 0x080FFC00, 1024, true},
                      WriteCase{"IdBlock", 0x0800FFE0, 16, true}, WriteCase{"IdBlockTail", 0x0800FFE8, 8, true},
                      WriteCase{"LoaderArea", 0x08000000, 16, false}, WriteCase{"BeforeIdBlock", 0x0800FFD0, 16, false},
                      WriteCase{"IdBlockOverrun", 0x0800FFE8, 16, false},
                      WriteCase{"BetweenIdAndApp", 0x0800FFF0, 16, false},
                      WriteCase{"PastFlashEnd", 0x080FFC01, 1024, false},
                      WriteCase{"BelowFlash", 0x07FFFFF0, 16, false}, WriteCase{"FarAway", 0xFFFFFFF0, 16, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnlockedDevice, WriteCountMustMatchData) {
    auto p = write_params(0x08010000, {1, 2, 3, 4});
    // Bytes 0 to 3 hold the address and 4 to 7 the count, low byte first, so this changes the
    // count from 4 to 5.
    p[4] = 5;  // count field says 5, four bytes follow
    EXPECT_EQ(client.control(cmd::kWriteMemory, p), kStatusBadLength);
    // Three bytes do not even complete the address, so the length has to be checked before any
    // field is read.
    EXPECT_EQ(client.control(cmd::kWriteMemory, {0x00, 0x00, 0x01}), kStatusBadLength);
}

// A read that runs past the flash is shortened, not refused. From 100 bytes before the end, a
// request for 1024 returns 4 address bytes and 100 data bytes.
TEST_F(UnlockedDevice, ReadMemoryClampsAtFlashEnd) {
    const std::uint32_t end = kFlashBase + kDefaultFlashSize;
    auto a = client.transact(cmd::kQuery, cmd::kReadMemory, read_params(end - 100, 1024));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->params.size(), 4u + 100u);
    a = client.transact(cmd::kQuery, cmd::kReadMemory, read_params(end, 1024));
    ASSERT_TRUE(a);
    // With nothing left to read the device still answers, with the address alone. The same goes
    // for an address far outside the flash, so a caller must look at the length of the data it
    // gets.
    EXPECT_EQ(a->params, test::le32(end));
    a = client.transact(cmd::kQuery, cmd::kReadMemory, read_params(0x20000000, 1024));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->params, test::le32(0x20000000));
}

TEST_F(UnlockedDevice, FinishNeedsThePattern) {
    auto pattern = pattern_bytes(options);
    pattern[0] ^= 0x80;
    EXPECT_EQ(client.control(cmd::kFinishUpdate, pattern), kStatusBadKey);
    // A refused pattern must leave the finish status at 0; the reply code alone would not show
    // that.
    EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetFinishStatus)->params, std::vector<std::uint8_t>{0});
    EXPECT_EQ(client.control(cmd::kFinishUpdate, pattern_bytes(options)), 1);
    EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetFinishStatus)->params, std::vector<std::uint8_t>{1});
    EXPECT_TRUE(device.finished());
}

// The application starts only from a finished update whose ID block is in
// place; otherwise the device stays in its loader, locked again.
TEST_F(UnlockedDevice, RebootStartsTheApplicationOnlyAfterAFinishedUpdate) {
    // The erase also clears the ID block, so at the first reboot there is neither a finished
    // update nor an ID block.
    ASSERT_EQ(client.control(cmd::kEraseFlash), 1);
    // The status is 1 although the application does not start: it acknowledges the reboot, not its
    // outcome, which has to be read from the mode.
    EXPECT_EQ(client.control(cmd::kReboot), 1);
    EXPECT_EQ(device.mode(), 1) << "erased and not finished: stays in update mode";
    EXPECT_FALSE(device.unlocked());

    // The reboot took the unlock away but left the device in update mode, so the key is enough and
    // EnterUpdateMode is not needed again.
    ASSERT_EQ(client.control(cmd::kUnlock, key_bytes(options)), 1);
    // Builds the write by hand: the address E0 FF 00 08, the count 10 00 00 00, then the 16
    // letters A to P. The area is still erased, so the letters are stored unchanged.
    std::vector<std::uint8_t> id_block = test::le32(kFlashBase + kIdOffset);
    const std::vector<std::uint8_t> count = test::le32(kIdSize);
    id_block.insert(id_block.end(), count.begin(), count.end());
    for (std::uint32_t i = 0; i < kIdSize; ++i) id_block.push_back(static_cast<std::uint8_t>('A' + i));
    ASSERT_EQ(client.control(cmd::kWriteMemory, id_block), 1);
    ASSERT_EQ(client.control(cmd::kFinishUpdate, pattern_bytes(options)), 1);
    EXPECT_EQ(client.control(cmd::kReboot), 1);
    EXPECT_EQ(device.mode(), 0) << "finished with its ID block: starts the application";
    // Starting the application locks the device just as staying in the loader did.
    EXPECT_FALSE(device.unlocked());
    EXPECT_EQ(device.counters().reboots, 2u);
}

TEST(DeviceModel, FlashThatHoldsAnIdBlockHoldsAFinishedUpdate) {
    for (const bool with_id : {false, true}) {
        Options o;
        o.initial_mode = 1;
        o.preset = std::vector<std::uint8_t>(kAppOffset + 1024, 0xFF);
        // One byte other than FF is enough for the block to count as present; the rest of the
        // preset stays erased.
        if (with_id) o.preset[kIdOffset] = 'K';
        Device device(o);
        WireClient client(device.slave_path());
        EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetFinishStatus)->params,
                  std::vector<std::uint8_t>{static_cast<std::uint8_t>(with_id)});
        // No key was sent before this, so rebooting works on a locked device.
        EXPECT_EQ(client.control(cmd::kReboot), 1);
        EXPECT_EQ(device.mode(), with_id ? 0 : 1) << (with_id ? "with" : "without") << " an ID block";
    }
}

TEST(DeviceModel, UnknownCommandsBadFramesAndOtherAddressesGetNoAnswer) {
    Device device;
    WireClient client(device.slave_path());
    // Two well-formed frames whose command numbers the loader does not know; they count as
    // requests but get no reply.
    client.send(cmd::kQuery, 0x06);
    client.send(cmd::kControl, 0x07);
    client.send_bytes({0xF1, 0x04, 0x02, 0x01, 0x00, 0xF2});  // address 4 (CRC irrelevant: bad either way)
    // The right check byte is 66, so this frame is off by a single bit.
    client.send_bytes({0xF1, 0x03, 0x02, 0x01, 0x67, 0xF2});  // GetMode with a wrong CRC
    // Rejected frames count here too: the wait is for four although the requests counter below
    // reaches two.
    ASSERT_TRUE(device.wait_for_requests(4, 2s));
    EXPECT_FALSE(client.receive(300ms));
    const auto c = device.counters();
    EXPECT_EQ(c.frames, 4u);
    EXPECT_EQ(c.requests, 2u);
    EXPECT_EQ(c.unknown_commands, 2u);
    // The frame for address 4 may fail on its address or on its check byte, so the sum is tested
    // and not which counter it lands in.
    EXPECT_EQ(c.bad_crc + c.bad_address, 2u);
    EXPECT_EQ(c.answers, 0u);
    // Still serving.
    EXPECT_TRUE(client.transact(cmd::kQuery, cmd::kGetMode));
}

// A locked device keeps quiet about its flash, but logs the request.
TEST(DeviceModel, LogsRequestsAsReceived) {
    Device device;
    WireClient client(device.slave_path());
    // ReadMemory for 1024 bytes at 0x0801F000. The address is 00 F0 01 08, and its F0 travels as
    // F0 00 because F0 is the escape byte. The count 00 04 00 00 follows, then the check byte 8E
    // and the end mark F2.
    client.send_bytes({0xF1, 0x03, 0x02, 0x04, 0x00, 0xF0, 0x00, 0x01, 0x08, 0x00, 0x04, 0x00, 0x00, 0x8E, 0xF2});
    ASSERT_TRUE(device.wait_for_requests(1, 2s));
    EXPECT_FALSE(client.receive(300ms)) << "ReadMemory answered before the key";
    const auto log = device.requests();
    ASSERT_EQ(log.size(), 1u);
    // The log keeps the frame exactly as it came, escape included, whereas params further down
    // holds the decoded bytes.
    EXPECT_EQ(log[0].wire, (std::vector<std::uint8_t>{0xF1, 0x03, 0x02, 0x04, 0x00, 0xF0, 0x00, 0x01, 0x08, 0x00, 0x04,
                                                      0x00, 0x00, 0x8E, 0xF2}));
    // Valid speaks of the frame and answered of the reply, so a sound request that the locked
    // device ignores is true for one and false for the other.
    EXPECT_TRUE(log[0].valid);
    EXPECT_FALSE(log[0].answered);
    EXPECT_EQ(log[0].group, cmd::kQuery);
    EXPECT_EQ(log[0].command, cmd::kReadMemory);
    EXPECT_EQ(log[0].params, read_params(0x0801F000, 1024));
}

TEST(DeviceModel, SendRawReachesTheLibrary) {
    Device device;
    WireClient client(device.slave_path());
    // Sent without any request; the client must accept it as a normal answer with the escaped
    // check byte F0 00 read as F0.
    device.send_raw({0xF1, 0x03, 0x02, 0x01, 0x2F, 0xF0, 0x00, 0xF2});
    const auto a = client.receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->params, std::vector<std::uint8_t>{0x2F});
}

TEST(DeviceModel, CloseLineHangsUpTheLibrary) {
    Device device;
    WireClient client(device.slave_path());
    ASSERT_TRUE(client.transact(cmd::kQuery, cmd::kGetMode));
    device.close_line();
    EXPECT_FALSE(device.line_open());
    EXPECT_TRUE(client.line_gone(2s));
}

TEST(DeviceModel, StopsPromptly) {
    // The clock starts before the device is made, so the second covers setup, one exchange and
    // both destructors. The client is destroyed first, then the device.
    const auto t0 = std::chrono::steady_clock::now();
    {
        Device device;
        WireClient client(device.slave_path());
        ASSERT_TRUE(client.transact(cmd::kQuery, cmd::kGetMode));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(DeviceModel, LibraryDisconnectDoesNotEndTheLine) {
    Device device;
    for (int i = 0; i < 3; ++i) {
        // The client lives for one round of the loop, so every round ends with a disconnect that
        // the line has to survive.
        WireClient client(device.slave_path());
        ASSERT_TRUE(client.transact(cmd::kQuery, cmd::kGetMode)) << "connection " << i;
    }
    EXPECT_TRUE(device.line_open());
}

TEST(DeviceModel, CallbackSeesEveryFrameAndMayCloseTheLine) {
    Device device;
    std::mutex mu;
    std::vector<std::uint8_t> commands;
    // The callback stores into a vector that the test reads as well, hence the mutex. It is still
    // held during close_line(), so closing must not wait for anything that needs this lock.
    device.on_request([&](const Request& r) {
        std::lock_guard lock(mu);
        commands.push_back(r.command);
        if (r.command == cmd::kGetInfoText) device.close_line();
    });
    WireClient client(device.slave_path());
    ASSERT_TRUE(client.transact(cmd::kQuery, cmd::kGetMode));
    client.send(cmd::kQuery, cmd::kGetInfoText);
    // Waits without holding the mutex, since the callback needs it to get as far as closing the
    // line. Taking the lock afterwards also waits for a callback that is still on its way out.
    ASSERT_TRUE(device.wait_until([](const Status& s) { return !s.line_open; }, 2s));
    std::lock_guard lock(mu);
    // Both commands in the order sent, including the one whose callback closed the line.
    EXPECT_EQ(commands, (std::vector<std::uint8_t>{cmd::kGetMode, cmd::kGetInfoText}));
}

}  // namespace
}  // namespace krm::devsim

// Whole updates through the fourteen exports, and what they put on the wire.
#include <algorithm>

#include "e2e_fixture.h"
#include "frame_codec.h"

namespace krm::test {
namespace {

using dev::cmd::kControl;
using dev::cmd::kQuery;

// Percentages reported after the blocks of one run, in call order, one entry per successful step.
// A run cut short by a failed step keeps the entries made so far.
struct Progress {
    std::vector<std::int32_t> update_percents;
    std::vector<std::int32_t> check_percents;
};

// The calling order of a whole update; every step must succeed.
Progress update(bool verify) {
    // The expectations on these calls don't stop the run, so a failed erase or start is still
    // followed by the block loop, whose own check ends it.
    Progress run;
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    EXPECT_EQ(MCU_Update_Start(), 1);
    // The finish query does two jobs here: its result ends the loop and its out parameter gives
    // the percentage. It is asked after the step, so the last entry is taken with the pass already
    // complete.
    for (std::int32_t finished = 0, percent = 0; !finished;) {
        const std::int32_t r = MCU_Update_DoUpdate();
        EXPECT_EQ(r, 1);
        // A failed block stays current and would be tried again by the next call, so without this
        // return a lasting fault would keep the loop running forever.
        if (r != 1) return run;
        finished = MCU_Update_IsUpdateFinish(&percent);
        run.update_percents.push_back(percent);
    }
    // The verify pass has to come before the finish and reboot steps, while the device is still in
    // update mode.
    if (verify) {
        EXPECT_EQ(MCU_Update_Check_Start(), 1);
        for (std::int32_t finished = 0, percent = 0; !finished;) {
            const std::int32_t r = MCU_Update_DoCheck();
            EXPECT_EQ(r, 1);
            if (r != 1) return run;
            finished = MCU_Update_IsCheckFinish(&percent);
            run.check_percents.push_back(percent);
        }
    }
    EXPECT_EQ(MCU_Update_Finish(), 1);
    EXPECT_EQ(MCU_Update_Reboot(), 1);
    return run;
}

// The parameter says whether the verify pass runs, so the same expectations on the flash hold with
// and without it.
class FullUpdate : public ConnectedDevice, public testing::WithParamInterface<bool> {};

TEST_P(FullUpdate, LeavesTheDeviceHoldingTheImage) {
    start();
    const Bytes image = make_image(kApp + 40 * 1024, "KR442A07");
    EXPECT_EQ(load(image), "KR442A07");
    update(GetParam());

    // Flash is compared from kApp upwards, because below it the update writes nothing but the
    // 16-byte ID block checked next, at 0xFFE0 to 0xFFEF.
    EXPECT_EQ(flash_range(kApp, image.size() - kApp), Bytes(image.begin() + kApp, image.end()));
    EXPECT_EQ(flash_range(0xFFE0, 16), Bytes(image.begin() + 0xFFE0, image.begin() + 0xFFF0));
    EXPECT_EQ(device->mode(), 0) << "rebooted";
    // The verify pass reads back in blocks of 1024 bytes: 40 * 1024 bytes make 40 reads. The ID
    // block adds none, and without verify the update reads no memory at all.
    EXPECT_EQ(requests_of(kQuery, dev::cmd::kReadMemory).size(), GetParam() ? 40u : 0u);
}

// testing::Bool() supplies false and then true; the lambda turns them into readable test names.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutVerify, FullUpdate, testing::Bool(),
                         [](const auto& info) { return info.param ? "Verify" : "NoVerify"; });

TEST_F(ConnectedDevice, ThreeBlocksReportThirdsAndThenRefuseAFourth) {
    start();
    load(make_image(kApp + 3 * 1024));
    ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    ASSERT_EQ(MCU_Update_Start(), 1);
    // Percentages are cut, not rounded: 1024 of 3072 bytes is 33.3 and gives 33, 2048 is 66.7 and
    // gives 66.
    const std::int32_t expected_percent[] = {33, 66, 100};
    const std::int32_t expected_finished[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(MCU_Update_DoUpdate(), 1);
        // Starting from -1, which is no percentage, shows up a query that leaves its out parameter
        // unwritten.
        std::int32_t percent = -1;
        EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), expected_finished[i]);
        EXPECT_EQ(percent, expected_percent[i]);
    }
    // Once the pass is complete a further step returns -22, and the count of three writes below
    // proves that it sent nothing.
    EXPECT_EQ(MCU_Update_DoUpdate(), -22);
    const auto writes = requests_of(kControl, dev::cmd::kWriteMemory);
    ASSERT_EQ(writes.size(), 3u);
    // Offset kApp in the image lands at 0x08010000 in the device, and blocks follow each other
    // 0x400 bytes apart.
    const std::uint32_t addresses[] = {0x08010000, 0x08010400, 0x08010800};
    for (int i = 0; i < 3; ++i) {
        const auto& p = writes[i].params;
        // The address comes first in the parameters, low byte first: 00 04 01 08 is 0x08010400.
        // The cast keeps the top byte's shift unsigned and makes the whole sum unsigned for the
        // comparison.
        EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24, addresses[i]);
    }
}

// The short last block carries the image's last bytes and erased-flash
// padding; the pass ends with the remaining count at exactly 0.
TEST_F(ConnectedDevice, ShortLastBlockIsPaddedWithErasedFlash) {
    start();
    // The application part is 2148 bytes: two full blocks and a third with 100 bytes of image.
    const Bytes image = make_image(kApp + 2 * 1024 + 100);
    load(image);
    const Progress run = update(true);
    // 1024 and 2048 of 2148 bytes.
    EXPECT_EQ(run.update_percents, (std::vector<std::int32_t>{47, 95, 100}));
    // Progress counts image bytes, not padded block bytes: the verify pass shares the 2148 total,
    // so its last step also lands on 100 rather than beyond it.
    EXPECT_EQ(run.check_percents, (std::vector<std::int32_t>{47, 95, 100}));
    EXPECT_EQ(MCU_Update_DoUpdate(), -22);
    EXPECT_EQ(MCU_Update_DoCheck(), -22);

    const auto writes = requests_of(kControl, dev::cmd::kWriteMemory);
    ASSERT_EQ(writes.size(), 4u);  // three blocks and the ID block
    const Bytes& last = writes[2].params;
    // Four address bytes and four count bytes precede the data, so the data starts at index 8. The
    // count is the full 1024 even though the image supplies just 100 bytes.
    ASSERT_EQ(last.size(), 8u + 1024u);
    EXPECT_EQ(Bytes(last.begin() + 4, last.begin() + 8), (Bytes{0x00, 0x04, 0x00, 0x00})) << "count 1024";
    EXPECT_EQ(Bytes(last.begin() + 8, last.begin() + 108), Bytes(image.end() - 100, image.end()));
    // Indexes 8 to 107 hold the image's tail; the remaining 924 bytes are 0xFF, the value of
    // erased flash.
    EXPECT_TRUE(std::all_of(last.begin() + 108, last.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(flash_range(kApp, image.size() - kApp), Bytes(image.begin() + kApp, image.end()));
}

// Every request of an update, byte for byte.
TEST_F(ConnectedDevice, WireBytesOfAWholeUpdate) {
    start();
    // With a single application block the whole exchange is eleven requests, few enough to spell
    // out.
    const Bytes image = make_image(kApp + 1024, "KR442W01");
    load(image);
    update(true);

    const auto requests = device->requests();
    std::vector<std::pair<int, int>> sequence;
    for (auto& r : requests) sequence.emplace_back(r.group, r.command);
    // Pairs of group and command in sending order. Write memory, {kControl, 4}, appears twice:
    // first the application block, then, only after the verify read {kQuery, 4}, the ID block.
    const std::vector<std::pair<int, int>> expected = {
        {kQuery, 1},   {kQuery, 2},   {kQuery, 3},   {kControl, 2}, {kControl, 3}, {kControl, 4},
        {kQuery, 4},   {kControl, 4}, {kControl, 5}, {kQuery, 5},   {kControl, 6}};
    // This must be an ASSERT: the byte checks below index requests 0 to 10 and rely on each being
    // the request expected there.
    ASSERT_EQ(sequence, expected);

    // Builds the expected frame for a body too long to write out. The appended zero is a spare
    // byte behind the body: it counts for the output size, but the length passed to encode leaves
    // it out. The buffer is then cut to the length encode returns.
    auto frame_of = [](Bytes body) {
        body.push_back(0);
        Bytes out(krm::frame::max_encoded_size(body.size()));
        out.resize(krm::frame::encode(body.data(), body.size() - 1, out.data()));
        return out;
    };
    // The short requests are written as literal bytes, so they hold the framing to fixed values
    // without going through frame::encode. Between 0xF1 and 0xF2 stand 0x03, the group, the
    // command, any parameters and a check byte.
    EXPECT_EQ(requests[0].wire, (Bytes{0xF1, 0x03, 0x02, 0x01, 0x66, 0xF2}));
    EXPECT_EQ(requests[1].wire, (Bytes{0xF1, 0x03, 0x02, 0x02, 0x88, 0xF2}));
    EXPECT_EQ(requests[2].wire, (Bytes{0xF1, 0x03, 0x02, 0x03, 0xD2, 0xF2}));
    const auto key = dev::default_unlock_key();
    Bytes unlock{0x03, 0x03, 0x02};
    // The unlock request carries the key straight after the command byte, with no length before
    // it.
    unlock.insert(unlock.end(), key.begin(), key.end());
    EXPECT_EQ(requests[3].wire, frame_of(unlock));
    EXPECT_EQ(requests[4].wire, (Bytes{0xF1, 0x03, 0x03, 0x03, 0x04, 0xF2}));
    // After 03, the group and the command come the address 00 00 01 08, which is 0x08010000, and
    // the count 00 04 00 00, which is 1024, both low byte first.
    Bytes block{0x03, 0x03, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x04, 0x00, 0x00};
    block.insert(block.end(), image.begin() + kApp, image.end());
    EXPECT_EQ(requests[5].wire, frame_of(block));
    // The read request has the same address and count as the write it verifies, but no data.
    EXPECT_EQ(requests[6].wire, (Bytes{0xF1, 0x03, 0x02, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x04, 0x00, 0x00, 0x0A, 0xF2}));
    // The ID block goes to 0x0800FFE0 with a count of 0x10, so it is sent at its true size and not
    // padded to 1024 bytes.
    Bytes id{0x03, 0x03, 0x04, 0xE0, 0xFF, 0x00, 0x08, 0x10, 0x00, 0x00, 0x00};
    id.insert(id.end(), image.begin() + 0xFFE0, image.begin() + 0xFFF0);
    EXPECT_EQ(requests[7].wire, frame_of(id));
    const auto pattern = dev::default_finish_pattern();
    Bytes finish{0x03, 0x03, 0x05};
    finish.insert(finish.end(), pattern.begin(), pattern.end());
    EXPECT_EQ(requests[8].wire, frame_of(finish));
    EXPECT_EQ(requests[9].wire, (Bytes{0xF1, 0x03, 0x02, 0x05, 0x54, 0xF2}));
    EXPECT_EQ(requests[10].wire, (Bytes{0xF1, 0x03, 0x03, 0x06, 0x6C, 0xF2}));
}

// A block whose write failed is sent again, to the same address, by the
// next call; a failed verify stays on its block too.
TEST_F(ConnectedDevice, FailedBlocksAreRetriedWhereTheyFailed) {
    dev::Options o = update_mode();
    // The second write is answered with 0x03 where success is 0x01; the second read gets an answer
    // with a broken CRC. The two give different codes below, -23 and -25.
    o.faults.push_back(reply(kControl, dev::cmd::kWriteMemory, {0x03}, 2));
    o.faults.push_back(fault(dev::FaultKind::BadCrc, kQuery, dev::cmd::kReadMemory, 2));
    start(o);
    const Bytes image = make_image(kApp + 3 * 1024);
    load(image);
    ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    ASSERT_EQ(MCU_Update_Start(), 1);
    EXPECT_EQ(MCU_Update_DoUpdate(), 1);
    EXPECT_EQ(MCU_Update_DoUpdate(), -23);
    std::int32_t percent = -1;
    EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), 0);
    // The failed block doesn't count: one block of three is done, so the percentage stays at 33
    // and the pass unfinished.
    EXPECT_EQ(percent, 33);
    EXPECT_EQ(MCU_Update_DoUpdate(), 1);
    EXPECT_EQ(MCU_Update_DoUpdate(), 1);
    const auto writes = requests_of(kControl, dev::cmd::kWriteMemory);
    // Three blocks and one repeat. Entries 1 and 2 are the failed attempt and its retry, and must
    // match byte for byte.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1].wire, writes[2].wire) << "same block, same address";

    ASSERT_EQ(MCU_Update_Check_Start(), 1);
    EXPECT_EQ(MCU_Update_DoCheck(), 1);
    EXPECT_EQ(MCU_Update_DoCheck(), -25);  // the answer's CRC is broken: time-out
    EXPECT_EQ(MCU_Update_DoCheck(), 1);
    EXPECT_EQ(MCU_Update_DoCheck(), 1);
    const auto reads = requests_of(kQuery, dev::cmd::kReadMemory);
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[1].wire, reads[2].wire);
    EXPECT_EQ(flash_range(kApp, 3 * 1024), Bytes(image.begin() + kApp, image.end()));
}

// The verify pass catches a block the device does not hold: here the
// programming pass is skipped for the second block altogether.
TEST_F(ConnectedDevice, VerifyCatchesABlockThatWasNotWritten) {
    dev::Options o = update_mode();
    // The second block's write is the one to go missing, so the verify pass has a good block
    // before it and must stop at the right place.
    dev::Fault lie = fault(dev::FaultKind::Reply, kControl, dev::cmd::kWriteMemory, 2);
    lie.reply = {0x01};
    lie.execute = false;  // answers success, writes nothing
    o.faults.push_back(lie);
    start(o);
    load(make_image(kApp + 3 * 1024));
    ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    ASSERT_EQ(MCU_Update_Start(), 1);
    // The programming pass sees nothing wrong, as it goes by the device's answers alone.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(MCU_Update_DoUpdate(), 1);
    ASSERT_EQ(MCU_Update_Check_Start(), 1);
    EXPECT_EQ(MCU_Update_DoCheck(), 1);
    EXPECT_EQ(MCU_Update_DoCheck(), -23);
    EXPECT_EQ(MCU_Update_DoCheck(), -23) << "stays on the bad block";
    std::int32_t percent = -1;
    EXPECT_EQ(MCU_Update_IsCheckFinish(&percent), 0);
    EXPECT_EQ(percent, 33);
}

TEST_F(ConnectedDevice, VerifyNeedsNoProgrammingPassAndLeavesItAlone) {
    dev::Options o = update_mode();
    const Bytes image = make_image(kApp + 2 * 1024);
    // The test never enters update mode through the export, because that would also erase the
    // flash preset here.
    o.preset = image;  // the device already holds it
    start(o);
    load(image);
    ASSERT_EQ(MCU_Update_Start(), 1);  // set up, never advanced
    ASSERT_EQ(MCU_Update_Check_Start(), 1);
    EXPECT_EQ(MCU_Update_DoCheck(), 1);
    EXPECT_EQ(MCU_Update_DoCheck(), 1);
    std::int32_t percent = 0;
    EXPECT_EQ(MCU_Update_IsCheckFinish(&percent), 1);
    EXPECT_EQ(percent, 100);
    // The two passes keep separate cursors: finishing the check neither completes nor advances the
    // programming pass, which still reports 0.
    EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), 0) << "the programming pass is still pending";
    EXPECT_EQ(percent, 0);
    EXPECT_TRUE(requests_of(kControl, dev::cmd::kWriteMemory).empty());
}

// Loading a shorter image while a pass is under way must not make the pass
// read past the new image's end.
TEST_F(ConnectedDevice, ShorterImageLoadedMidPassIsNotReadPastItsEnd) {
    start();
    load(make_image(kApp + 4 * 1024));
    ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    ASSERT_EQ(MCU_Update_Start(), 1);
    ASSERT_EQ(MCU_Update_Check_Start(), 1);
    ASSERT_EQ(MCU_Update_DoUpdate(), 1);
    // The programming pass now stands at offset 1024 of an application part that is only 100 bytes
    // long.
    load(make_image(kApp + 100));
    const std::size_t writes_before = requests_of(kControl, dev::cmd::kWriteMemory).size();
    EXPECT_EQ(MCU_Update_DoUpdate(), -21);
    EXPECT_EQ(requests_of(kControl, dev::cmd::kWriteMemory).size(), writes_before) << "nothing sent";
    // The check cursor hasn't moved yet, but the pass was set up for four blocks, so it is refused
    // as well, with a code of its own.
    EXPECT_EQ(MCU_Update_DoCheck(), -24) << "the image the pass was set up for is gone";
    // Starting again sets the pass up for the image now loaded, and its first block goes through.
    ASSERT_EQ(MCU_Update_Start(), 1);
    EXPECT_EQ(MCU_Update_DoUpdate(), 1);
}

}  // namespace
}  // namespace krm::test

// Reading: sector timing at every speed, held INT1 and its release, whole
// sectors, the XA end of file, warm routes and the post-load delay caps.
#include <gtest/gtest.h>

#include <string>

#include "core/cpu/irq.h"
#include "media/cd_sector.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"

using namespace cdrom_test;

namespace cdrom_read_test {
namespace {

using Bytes = std::vector<u8>;

CdromStateInfo state() {
    CdromStateInfo i;
    cdrom_get_state(&i);
    return i;
}

// Each test starts from a reset world with drive.cue mounted and drives the ports through the
// shared helpers: send() only writes a command, command() also takes its first response, and
// next() waits for the following one.
class CdromRead : public ::testing::Test {
protected:
    void SetUp() override {
        reset_world();
        cdrom_init(fixture("drive.cue").c_str());
    }
    void TearDown() override { cdrom_reset_all(); }
    // Sets and latches the divisor together, so that a read sent afterwards is timed by it.
    void set_divisor(s32 d) {
        cdrom_set_speed_divisor(d);
        cdrom_latch_speed_divisor();
    }
};

// A sector lasts 451,584 cycles at single speed and half that at double speed; the first one takes
// two periods. A divisor of 2 halves both. Instant reads divide a frame of 564,480 cycles by the
// rate, so 32 gives 17,640, while 4096 would give 137 and is raised to 500. With XA-ADPCM on, the
// divisor of 4 has no effect.
TEST_F(CdromRead, FirstDelayAndSectorPeriodBySpeed) {
    struct Case {
        const char* name;
        u8 mode;
        s32 divisor, rate;
        s32 first, period;
    } cases[] = {
        {"single speed", 0x00, 1, 32, 903168, 451584},
        {"double speed", 0x80, 1, 32, 451584, 225792},
        {"double speed at 2x", 0x80, 2, 32, 225792, 112896},
        {"instant at 32 sectors a frame", 0x00, 0, 32, 17640, 17640},
        {"instant at 4096 floors at 500", 0x00, 0, 4096, 500, 500},
        {"XA-ADPCM keeps the real period", 0x40, 4, 32, 903168, 451584},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No case pauses its read, so the image is mounted again before the next one.
        cdrom_init(fixture("drive.cue").c_str());
        set_divisor(c.divisor);
        cdrom_set_instant_rate(c.rate);
        command(0x0E, {c.mode});
        command(0x02, {0x00, 0x02, 0x05});
        send(0x06);
        // Checked before any wait for INT3, while the countdown still holds the whole first delay.
        EXPECT_EQ(state().read_delay, c.first);
        ASSERT_TRUE(wait_sector(5, 2'000'000));
        EXPECT_EQ(state().read_delay, c.period);
    }
}

TEST_F(CdromRead, UnacknowledgedInt1IsHeldAndReleasedAfterTheAcknowledge) {
    set_divisor(2);
    command(0x02, {0x00, 0x02, 0x00});
    command(0x06);
    ASSERT_TRUE(wait_irq(2'000'000));  // sector 0's INT1, left unacknowledged
    ASSERT_TRUE(wait_sector(1, 2'000'000));
    EXPECT_EQ(cdrom_counters().int1_pended, 1u);
    // At divisor 2 a sector is due every 225,792 cycles, but the flag left up holds sector 1 back
    // until a real single-speed period has gone by.
    EXPECT_GE(cdrom_counters().read_hold_cycles, 451584u);
    EXPECT_EQ(state().int1_pending_now, 1);

    const u64 ack = cycle();
    EXPECT_EQ(take().code, 1);
    ASSERT_TRUE(wait_irq(10000));
    // A release delay of 500 cycles after the acknowledge, then the usual response latency of
    // 5000.
    EXPECT_EQ(cycle() - ack, 5500u);
    EXPECT_EQ(state().last_lba, 1);
}

// Only one INT1 can be held: sector 1's is pended first, then sector 2's takes its place and
// counts as the lost one. The interrupt after the acknowledge therefore belongs to sector 2.
TEST_F(CdromRead, TwoHeldSectorsLoseTheOlderInt1) {
    set_divisor(2);
    command(0x02, {0x00, 0x02, 0x00});
    command(0x06);
    ASSERT_TRUE(wait_irq(2'000'000));
    ASSERT_TRUE(wait_sector(2, 4'000'000));
    EXPECT_EQ(cdrom_counters().int1_pended, 2u);
    EXPECT_EQ(cdrom_counters().int1_lost, 1u);
    take();
    ASSERT_TRUE(wait_irq(10000));
    EXPECT_EQ(state().last_lba, 2);
}

// A raw sector gives 2340 bytes, the 2352 less the 12 sync bytes. The .iso has only user data to
// offer, so the sector is 4 header, 8 subheader and 2048 data bytes, 2060 in all. The DMA word
// count is the size divided by 4.
TEST_F(CdromRead, WholeSectorModeWithAndWithoutRawSectors) {
    struct Case {
        const char* image;
        s32 size;
        u32 words;
    } cases[] = {{"drive.cue", 2340, 585}, {"drive.iso", 2060, 515}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        cdrom_init(fixture(c.image).c_str());
        command(0x0E, {0x20});
        command(0x02, {0x00, 0x02, 0x16});
        command(0x06);
        ASSERT_TRUE(wait_irq(2'000'000));
        EXPECT_EQ(state().sector_size, c.size);
        EXPECT_EQ(cdrom_dma_word_count(), c.words);
        write_reg(kFlagPort, 0x80, 0);
        Bytes head;
        for (int i = 0; i < 13; ++i) head.push_back(static_cast<u8>(cdrom_read_register(kDataPort)));
        EXPECT_EQ(head[0], 0x00);
        EXPECT_EQ(head[1], 0x02);
        EXPECT_EQ(head[2], 0x16);
        EXPECT_EQ(head[3], 0x02);
        EXPECT_EQ(head[12], 0x01);  // volume descriptor type after the 8 subheader bytes
        take();
        command(0x09);
        next();
    }
}

TEST_F(CdromRead, XaEndOfFileWithAutoPauseStopsTheRead) {
    std::vector<std::vector<u8>> sectors;
    sectors.push_back(mode2_sector(0, 0, 0, 0x08, 0, Bytes(2048, 0xAB)));
    // With auto-pause set, this sector brings INT4 where the one before brought INT1.
    sectors.push_back(mode2_sector(1, 1, 0, 0x84 | 0x08, 0, Bytes(2048, 0xCD)));  // end of file, audio
    sectors.push_back(mode2_sector(2, 0, 0, 0x08, 0, Bytes(2048, 0xEF)));
    cdrom_init(write_bin("eof.bin", sectors).c_str());
    command(0x0E, {0x02});
    command(0x02, {0x00, 0x02, 0x00});
    command(0x06);
    EXPECT_EQ(next().code, 1);
    Response end = next();
    EXPECT_EQ(end.code, 4);
    EXPECT_EQ(state().reading, 0);
    // Code 0 means that no interrupt came: over four sector periods pass and sector 2 is not
    // announced.
    EXPECT_EQ(next(2'000'000).code, 0);
}

TEST_F(CdromRead, WarmRouteArmsMatchesAndDisarms) {
    const s32 entries[] = {200, 300};
    // Setloc to LBA 100 arms the route, and 200 then 300 are the entries it expects, read at 60
    // sectors a frame.
    cdrom_add_warm_route(100, entries, 2, 60);
    auto json = [] {
        char buf[1024];
        cdrom_warm_routes_json(buf, sizeof buf);
        return std::string(buf);
    };
    auto setloc = [](u32 lba) {
        Bytes m(3);
        // Setloc counts from the start of the lead-in gap, 150 sectors before LBA 0: LBA 100
        // becomes 250 frames, sent as 00:03:25 in BCD.
        cd_msf_bcd(lba + 150, m.data());
        command(0x02, m);
    };
    setloc(100);
    EXPECT_NE(json().find("\"armed\":1"), std::string::npos);
    setloc(200);
    EXPECT_NE(json().find("\"active\":1"), std::string::npos);
    EXPECT_NE(json().find("\"matches\":1"), std::string::npos);
    send(0x06);
    EXPECT_EQ(state().read_delay, 564480 / 60);
    next();
    // With the route active the read waits for its consumer: an unacknowledged
    // INT1 stops the countdown instead of holding sectors.
    ASSERT_TRUE(wait_irq(2'000'000));
    const s32 lba = state().last_lba;
    run_for(200'000);
    EXPECT_EQ(state().last_lba, lba);
    EXPECT_NE(json().find("\"sectors\":1,"), std::string::npos);
    // The text must be absent, so the count of waits has to be above zero.
    EXPECT_EQ(json().find("\"consumer_waits\":0,"), std::string::npos);
    take();
    setloc(300);
    EXPECT_NE(json().find("\"next_entry\":2"), std::string::npos);
    // LBA 400 is not on the route, which ends it and counts one mismatch.
    setloc(400);
    EXPECT_NE(json().find("\"active\":0"), std::string::npos);
    EXPECT_NE(json().find("\"mismatches\":1"), std::string::npos);
    EXPECT_NE(json().find("\"active_route\":-1"), std::string::npos);
}

TEST_F(CdromRead, SavestateBoostCapsALongSeek) {
    command(0x02, {0x00, 0x20, 0x00});
    const u64 sent = cycle();
    EXPECT_EQ(command(0x15).code, 3);
    // Armed after the seek's INT3, so the boost has to shorten a delay that is already running.
    cdrom_arm_savestate_boost();
    EXPECT_EQ(cdrom_savestate_boost_frames(), 180);
    EXPECT_EQ(cdrom_savestate_boost_active(), 1);
    Response seek = next();
    EXPECT_EQ(seek.code, 2);
    // The bound is INT3's latency, the capped seek delay of 4096 and INT2's latency: 14,096 cycles
    // at most.
    EXPECT_LT(seek.raised_at - sent, 5000u + 4096u + 5000u + 1);
    for (int i = 0; i < 180; ++i) cdrom_savestate_boost_tick();
    EXPECT_EQ(cdrom_savestate_boost_frames(), 0);
    EXPECT_EQ(cdrom_savestate_boost_active(), 0);
}

}  // namespace
}  // namespace cdrom_read_test

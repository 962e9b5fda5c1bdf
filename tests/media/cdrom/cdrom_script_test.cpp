// A guest driver's session against a disc made by the disc builder: every
// command through the ports, with the interrupt timeline the drive keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "media/cd_sector.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"
#include "media/disc_image.h"
#include "media/iso9660.h"

using namespace cdrom_test;

namespace {

using Bytes = std::vector<u8>;

struct Timed {
    Response r;
    u64 sent = 0;
    u64 after() const { return r.raised_at - sent; }
};

Timed timed(u8 c, Bytes params = {}) {
    Timed t;
    t.sent = cycle();
    t.r = command(c, std::move(params));
    return t;
}

Bytes bcd_msf(u32 lba) {
    Bytes m(3);
    cd_msf_bcd(lba + kCdLbaToAbsolute, m.data());
    return m;
}

class CdromScript : public ::testing::Test {
protected:
    void SetUp() override {
        reset_world();
        cdrom_init(fixture("drive.cue").c_str());
        ASSERT_EQ(cdrom_has_disc(), 1);
        DiscImage image;
        disc_image_init(image);
        ASSERT_TRUE(disc_image_open(image, fixture("drive.cue")));
        IsoDirEntry entry;
        ASSERT_TRUE(disc_image_find_file(image, "SYSTEM.CNF", &entry));
        cnf_lba = entry.lba;
        cnf.resize(2048);
        ASSERT_TRUE(disc_image_read_sector(image, cnf_lba, cnf.data()));
        u8 raw[kCdRawSectorBytes];
        ASSERT_TRUE(disc_image_read_raw(image, cnf_lba, raw));
        subheader.assign(raw + 16, raw + 20);
        track2 = disc_image_track_start(image, 2);
        leadout = disc_image_leadout(image);
        disc_image_release(image);
    }
    void TearDown() override { cdrom_reset_all(); }

    u32 cnf_lba = 0, track2 = 0, leadout = 0;
    Bytes cnf;
    Bytes subheader;
};

TEST_F(CdromScript, GuestSessionWithInterruptTimeline) {
    // GetStat: the motor bit, INT3 5000 cycles after the command.
    Timed t = timed(0x01);
    EXPECT_EQ(t.r.code, 3);
    EXPECT_EQ(t.r.bytes, Bytes{0x02});
    EXPECT_EQ(t.after(), 5000u);

    // Setloc to SYSTEM.CNF, then SeekL: far from 00:00:00, so 1,806,336 cycles.
    t = timed(0x02, bcd_msf(cnf_lba));
    EXPECT_EQ(t.r.code, 3);
    t = timed(0x15);
    EXPECT_EQ(t.r.code, 3);
    EXPECT_EQ(t.r.bytes, Bytes{0x42});
    Response second = next();
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(second.bytes, Bytes{0x22});
    EXPECT_EQ(second.raised_at - t.sent, 1806336u + 5000u);

    // Double speed, then ReadN: the first sector 451,584 cycles later.
    t = timed(0x0E, {0x80});
    EXPECT_EQ(t.r.code, 3);
    t = timed(0x06);
    EXPECT_EQ(t.r.code, 3);
    EXPECT_EQ(t.r.bytes[0] & 0x20, 0x20);
    ASSERT_TRUE(wait_irq(2'000'000));
    EXPECT_EQ(cycle() - t.sent, 451584u + 5000u);
    EXPECT_EQ(cdrom_dma_word_count(), 512u);

    // The data: nothing before the request bit, then four bytes through the
    // data port and the rest by DMA words.
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x40, 0);
    write_reg(kFlagPort, 0x80, 0);
    EXPECT_EQ(read_reg(kStatusPort, 0) & 0x40, 0x40);
    Bytes got;
    for (int i = 0; i < 4; ++i) got.push_back(static_cast<u8>(cdrom_read_register(kDataPort)));
    while (cdrom_dma_ready()) {
        const u32 w = cdrom_dma_read_word();
        for (int i = 0; i < 4; ++i) got.push_back(static_cast<u8>(w >> (8 * i)));
    }
    EXPECT_EQ(got, cnf);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "BOOT");
    Response int1 = take();
    EXPECT_EQ(int1.code, 1);
    EXPECT_EQ(int1.bytes, Bytes{0x22});

    // GetlocL reports the sector's header.
    t = timed(0x10);
    Bytes loc = bcd_msf(cnf_lba);
    loc.push_back(0x02);
    loc.insert(loc.end(), subheader.begin(), subheader.end());
    EXPECT_EQ(t.r.bytes, loc);

    // Pause at the next position in double speed: the reading bit goes at once.
    const u32 at = cnf_lba + 1;
    t = timed(0x09);
    EXPECT_EQ(t.r.code, 3);
    EXPECT_EQ(t.r.bytes, Bytes{0x02});
    second = next();
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(second.bytes, Bytes{0x02});
    EXPECT_EQ(second.raised_at - t.sent, u64{at} * 42596 / 4500 + 1124584 + 5000);

    // GetID: INT3, then 33,868 cycles later the licence answer.
    t = timed(0x1A);
    EXPECT_EQ(t.r.code, 3);
    second = next();
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(second.bytes, (Bytes{0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}));
    EXPECT_EQ(second.raised_at - t.sent, 33868u + 5000u);

    // ReadTOC: INT2 after 30,000,000 cycles.
    t = timed(0x1E);
    EXPECT_EQ(t.r.code, 3);
    second = next();
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(second.raised_at - t.sent, 30'000'000u + 5000u);

    // GetTN and GetTD.
    EXPECT_EQ(timed(0x13).r.bytes, (Bytes{0x02, 0x01, 0x03}));
    u8 msf[3];
    cd_msf_bcd(leadout + 150, msf);
    EXPECT_EQ(timed(0x14, {0x00}).r.bytes, (Bytes{0x02, msf[0], msf[1]}));
    EXPECT_EQ(timed(0x14, {0xAA}).r.bytes, (Bytes{0x02, msf[0], msf[1]}));
    cd_msf_bcd(track2 + 150, msf);
    EXPECT_EQ(timed(0x14, {0x02}).r.bytes, (Bytes{0x02, msf[0], msf[1]}));

    // Getparam after Setmode, Test 0x20, then Init: INT2 after 0x20000.
    EXPECT_EQ(timed(0x0F).r.bytes, (Bytes{0x02, 0x80, 0x00, 0x00, 0x00}));
    EXPECT_EQ(timed(0x19, {0x20}).r.bytes, (Bytes{0x94, 0x09, 0x19, 0xC0}));
    t = timed(0x0A);
    EXPECT_EQ(t.r.code, 3);
    second = next();
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(second.raised_at - t.sent, 0x20000u + 5000u);
}

TEST_F(CdromScript, ReadNStreamsConsecutiveSectorsAtTheSectorPeriod) {
    command(0x02, bcd_msf(0));
    const u64 start = cycle();
    command(0x06);
    u64 last = 0;
    for (u32 k = 0; k < 4; ++k) {
        ASSERT_TRUE(wait_irq(2'000'000));
        const u64 at = cycle();
        if (k == 0) EXPECT_EQ(at - start, 903168u + 5000u);
        else EXPECT_EQ(at - last, 451584u);
        last = at;
        write_reg(kFlagPort, 0x80, 0);
        EXPECT_EQ(cdrom_data_lba(), 0);
        CdromStateInfo info;
        cdrom_get_state(&info);
        EXPECT_EQ(info.last_lba, static_cast<s32>(k));
        EXPECT_EQ(take().code, 1);
    }
    // A second ReadN without a new Setloc keeps reading where it is.
    EXPECT_EQ(command(0x06).code, 3);
    ASSERT_TRUE(wait_irq(2'000'000));
    CdromStateInfo info;
    cdrom_get_state(&info);
    EXPECT_EQ(info.last_lba, 4);
}

}  // namespace

/*
 * Checks the sector builders against fixed bytes, then reads generated discs back through the
 * image reader. The first three tests work in memory and compare fields at their raw sector
 * offsets; the last two need the fixtures and release each image they open.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "disc_test_support.h"
#include "media/cd_sector.h"
#include "media/disc_image.h"
#include "media/disc_probe.h"

namespace {

// The digits 1 to 9 are the customary input for a CRC check value.
TEST(CdSector, EdcCheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(cd_edc(reinterpret_cast<const u8*>(text), 9), 0x6EC2EDC4u);
}

TEST(CdSector, Mode1ZeroSectorVectors) {
    u8 zero[2048] = {};
    u8 s[2352];
    cd_build_mode1(s, 0, zero);
    // LBA 0 is absolute frame 150, hence 00:02:00, followed by the mode byte.
    const u8 header[4] = {0x00, 0x02, 0x00, 0x01};
    EXPECT_EQ(0, std::memcmp(s + 12, header, 4));
    const u8 edc[4] = {0xc5, 0x13, 0x68, 0x2b};
    // The EDC follows the 16-byte header and 2048 data bytes, at 2064. An all-zero payload still
    // gives a nonzero EDC because the header is covered too.
    EXPECT_EQ(0, std::memcmp(s + 2064, edc, 4));
    const u8 p0[8] = {0x00, 0xf7, 0x00, 0xf5, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(s + 2076, p0, 8));
    const u8 p86[4] = {0x00, 0xf5, 0x00, 0xf4};
    EXPECT_EQ(0, std::memcmp(s + 2076 + 86, p86, 4));
    const u8 q0[8] = {0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(s + 2248, q0, 8));
    // These are the last four bytes of the sector: 2248 + 100 + 4 = 2352.
    const u8 q100[4] = {0x00, 0xc1, 0x00, 0x12};
    EXPECT_EQ(0, std::memcmp(s + 2248 + 100, q100, 4));
}

TEST(CdSector, Mode2Form1ZeroSectorEdc) {
    u8 zero[2048] = {};
    u8 s[2352];
    cd_build_mode2_form1(s, 0, zero, 0x08);
    // The four subheader bytes are stored twice, which puts user data at 24 and the EDC at 2072.
    const u8 sub[8] = {0, 0, 8, 0, 0, 0, 8, 0};
    EXPECT_EQ(0, std::memcmp(s + 16, sub, 8));
    const u8 edc[4] = {0x0b, 0x88, 0x81, 0x94};
    EXPECT_EQ(0, std::memcmp(s + 2072, edc, 4));
    u8 msf[3];
    // 12 minutes of 4500 frames, 34 seconds of 75 and 56 frames; each field becomes BCD, so 12
    // reads 0x12.
    cd_msf_bcd(4500 * 12 + 75 * 34 + 56, msf);
    EXPECT_EQ(msf[0], 0x12);
    EXPECT_EQ(msf[1], 0x34);
    EXPECT_EQ(msf[2], 0x56);
}

// The disc builder's Mode 1 disc: user data after the 16-byte header and the
// American licence text in sector 4.
TEST(DiscBuilder, Mode1DiscReadsLikeTheMode2One) {
    DiscImage image;
    ASSERT_TRUE(disc_image_open(image, disc_test::fixture("mode1.cue")));
    EXPECT_EQ(disc_image_volume_id(image), "HARROWMERE");
    u8 raw[2352], user[2048];
    ASSERT_TRUE(disc_image_read_raw(image, 4, raw));
    // Byte 15 of a raw sector is its mode.
    EXPECT_EQ(raw[15], 1);
    ASSERT_TRUE(disc_image_read_sector(image, 4, user));
    EXPECT_EQ(0, std::memcmp(user, "          Licensed  by          Sony Computer Entertainment Amer  ica ", 70));
    disc_image_release(image);
    DiscProbeResult r = disc_probe(disc_test::fixture("mode1.cue"), "", 0, 0, 0, nullptr);
    EXPECT_EQ(r.serial, "SLES-09476");
}

TEST(DiscBuilder, SplitDiscHasOneFilePerTrack) {
    DiscImage image;
    ASSERT_TRUE(disc_image_open(image, disc_test::fixture("split.cue")));
    EXPECT_EQ(image.files.size(), 4u);
    EXPECT_EQ(disc_image_track_start(image, 3), 410u);
    // Index 0 is where track 4's pregap begins, so 30 sectors lie between the start of track 3 and
    // this point. Positions count across the whole disc, not within each file.
    EXPECT_EQ(disc_image_track_index0(image, 4), 440u);
    EXPECT_EQ(disc_image_leadout(image), 555u);
    disc_image_release(image);
}

}  // namespace

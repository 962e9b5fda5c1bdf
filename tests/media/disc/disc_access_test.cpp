/*
 * Checks the handle interface, from disc_open through the sector, track table and subchannel reads
 * to disc_close, and the Q records that disc_image_read_subq computes. The Q tests need no files,
 * since a hand-made track table is all the generator reads; the others open the game.cue fixture.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "disc_test_support.h"
#include "media/disc_access.h"

namespace {

// Closes the handle when a test ends, also when an ASSERT returns early. d is null after a failed
// open, which disc_close accepts. Keep one Disc per handle, as a copy would close it a second
// time.
struct Disc {
    DiscImage* d = nullptr;
    explicit Disc(const std::filesystem::path& p) : d(disc_open(p.string().c_str())) {}
    ~Disc() { disc_close(d); }
};

// Builds a table image without files: the Q generator reads only the table.
DiscImage table_image(std::vector<DiscTrack> tracks) {
    DiscImage image;
    image.open = 1;
    image.tracks = std::move(tracks);
    return image;
}

u16 crc_of(const u8* q) { return disc_subq_crc(q, 10); }

TEST(DiscSubq, PositionVectors) {
    struct Case {
        const char* what;
        u32 lba;
        u8 expect[9];  // bytes 0-8
    } cases[] = {
        {"first sector", 0, {0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
        {"one minute in", 4500, {0x41, 0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00}},
        {"pregap of track 2 counts on from track 1", 9000, {0x41, 0x01, 0x01, 0x02, 0x00, 0x00, 0x02, 0x02, 0x00}},
        {"audio track 2", 9225, {0x01, 0x02, 0x01, 0x00, 0x02, 0x00, 0x02, 0x05, 0x00}},
        {"past the lead-out: the last track", 20000, {0x01, 0x12, 0x01, 0x00, 0x01, 0x00, 0x04, 0x28, 0x50}},
    };
    // Fields are number, audio flag, start and index 0. Record bytes are BCD: control, track,
    // index, time within the track, time on the disc. LBA 9225 is 150 sectors into track 2, so
    // 00:02:00, and 9225 + 150 = 9375 sectors give 02:05:00 on the disc.
    DiscImage image = table_image({{1, 0, 0, 0}, {2, 1, 9075, 8925}, {12, 1, 19925, 19925}});
    for (const Case& c : cases) {
        u8 q[12];
        int valid = 0;
        ASSERT_TRUE(disc_image_read_subq(image, c.lba, q, &valid)) << c.what;
        EXPECT_EQ(valid, 1);
        EXPECT_EQ(0, std::memcmp(q, c.expect, 9)) << c.what;
        EXPECT_EQ(q[9], 0);
        // The CRC is stored low byte first.
        EXPECT_EQ(q[10] | (q[11] << 8), crc_of(q)) << c.what;
    }
}

TEST(DiscSubq, CrcIsTheComplementedCcittOverTenBytes) {
    // CRC-16/XMODEM of "123456789" is 0x31C3; the record stores its complement.
    const u8 text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // ~ works on int and gives a negative number; the cast keeps the low 16 bits, 0xCE3C.
    EXPECT_EQ(disc_subq_crc(text, 9), static_cast<u16>(~0x31C3));
}

TEST(DiscAccess, NullHandlesAndShortBuffers) {
    u8 buf[2352];
    int valid = 0;
    EXPECT_EQ(disc_track_count(nullptr), 1u);
    EXPECT_EQ(disc_toc_track_count(nullptr), 1u);
    EXPECT_EQ(disc_leadout(nullptr), 0u);
    EXPECT_EQ(disc_read_sector(nullptr, 0, buf, sizeof buf), 0);
    EXPECT_EQ(disc_read_subq(nullptr, 0, buf, 12, &valid), 0);
    EXPECT_EQ(disc_open("/nonexistent/disc.bin"), nullptr);
    disc_close(nullptr);

    Disc disc(disc_test::fixture("game.cue"));
    ASSERT_NE(disc.d, nullptr);
    // One byte less than a read needs is refused, here and in the two calls below.
    EXPECT_EQ(disc_read_sector(disc.d, 16, buf, 2047), 0);
    EXPECT_EQ(disc_read_raw(disc.d, 16, buf, 2351), 0);
    EXPECT_EQ(disc_read_subq(disc.d, 16, buf, 11, &valid), 0);
    EXPECT_EQ(disc_read_sector(disc.d, 16, buf, 2048), 1);
    EXPECT_EQ(0, std::memcmp(buf + 1, "CD001", 5));
    EXPECT_EQ(disc_read_raw(disc.d, 16, buf, 2352), 1);
    // The volume descriptor has CD001 at byte 1; a raw Mode 2 sector puts 24 bytes of sync, header
    // and subheader before it.
    EXPECT_EQ(0, std::memcmp(buf + 25, "CD001", 5));
    // 555 is the lead-out, the first address past the end.
    EXPECT_EQ(disc_read_raw(disc.d, 555, buf, 2352), 0);
}

TEST(DiscAccess, TrackTableWithoutAModLayout) {
    Disc disc(disc_test::fixture("game.cue"));
    ASSERT_NE(disc.d, nullptr);
    EXPECT_EQ(disc_track_count(disc.d), 4u);
    EXPECT_EQ(disc_toc_track_count(disc.d), 4u);
    EXPECT_EQ(disc_leadout(disc.d), 555u);
    EXPECT_EQ(disc_toc_leadout(disc.d), 555u);
    EXPECT_EQ(disc_track_start(disc.d, 3), 410u);
    EXPECT_EQ(disc_toc_track_index0(disc.d, 3), 260u);
    EXPECT_EQ(disc_toc_track_is_audio(disc.d, 1), 0);
    EXPECT_EQ(disc_toc_track_is_audio(disc.d, 2), 1);
    u8 a[2352], b[2352];
    ASSERT_EQ(disc_toc_read_raw(disc.d, 230, a, sizeof a), 1);
    ASSERT_EQ(disc_read_raw(disc.d, 230, b, sizeof b), 1);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
    int valid = 0;
    ASSERT_EQ(disc_read_subq(disc.d, 300, a, 12, &valid), 1);
    EXPECT_EQ(a[0], 0x01);  // the pregap of track 3 still reports audio track 2
    EXPECT_EQ(a[1], 0x02);
}

}  // namespace

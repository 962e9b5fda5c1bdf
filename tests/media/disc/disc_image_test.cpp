#include <gtest/gtest.h>

#include <cstring>

#include "disc_test_support.h"
#include "media/cd_sector.h"
#include "media/disc_image.h"

namespace fs = std::filesystem;
using disc_test::ScratchDir;

static bool operator==(const DiscExtent& a, const DiscExtent& b) {
    return a.lba == b.lba && a.count == b.count && a.file == b.file && a.file_sector == b.file_sector;
}

namespace {

struct Image {
    DiscImage image;
    ~Image() { disc_image_release(image); }
};

std::vector<DiscExtent> extents_of(const DiscImage& img) { return img.extents; }

TEST(DiscImage, SingleRawBinIsOneDataTrack) {
    ScratchDir dir;
    const fs::path bin = dir.write("game.bin", disc_test::raw_sectors(20));
    Image im;
    ASSERT_TRUE(disc_image_open(im.image, bin));
    EXPECT_EQ(disc_image_track_count(im.image), 1u);
    EXPECT_EQ(disc_image_track_start(im.image, 1), 0u);
    EXPECT_EQ(disc_image_track_index0(im.image, 1), 0u);
    EXPECT_FALSE(disc_image_track_is_audio(im.image, 1));
    EXPECT_EQ(disc_image_leadout(im.image), 20u);
    u8 user[2048], raw[2352];
    ASSERT_TRUE(disc_image_read_sector(im.image, 7, user));
    EXPECT_EQ(user[0], 7);
    EXPECT_EQ(user[2047], 7);
    ASSERT_TRUE(disc_image_read_raw(im.image, 7, raw));
    EXPECT_EQ(0, std::memcmp(raw, kCdSyncPattern, 12));
    EXPECT_FALSE(disc_image_read_sector(im.image, 20, user));
    EXPECT_FALSE(disc_image_read_sector(im.image, 0, nullptr));
    EXPECT_TRUE(disc_image_volume_id(im.image).empty());  // no volume descriptor at 16
    disc_image_close(im.image);
    EXPECT_FALSE(disc_image_read_sector(im.image, 0, user));
    EXPECT_EQ(disc_image_leadout(im.image), 0u);
}

TEST(DiscImage, CookedIsoReadsUserDataButNoRawSectors) {
    ScratchDir dir;
    const fs::path iso = dir.write("game.iso", disc_test::cooked_sectors(10));
    Image im;
    ASSERT_TRUE(disc_image_open(im.image, iso));
    u8 user[2048], raw[2352];
    ASSERT_TRUE(disc_image_read_sector(im.image, 3, user));
    EXPECT_EQ(user[100], 3);
    EXPECT_FALSE(disc_image_read_raw(im.image, 3, raw));
    EXPECT_EQ(disc_image_leadout(im.image), 10u);
}

TEST(DiscImage, RawDetection) {
    ScratchDir dir;
    u8 raw = 9;
    EXPECT_FALSE(disc_file_is_raw(dir.write("empty.bin", std::vector<u8>{}), &raw));
    // Shorter than the sync pattern: decided by the size alone.
    ScratchDir d2;
    ASSERT_TRUE(disc_file_is_raw(d2.write("t.bin", std::vector<u8>(11, 0)), &raw));
    EXPECT_EQ(raw, 0);
    ASSERT_TRUE(disc_file_is_raw(d2.write("r.bin", disc_test::raw_sectors(1)), &raw));
    EXPECT_EQ(raw, 1);
    ASSERT_TRUE(disc_file_is_raw(d2.write("c.bin", disc_test::cooked_sectors(2)), &raw));
    EXPECT_EQ(raw, 0);
    // A sheet's hint wins over the content.
    d2.write("h.cue", "FILE c.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    ASSERT_TRUE(disc_file_is_raw(d2 / "h.cue", &raw));
    EXPECT_EQ(raw, 1);
    EXPECT_FALSE(disc_file_is_raw(d2 / "h.cue", nullptr));
    EXPECT_FALSE(disc_file_is_raw(d2 / "missing.bin", &raw));
}

TEST(DiscImage, SheetsThatFailToOpen) {
    ScratchDir dir;
    dir.write("a.bin", disc_test::raw_sectors(4));
    const char* sheets[] = {
        "FILE a.bin BINARY\nTRACK 01 MODE2/2336\nINDEX 01 00:00:00\n",
        "FILE a.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\nTRACK 02 MODE2/2352\nINDEX 01 00:01:00\n",
        "REM nothing here\n",
        "FILE a.bin BINARY\nFILE b.wav WAVE\n",
        "FILE missing.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n",
    };
    for (const char* text : sheets) {
        const fs::path cue = dir.write("x.cue", text);
        Image im;
        EXPECT_FALSE(disc_image_open(im.image, cue)) << text;
        EXPECT_FALSE(disc_image_is_open(im.image));
        EXPECT_TRUE(im.image.tracks.empty());
        EXPECT_TRUE(im.image.files.empty());
    }
    dir.write("empty.bin", std::vector<u8>{});
    Image im;
    EXPECT_FALSE(disc_image_open(im.image, dir / "empty.bin"));
    EXPECT_FALSE(disc_image_open(im.image, dir / "nothing.bin"));
}

TEST(DiscImage, IndexZeroSplitsAFileIntoTwoTracks) {
    ScratchDir dir;
    const u32 n = 45300;
    // A sparse file of zero sectors: only the layout matters here.
    fs::resize_file(dir.write("a.bin", std::vector<u8>{}), u64{n} * 2352);
    const fs::path cue = dir.write("a.cue",
                                   "FILE a.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                                   " TRACK 02 AUDIO\n  INDEX 00 10:00:00\n  INDEX 01 10:02:00\n");
    Image im;
    ASSERT_TRUE(disc_image_open(im.image, cue));
    ASSERT_EQ(im.image.tracks.size(), 2u);
    EXPECT_EQ(im.image.tracks[0].start_lba, 0u);
    EXPECT_EQ(im.image.tracks[0].index0_lba, 0u);
    EXPECT_EQ(im.image.tracks[1].index0_lba, 45000u);
    EXPECT_EQ(im.image.tracks[1].start_lba, 45150u);
    EXPECT_TRUE(disc_image_track_is_audio(im.image, 2));
    std::vector<DiscExtent> want = {{0, 45000, 0, 0}, {45000, n - 45000, 0, 45000}};
    EXPECT_EQ(extents_of(im.image), want);
    EXPECT_EQ(disc_image_leadout(im.image), n);
}

TEST(DiscImage, PregapOfASecondFileIsAZeroGap) {
    ScratchDir dir;
    dir.write("a.bin", disc_test::raw_sectors(30));
    std::vector<u8> audio(20 * 2352, 0x5A);
    dir.write("b.bin", audio);
    const fs::path cue = dir.write("a.cue",
                                   "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                                   "FILE b.bin BINARY\nTRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:00:00\n");
    Image im;
    ASSERT_TRUE(disc_image_open(im.image, cue));
    EXPECT_EQ(disc_image_track_index0(im.image, 2), 30u);
    EXPECT_EQ(disc_image_track_start(im.image, 2), 180u);
    std::vector<DiscExtent> want = {{0, 30, 0, 0}, {30, 150, -1, 0}, {180, 20, 1, 0}};
    EXPECT_EQ(extents_of(im.image), want);
    EXPECT_EQ(disc_image_leadout(im.image), 200u);
    u8 raw[2352];
    ASSERT_TRUE(disc_image_read_raw(im.image, 100, raw));  // inside the gap
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[2351], 0);
    ASSERT_TRUE(disc_image_read_raw(im.image, 185, raw));
    EXPECT_EQ(raw[0], 0x5A);
    EXPECT_EQ(im.image.path, (dir / "a.bin").string());
}

TEST(DiscImage, PostgapFollowsTheTracksOwnSectors) {
    ScratchDir dir;
    dir.write("a.bin", disc_test::raw_sectors(50));
    const fs::path cue = dir.write("a.cue",
                                   "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\nPOSTGAP 00:00:10\n"
                                   "TRACK 02 AUDIO\nINDEX 01 00:00:40\n");
    Image im;
    ASSERT_TRUE(disc_image_open(im.image, cue));
    std::vector<DiscExtent> want = {{0, 40, 0, 0}, {40, 10, -1, 0}, {50, 10, 0, 40}};
    EXPECT_EQ(extents_of(im.image), want);
    EXPECT_EQ(disc_image_track_start(im.image, 2), 50u);
}

TEST(DiscImage, VolumeIdentifierDropsSpacesAndFindsTheRoot) {
    const fs::path cue = disc_test::fixture("game.cue");
    Image im;
    ASSERT_TRUE(disc_image_open(im.image, cue));
    EXPECT_EQ(disc_image_volume_id(im.image), "HARROWMERE");
    u32 lba = 0, size = 0;
    disc_image_root_dir(im.image, &lba, &size);
    EXPECT_EQ(lba, 22u);
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(disc_image_track_count(im.image), 4u);
}

// ---- CHD ----------------------------------------------------------------

const char* const kChdFixtures[] = {"game_none.chd", "game_cdzl.chd", "game_cdlz.chd", "game_cdfl.chd",
                                    "game_zlib.chd", "game_lzma.chd", "game_huff.chd", "game_flac.chd",
                                    "game_default.chd", "game_hunk1.chd"};

TEST(DiscImageChd, EveryCodecReadsTheSameSectorsAsTheBin) {
    Image bin;
    ASSERT_TRUE(disc_image_open(bin.image, disc_test::fixture("game.cue")));
    const u32 leadout = disc_image_leadout(bin.image);
    for (const char* name : kChdFixtures) {
        const fs::path path = disc_test::fixture(name);
        if (path.empty()) GTEST_SKIP() << "chdman fixtures were not built";
        Image chd;
        ASSERT_TRUE(disc_image_open(chd.image, path)) << name;
        ASSERT_EQ(disc_image_leadout(chd.image), leadout) << name;
        ASSERT_EQ(chd.image.tracks.size(), bin.image.tracks.size()) << name;
        for (size_t i = 0; i < bin.image.tracks.size(); ++i) {
            EXPECT_EQ(chd.image.tracks[i].start_lba, bin.image.tracks[i].start_lba) << name << " track " << i + 1;
            EXPECT_EQ(chd.image.tracks[i].index0_lba, bin.image.tracks[i].index0_lba) << name << " track " << i + 1;
            EXPECT_EQ(chd.image.tracks[i].is_audio, bin.image.tracks[i].is_audio) << name;
        }
        EXPECT_EQ(disc_image_volume_id(chd.image), "HARROWMERE");
        u8 a[2352], b[2352];
        for (u32 lba = 0; lba < leadout; ++lba) {
            ASSERT_TRUE(disc_image_read_raw(bin.image, lba, a)) << lba;
            ASSERT_TRUE(disc_image_read_raw(chd.image, lba, b)) << name << " LBA " << lba;
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << name << " LBA " << lba;
        }
        ASSERT_TRUE(disc_image_read_sector(bin.image, 16, a));
        ASSERT_TRUE(disc_image_read_sector(chd.image, 16, b));
        EXPECT_EQ(0, std::memcmp(a, b, 2048)) << name;
        EXPECT_FALSE(disc_image_read_raw(chd.image, leadout, b)) << name;
    }
}

TEST(DiscImageChd, PregapsStoredAndUnstored) {
    const fs::path path = disc_test::fixture("game_cdzl.chd");
    if (path.empty()) GTEST_SKIP() << "chdman fixtures were not built";
    Image chd;
    ASSERT_TRUE(disc_image_open(chd.image, path));
    const ChdDisc& c = *chd.image.chd;
    // Track 3's PREGAP is a zero range before its data; track 4's INDEX 00
    // pregap is stored inside its range.
    ASSERT_EQ(c.ranges.size(), 5u);
    EXPECT_EQ(c.ranges[2].has_data, 0);
    EXPECT_EQ(c.ranges[2].lba, 260u);
    EXPECT_EQ(c.ranges[2].count, 150u);
    EXPECT_EQ(c.ranges[3].lba, 410u);
    EXPECT_EQ(c.ranges[3].chd_frame, 260u);  // 200 + 60 frames, each padded to 4
    EXPECT_EQ(c.ranges[4].lba, 440u);
    EXPECT_EQ(c.ranges[4].chd_frame, 292u);  // advanced only by the padded 30 frames
    EXPECT_EQ(disc_image_track_index0(chd.image, 4), 440u);
    EXPECT_EQ(disc_image_track_start(chd.image, 4), 515u);
}

TEST(DiscImageChd, AudioFramesComeBackByteSwapped) {
    const fs::path path = disc_test::fixture("game_none.chd");
    if (path.empty()) GTEST_SKIP() << "chdman fixtures were not built";
    Image chd;
    ASSERT_TRUE(disc_image_open(chd.image, path));
    ChdDisc& c = *chd.image.chd;
    // LBA 205 is CHD frame 205 of track 2; frame (205 % 8) of hunk 25.
    u8 raw[2352];
    u32 type = 0;
    ASSERT_TRUE(disc_chd_read_frame(c, 205, raw, &type));
    EXPECT_EQ(type, kChdAudio);
    ASSERT_EQ(c.cached_hunk, 205 / static_cast<s32>(c.frames_per_hunk));
    const u8* stored = c.hunk.data() + (205 % c.frames_per_hunk) * 2448;
    for (int i = 0; i < 2352; i += 2) {
        ASSERT_EQ(raw[i], stored[i + 1]);
        ASSERT_EQ(raw[i + 1], stored[i]);
    }
}

TEST(DiscImageChd, CookedTrackUserData) {
    const fs::path path = disc_test::fixture("game_iso.chd");
    if (path.empty()) GTEST_SKIP() << "chdman fixtures were not built";
    Image chd, iso;
    ASSERT_TRUE(disc_image_open(chd.image, path));
    ASSERT_TRUE(disc_image_open(iso.image, disc_test::fixture("game.iso")));
    EXPECT_EQ(disc_image_volume_id(chd.image), "HARROWMERE");
    u8 a[2048], b[2048], raw[2352], rebuilt[2352];
    for (u32 lba = 0; lba < disc_image_leadout(iso.image); ++lba) {
        ASSERT_TRUE(disc_image_read_sector(iso.image, lba, a));
        ASSERT_TRUE(disc_image_read_sector(chd.image, lba, b)) << lba;
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << lba;
        // Raw reads rebuild the whole Mode 1 sector around the stored bytes.
        ASSERT_TRUE(disc_image_read_raw(chd.image, lba, raw)) << lba;
        cd_build_mode1(rebuilt, lba, a);
        ASSERT_EQ(0, std::memcmp(raw, rebuilt, sizeof raw)) << lba;
    }
}

TEST(DiscImageChd, BrokenFilesFailToOpen) {
    ScratchDir dir;
    const fs::path path = disc_test::fixture("game_cdlz.chd");
    if (path.empty()) GTEST_SKIP() << "chdman fixtures were not built";
    std::vector<u8> bytes = disc_test::read_file(path);
    Image im;
    // Truncated header, wrong version, non-zero parent, truncated file.
    std::vector<u8> short_header(bytes.begin(), bytes.begin() + 100);
    EXPECT_FALSE(disc_image_open(im.image, dir.write("a.chd", short_header)));
    std::vector<u8> v4 = bytes;
    v4[15] = 4;
    EXPECT_FALSE(disc_image_open(im.image, dir.write("b.chd", v4)));
    std::vector<u8> child = bytes;
    child[110] = 1;
    EXPECT_FALSE(disc_image_open(im.image, dir.write("c.chd", child)));
    std::vector<u8> cut(bytes.begin(), bytes.begin() + bytes.size() / 2);
    EXPECT_FALSE(disc_image_open(im.image, dir.write("d.chd", cut)));  // the map sits at the end
    EXPECT_FALSE(disc_image_is_open(im.image));
}

}  // namespace

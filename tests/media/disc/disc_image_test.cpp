/*
 * Opens small generated images, shared fixtures and damaged copies through disc_image_open, then
 * checks the track table, the extents and the sectors that come back. For BIN and CUE input the
 * extents map a disc address (LBA) to a file and a sector in it, or to a gap without a file; for
 * CHD, ranges do that job with frame numbers. A refused open gives a reason and leaves the image
 * closed, while a file cut short can still open with a warning.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "disc_test_support.h"
#include "media/cd_sector.h"
#include "media/disc_image.h"

namespace fs = std::filesystem;
using disc_test::ScratchDir;

// Stands outside the unnamed namespace so that argument-dependent lookup finds it when the == of
// std::vector compares its elements; lookup from inside std would miss one declared in there.
static bool operator==(const DiscExtent& a, const DiscExtent& b) {
    return a.lba == b.lba && a.count == b.count && a.file == b.file && a.file_sector == b.file_sector;
}

namespace {

// Releases the image on any way out of a test, including an ASSERT that returns early. Some tests
// close or release the image themselves first, so disc_image_release has to accept an image that
// is already released.
struct Image {
    DiscImage image;
    ~Image() { disc_image_release(image); }
};

// The expected lists below are written in the order lba, count, file, file_sector. file is an
// index into the image's files, and -1 marks a gap that no file backs, for which file_sector is 0.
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
    // The generated sectors carry their own number as user data, so a read from a wrong place
    // shows up as a wrong value at the first or last byte.
    EXPECT_EQ(user[0], 7);
    EXPECT_EQ(user[2047], 7);
    ASSERT_TRUE(disc_image_read_raw(im.image, 7, raw));
    EXPECT_EQ(0, std::memcmp(raw, kCdSyncPattern, 12));
    // The lead-out is the first address past the end: with 20 sectors, 19 is the last one that
    // reads.
    EXPECT_FALSE(disc_image_read_sector(im.image, 20, user));
    EXPECT_FALSE(disc_image_read_sector(im.image, 0, nullptr));
    EXPECT_TRUE(disc_image_volume_id(im.image).empty());  // no volume descriptor at 16
    disc_image_close(im.image);
    // A closed image answers as an empty one: reads are refused and the lead-out falls back to 0.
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
    // A 2048-byte sector holds user data alone, and a plain ISO refuses the raw read instead of
    // building the missing parts. A CHD made from such a disc does build them, see
    // CookedTrackUserData.
    EXPECT_FALSE(disc_image_read_raw(im.image, 3, raw));
    EXPECT_EQ(disc_image_leadout(im.image), 10u);
}

TEST(DiscImage, RawDetection) {
    ScratchDir dir;
    // 9 is neither answer, so the first check of raw finds 0 only if the call wrote it.
    u8 raw = 9;
    // The return value says whether there is an answer, and the answer itself goes to raw. An
    // empty file has none, while eleven zero bytes are enough to be called cooked.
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
    // c.bin alone was just judged cooked; through a sheet that declares 2352-byte sectors the same
    // file counts as raw.
    ASSERT_TRUE(disc_file_is_raw(d2 / "h.cue", &raw));
    EXPECT_EQ(raw, 1);
    EXPECT_FALSE(disc_file_is_raw(d2 / "h.cue", nullptr));
    EXPECT_FALSE(disc_file_is_raw(d2 / "missing.bin", &raw));
}

// Every refusal leaves the image closed and says why in one line that names
// the file (and, for a sheet, the line at fault).
TEST(DiscImage, RefusalsNameTheFileAndTheReason) {
    ScratchDir dir;
    // Four sectors of 2352 bytes, 9408 in all. The past-the-end cases start a track at sector 10
    // and at exactly 4, so a start equal to the sector count is already refused.
    dir.write("a.bin", disc_test::raw_sectors(4));
    dir.write("empty.bin", std::vector<u8>{});
    dir.write("tiny.bin", std::vector<u8>(100, 0x41));
    fs::create_directories(dir / "sub");
    const std::string d = dir.path().string() + "/";
    const struct {
        const char* name;
        const char* sheet;  // written as x.cue and opened; null: `path` is opened
        std::string path;
        // Compared as a whole, so a change of wording in the reader has to be made here too. The
        // text also fixes which fault is reported first: b.wav is missing as well as of type WAVE,
        // and the type is what the reason names.
        std::string reason;
    } cases[] = {
        {"missing file", nullptr, d + "nothing.bin", d + "nothing.bin does not exist"},
        {"folder", nullptr, d + "sub", d + "sub is a folder, not a disc image"},
        {"empty file", nullptr, d + "empty.bin", d + "empty.bin is empty (0 bytes)"},
        {"no whole sector", nullptr, d + "tiny.bin", d + "tiny.bin holds no whole sector (100 bytes)"},
        {"2336-byte sectors", "FILE a.bin BINARY\nTRACK 01 MODE2/2336\nINDEX 01 00:00:00\n", "",
         "x.cue line 2: track 1 has 2336-byte sectors, which cannot be read"},
        {"conflicting sector sizes",
         "FILE a.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\nTRACK 02 MODE2/2352\nINDEX 01 00:01:00\n", "",
         "x.cue lines 2 and 4: the tracks of FILE \"a.bin\" declare different sector sizes (2048 and 2352)"},
        {"no FILE", "REM nothing here\n", "", "x.cue names no FILE"},
        {"not a sheet", "REM a note\nhello there\nFILE\n", "",
         "x.cue names no FILE; line 2 is not a cue sheet line: \"hello there\""},
        // Bytes from a file that is no sheet reach the terminal escaped and cut.
        {"control bytes in a line", "\x7f\x01\x1b[2Jgarbage\xff\n", "",
         "x.cue names no FILE; line 1 is not a cue sheet line: \"\\x7f\\x01\\x1b[2Jgarbage\\xff\""},
        {"a long line", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\n", "",
         "x.cue names no FILE; line 1 is not a cue sheet line: \"" + std::string(60, 'z') + "\"..."},
        {"WAVE file", "FILE a.bin BINARY\nFILE b.wav WAVE\n", "",
         "x.cue line 2: FILE \"b.wav\" is of type WAVE; only BINARY files can be read"},
        {"FILE without a type", "FILE a.bin\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", "",
         "x.cue line 1: FILE \"a.bin\" has no type word; only BINARY files can be read"},
        {"missing BIN", "FILE missing.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", "",
         "x.cue line 1: FILE \"missing.bin\" does not exist (looked for " + d + "missing.bin)"},
        {"BIN is a folder", "FILE sub BINARY\n", "", "x.cue line 1: FILE \"sub\" is a folder, not a disc image"},
        {"empty BIN", "REM\nFILE empty.bin BINARY\n", "", "x.cue line 2: FILE \"empty.bin\" is empty (0 bytes)"},
        {"data track past the end", "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:10\n", "",
         "x.cue line 2: data track 1 starts at sector 10 of \"a.bin\", past its end (4 sectors, 9408 bytes)"},
        {"second data track past the end",
         "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\nTRACK 02 MODE2/2352\nINDEX 01 00:00:04\n", "",
         "x.cue line 4: data track 2 starts at sector 4 of \"a.bin\", past its end (4 sectors, 9408 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // x.cue is written anew for each sheet, beside the BIN files prepared above, so their
        // relative names resolve.
        const fs::path path = c.sheet ? dir.write("x.cue", c.sheet) : fs::path(c.path);
        Image im;
        std::string reason;
        EXPECT_FALSE(disc_image_open(im.image, path, &reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_FALSE(disc_image_is_open(im.image));
        // Some faults depend on the tracks and the file size, such as a data track past the end;
        // nothing collected up to that point may stay behind in the image.
        EXPECT_TRUE(im.image.tracks.empty());
        EXPECT_TRUE(im.image.files.empty());
    }
}

// A BIN shorter than its sheet's track layout, or an image shorter than its
// ISO 9660 volume, still mounts with one warning naming the file, its size and
// the sectors expected. The tracks keep the places the sheet gives them, and
// every sector past the end reads as an error: never as zeros or as bytes of
// another sector. Opening never writes the files.
TEST(DiscImage, FilesCutShortWarnAndReadAsErrors) {
    const std::vector<u8> bin = disc_test::read_file(disc_test::fixture("game.bin"));
    const std::vector<u8> iso = disc_test::read_file(disc_test::fixture("game.iso"));
    ASSERT_GT(bin.size(), 400u * 2352);
    // The fixture's sheet: data track 1 at 0, audio track 2 at sector 200,
    // track 3 behind a 150-sector pregap at 260, track 4 at 365.
    const struct {
        const char* name;
        const char* file;
        size_t bytes;
        // The sheet says where the last track starts but not where it ends. Track 4 starts at file
        // sector 365, so the file must hold at least 366 sectors, and one cut to 400 brings no
        // warning although its end is gone.
        std::string warning;  // empty: none
        // Track 3's 150-sector pregap is not stored in the BIN, so behind it the LBA is the file
        // sector plus 150: a file of 300 sectors first fails at LBA 450. A cut at 150 lies ahead
        // of the gap and needs no shift.
        u32 first_missing;    // LBA of the first sector past the end
    } cases[] = {
        {"data track cut", "game.bin", 150 * 2352,
         "game.bin is cut short: 352800 bytes (150 sectors of 2352 bytes) where the sheet game.cue expects at least "
         "366 sectors; sectors past its end cannot be read",
         150},
        {"inside the last track", "game.bin", 400 * 2352, "", 400 + 150},
        {"last track begins past the end", "game.bin", 300 * 2352,
         "game.bin is cut short: 705600 bytes (300 sectors of 2352 bytes) where the sheet game.cue expects at least "
         "366 sectors; sectors past its end cannot be read",
         300 + 150},
        {"cut inside a sector", "game.bin", 400 * 2352 + 1000,
         "game.bin is cut short: 941800 bytes (400 sectors of 2352 bytes) and 1000 bytes of a cut sector, which "
         "cannot be read",
         400 + 150},
        {"ISO shorter than its volume", "game.iso", 100 * 2048,
         "game.iso is cut short: 204800 bytes (100 sectors of 2048 bytes) where its ISO 9660 volume expects at least " +
             std::to_string(iso.size() / 2048) + " sectors; sectors past its end cannot be read",
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const bool sheet = std::string(c.file) == "game.bin";
        const std::vector<u8>& source = sheet ? bin : iso;
        Image whole;
        ASSERT_TRUE(disc_image_open(whole.image, disc_test::fixture(sheet ? "game.cue" : "game.iso")));
        EXPECT_TRUE(whole.image.warnings.empty());
        const std::vector<u8> cut(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(c.bytes));
        const fs::path file = dir.write(c.file, cut);
        // The sheet is copied next to the cut BIN because its FILE name resolves from the sheet's
        // own folder; opened in the fixture folder, it would find the whole BIN.
        const fs::path path = sheet ? dir.write("game.cue", disc_test::read_file(disc_test::fixture("game.cue"))) : file;
        Image im;
        std::string reason;
        ASSERT_TRUE(disc_image_open(im.image, path, &reason)) << reason;
        // Comparing the whole list also shows that no second warning was added.
        if (c.warning.empty()) EXPECT_TRUE(im.image.warnings.empty());
        else EXPECT_EQ(im.image.warnings, std::vector<std::string>{c.warning});
        // Every track where the whole image has it.
        ASSERT_EQ(disc_image_track_count(im.image), disc_image_track_count(whole.image));
        for (u32 t = 1; t <= disc_image_track_count(im.image); ++t) {
            // Holds even for a track that begins behind the cut: with 300 sectors in the file,
            // track 4 still starts at LBA 515.
            EXPECT_EQ(disc_image_track_start(im.image, t), disc_image_track_start(whole.image, t)) << t;
            EXPECT_EQ(disc_image_track_index0(im.image, t), disc_image_track_index0(whole.image, t)) << t;
        }
        u8 user[2048], expected[2048], raw[2352];
        // Checks both sides of the cut: the last sector present equals that of the whole image,
        // and the two after it are refused. In the case cut inside a sector, the 1000 leftover
        // bytes belong to the first refused one, so a partial sector is not handed out.
        ASSERT_TRUE(disc_image_read_sector(im.image, c.first_missing - 1, user));
        ASSERT_TRUE(disc_image_read_sector(whole.image, c.first_missing - 1, expected));
        EXPECT_EQ(0, std::memcmp(user, expected, sizeof user));
        EXPECT_FALSE(disc_image_read_sector(im.image, c.first_missing, user));
        EXPECT_FALSE(disc_image_read_raw(im.image, c.first_missing, raw));
        EXPECT_FALSE(disc_image_read_sector(im.image, c.first_missing + 1, user));
        // Released before the file is compared, so that a write made while closing would be
        // noticed as well.
        disc_image_release(im.image);
        EXPECT_EQ(disc_test::read_file(file), cut);
    }
}

TEST(DiscImage, IndexZeroSplitsAFileIntoTwoTracks) {
    ScratchDir dir;
    // INDEX 00 at 10:00:00 is 10 * 60 * 75 = sector 45000 and INDEX 01 two seconds later is 45150.
    // 45300 sectors leave track 2 with 300, of which the first 150 are its pregap.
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
    // The file is split at INDEX 00, not at INDEX 01, so the stored pregap belongs to the extent
    // of track 2. LBA and file sector stay equal, since nothing is inserted between the two.
    std::vector<DiscExtent> want = {{0, 45000, 0, 0}, {45000, n - 45000, 0, 45000}};
    EXPECT_EQ(extents_of(im.image), want);
    EXPECT_EQ(disc_image_leadout(im.image), n);
}

TEST(DiscImage, PregapOfASecondFileIsAZeroGap) {
    ScratchDir dir;
    dir.write("a.bin", disc_test::raw_sectors(30));
    // 0x5A differs from the zeros of the gap, so the raw reads below can tell file data from
    // filler.
    std::vector<u8> audio(20 * 2352, 0x5A);
    dir.write("b.bin", audio);
    const fs::path cue = dir.write("a.cue",
                                   "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                                   "FILE b.bin BINARY\nTRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:00:00\n");
    Image im;
    ASSERT_TRUE(disc_image_open(im.image, cue));
    EXPECT_EQ(disc_image_track_index0(im.image, 2), 30u);
    EXPECT_EQ(disc_image_track_start(im.image, 2), 180u);
    // a.bin fills LBA 0 to 29. PREGAP 00:02:00 adds 2 * 75 = 150 sectors that no file holds, so
    // index 0 of track 2 is 30, its start is 180, and the 20 sectors of b.bin end at the lead-out
    // 200.
    std::vector<DiscExtent> want = {{0, 30, 0, 0}, {30, 150, -1, 0}, {180, 20, 1, 0}};
    EXPECT_EQ(extents_of(im.image), want);
    EXPECT_EQ(disc_image_leadout(im.image), 200u);
    u8 raw[2352];
    // No file backs this address, yet the read succeeds with zeros: a gap the sheet asks for is
    // part of the disc, unlike sectors lost to a cut file, which must fail.
    ASSERT_TRUE(disc_image_read_raw(im.image, 100, raw));  // inside the gap
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[2351], 0);
    ASSERT_TRUE(disc_image_read_raw(im.image, 185, raw));
    EXPECT_EQ(raw[0], 0x5A);
    // path names the BIN, not the sheet that was opened.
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
    // Track 1 owns file sectors 0 to 39, because track 2 has no INDEX 00 and begins at 40. The 10
    // postgap sectors go in between, so file sector 40 moves to LBA 50; placing them at the end of
    // the file instead would leave track 2 at 40.
    std::vector<DiscExtent> want = {{0, 40, 0, 0}, {40, 10, -1, 0}, {50, 10, 0, 40}};
    EXPECT_EQ(extents_of(im.image), want);
    EXPECT_EQ(disc_image_track_start(im.image, 2), 50u);
}

TEST(DiscImage, VolumeIdentifierDropsSpacesAndFindsTheRoot) {
    const fs::path cue = disc_test::fixture("game.cue");
    Image im;
    ASSERT_TRUE(disc_image_open(im.image, cue));
    // The descriptor stores the name in a fixed-width field padded with spaces, which must not
    // show up in the result.
    EXPECT_EQ(disc_image_volume_id(im.image), "HARROWMERE");
    u32 lba = 0, size = 0;
    disc_image_root_dir(im.image, &lba, &size);
    EXPECT_EQ(lba, 22u);
    // The size is in bytes: the root directory takes one sector.
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(disc_image_track_count(im.image), 4u);
}

// ---- CHD ----------------------------------------------------------------

const char* const kChdFixtures[] = {"game_none.chd", "game_cdzl.chd", "game_cdlz.chd", "game_cdfl.chd",
                                    "game_zlib.chd", "game_lzma.chd", "game_huff.chd", "game_flac.chd",
                                    "game_default.chd", "game_hunk1.chd"};

// The BIN is the reference for all ten CHD files, which hold the same disc. Table and lead-out are
// compared before the sectors, because the loop below uses the BIN's lead-out as its end for both
// images.
TEST(DiscImageChd, EveryCodecReadsTheSameSectorsAsTheBin) {
    Image bin;
    ASSERT_TRUE(disc_image_open(bin.image, disc_test::fixture("game.cue")));
    const u32 leadout = disc_image_leadout(bin.image);
    for (const char* name : kChdFixtures) {
        const fs::path path = disc_test::fixture(name);
        // An empty path means the fixture was not built. The test then fails with the remedy in
        // its message instead of passing without having read a CHD.
        ASSERT_FALSE(path.empty()) << "the CHD fixtures were not built (they need chdman, from mame-tools, "
                                   "which scripts/install-deps.sh installs)";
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
        // Covers the whole disc, so it also crosses the audio tracks, whose bytes are swapped
        // inside a CHD, and track 3's pregap at LBA 260 to 409, which the BIN does not store.
        for (u32 lba = 0; lba < leadout; ++lba) {
            ASSERT_TRUE(disc_image_read_raw(bin.image, lba, a)) << lba;
            ASSERT_TRUE(disc_image_read_raw(chd.image, lba, b)) << name << " LBA " << lba;
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << name << " LBA " << lba;
        }
        ASSERT_TRUE(disc_image_read_sector(bin.image, 16, a));
        ASSERT_TRUE(disc_image_read_sector(chd.image, 16, b));
        // Sector reads deliver 2048 bytes of user data, so the comparison stops there although the
        // buffers have room for a raw sector.
        EXPECT_EQ(0, std::memcmp(a, b, 2048)) << name;
        EXPECT_FALSE(disc_image_read_raw(chd.image, leadout, b)) << name;
    }
}

TEST(DiscImageChd, PregapsStoredAndUnstored) {
    const fs::path path = disc_test::fixture("game_cdzl.chd");
    ASSERT_FALSE(path.empty()) << "the CHD fixtures were not built (they need chdman, from mame-tools, "
                                   "which scripts/install-deps.sh installs)";
    Image chd;
    ASSERT_TRUE(disc_image_open(chd.image, path));
    // Refers into the image, so it must not be used once chd is released.
    const ChdDisc& c = *chd.image.chd;
    // Track 3's PREGAP is a zero range before its data; track 4's INDEX 00
    // pregap is stored inside its range.
    ASSERT_EQ(c.ranges.size(), 5u);
    // Four tracks give five ranges: the gap is an entry of its own between tracks 2 and 3, and
    // from there on a range's position in the list is no longer its track number minus one.
    EXPECT_EQ(c.ranges[2].has_data, 0);
    EXPECT_EQ(c.ranges[2].lba, 260u);
    EXPECT_EQ(c.ranges[2].count, 150u);
    EXPECT_EQ(c.ranges[3].lba, 410u);
    EXPECT_EQ(c.ranges[3].chd_frame, 260u);  // 200 + 60 frames, each padded to 4
    EXPECT_EQ(c.ranges[4].lba, 440u);
    // Track 3 has 30 frames, padded to 32, so the next range starts at frame 260 + 32 = 292, while
    // its LBA moves on by 30 only. The distance between LBA and frame therefore changes from 150
    // to 148, and each range has to carry both numbers.
    EXPECT_EQ(c.ranges[4].chd_frame, 292u);  // advanced only by the padded 30 frames
    EXPECT_EQ(disc_image_track_index0(chd.image, 4), 440u);
    // INDEX 01 lies 75 sectors behind index 0, inside the same range.
    EXPECT_EQ(disc_image_track_start(chd.image, 4), 515u);
}

TEST(DiscImageChd, AudioFramesComeBackByteSwapped) {
    const fs::path path = disc_test::fixture("game_none.chd");
    ASSERT_FALSE(path.empty()) << "the CHD fixtures were not built (they need chdman, from mame-tools, "
                                   "which scripts/install-deps.sh installs)";
    Image chd;
    ASSERT_TRUE(disc_image_open(chd.image, path));
    ChdDisc& c = *chd.image.chd;
    // LBA 205 is CHD frame 205 of track 2; frame (205 % 8) of hunk 25.
    u8 raw[2352];
    u32 type = 0;
    // Has to come before the checks of the cache, because this read is what loads the hunk they
    // look at. Frame 205 lies ahead of the gap at 260, so LBA and frame number still agree.
    ASSERT_TRUE(disc_chd_read_frame(c, 205, raw, &type));
    EXPECT_EQ(type, kChdAudio);
    ASSERT_EQ(c.cached_hunk, 205 / static_cast<s32>(c.frames_per_hunk));
    // A stored frame takes 2448 bytes: 2352 of sector data and 96 of subcode. With 8 frames in a
    // hunk, 205 % 8 = 5 puts it 5 * 2448 = 12240 bytes into the hunk.
    const u8* stored = c.hunk.data() + (205 % c.frames_per_hunk) * 2448;
    // Audio samples have 16 bits, so the swap works on pairs of bytes. The cached hunk must keep
    // the stored order: swapping it in place would turn the samples back on the next read from the
    // cache.
    for (int i = 0; i < 2352; i += 2) {
        ASSERT_EQ(raw[i], stored[i + 1]);
        ASSERT_EQ(raw[i + 1], stored[i]);
    }
}

TEST(DiscImageChd, CookedTrackUserData) {
    const fs::path path = disc_test::fixture("game_iso.chd");
    ASSERT_FALSE(path.empty()) << "the CHD fixtures were not built (they need chdman, from mame-tools, "
                                   "which scripts/install-deps.sh installs)";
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
        // The expected sector is built from the ISO's bytes, not from those the CHD returned, and
        // from the LBA, which a sector header encodes. The comparison thus covers sync, header,
        // user data and check bytes at once.
        cd_build_mode1(rebuilt, lba, a);
        ASSERT_EQ(0, std::memcmp(raw, rebuilt, sizeof raw)) << lba;
    }
}

TEST(DiscImageChd, BrokenFilesFailToOpenAndSayWhy) {
    ScratchDir dir;
    const fs::path path = disc_test::fixture("game_cdlz.chd");
    ASSERT_FALSE(path.empty()) << "the CHD fixtures were not built (they need chdman, from mame-tools, "
                                   "which scripts/install-deps.sh installs)";
    const std::vector<u8> bytes = disc_test::read_file(path);
    // Numbers in a CHD header are big-endian. Each byte is widened to u32 before its shift, since
    // a byte promoted to int and shifted by 24 could run into the sign bit.
    auto be32 = [&](size_t at) { return u32{bytes[at]} << 24 | u32{bytes[at + 1]} << 16 | u32{bytes[at + 2]} << 8 | bytes[at + 3]; };
    // Reading half of the offset is enough for a map that begins below 4 GiB.
    const size_t map_offset = be32(44);  // the low half of the u64 at 40
    const struct {
        const char* name;
        // Each damaged copy starts from the intact bytes, so the faults do not add up. The hunk
        // size case flips the lowest bit of the number at 56, and its expected text applies the
        // same flip to the original value, so it holds for whatever hunk size the fixture has.
        std::vector<u8> bytes;
        // The last two cases keep two kinds of damage apart: a map that is present but fails its
        // CRC, and a header that points to a map behind the new end of the file.
        std::string reason;
    } cases[] = {
        {"not a CHD", [&] { auto b = bytes; b[0] = 'X'; return b; }(),
         "a.chd is not a CHD file (no \"MComprHD\" tag at its start)"},
        {"truncated header", std::vector<u8>(bytes.begin(), bytes.begin() + 100), "a.chd has a damaged or cut CHD header"},
        {"version 4", [&] { auto b = bytes; b[15] = 4; return b; }(), "a.chd is a version 4 CHD; only version 5 can be read"},
        {"needs a parent", [&] { auto b = bytes; b[110] = 1; return b; }(),
         "a.chd is a CHD that needs a parent image, which cannot be used"},
        {"hunk size", [&] { auto b = bytes; b[59] ^= 0x01; return b; }(),
         "a.chd has a hunk size of " + std::to_string(be32(56) ^ 1) + " bytes (unit 2448 bytes), which cannot be used"},
        {"map CRC", [&] { auto b = bytes; b[map_offset + 10] ^= 0xFF; return b; }(),
         "a.chd has a hunk map that fails its CRC check (the file is damaged)"},
        {"cut in half", std::vector<u8>(bytes.begin(), bytes.begin() + bytes.size() / 2),  // the map sits at the end
         "a.chd is cut: its hunk map or metadata lies past its end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image im;
        std::string reason;
        // a.chd is overwritten in each round, which is why the expected texts all begin with that
        // name.
        EXPECT_FALSE(disc_image_open(im.image, dir.write("a.chd", c.bytes), &reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_FALSE(disc_image_is_open(im.image));
    }
}

}  // namespace

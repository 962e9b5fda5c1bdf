/*
 * Tests directory lookup, listing and file reading on ISO9660 volumes. The first group runs on the
 * generated fixture disc, opened anew for each test. The second builds small images byte by byte,
 * because it needs layouts that a normal mastering tool would not produce. Those images are edited
 * in memory and written to disk only on opening, so changes must come first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "disc_test_support.h"
#include "media/iso9660.h"

namespace fs = std::filesystem;
using disc_test::ScratchDir;

namespace {

struct IsoFixture : ::testing::Test {
    DiscImage image;
    void SetUp() override { ASSERT_TRUE(disc_image_open(image, disc_test::fixture("game.cue"))); }
    // Also runs when SetUp fails, so the release may be given an image that did not open.
    void TearDown() override { disc_image_release(image); }
};

TEST_F(IsoFixture, LooksUpRootFilesInAnyCase) {
    IsoDirEntry e;
    ASSERT_TRUE(disc_image_find_file(image, "system.cnf", &e));
    EXPECT_EQ(e.name, "SYSTEM.CNF");
    EXPECT_EQ(e.is_dir, 0);
    // The version suffix is cut from the stored name but not from the name asked for, so a query
    // with ";1" finds nothing.
    EXPECT_FALSE(disc_image_find_file(image, "SYSTEM.CNF;1", &e));
    ASSERT_TRUE(disc_image_find_file(image, "data", &e));
    EXPECT_EQ(e.is_dir, 1);
    std::vector<IsoDirEntry> root = disc_image_list_subdir(image, "");
    ASSERT_EQ(root.size(), 4u);  // DATA, MANY, README.TXT, SYSTEM.CNF (sorted) and no "." or ".."
    EXPECT_EQ(root[0].name, "DATA");
    EXPECT_EQ(root[3].name, "SYSTEM.CNF");
}

TEST_F(IsoFixture, TwoComponentPathsOnly) {
    IsoDirEntry e;
    ASSERT_TRUE(disc_image_find_file(image, "Data/blob.dat", &e));
    EXPECT_EQ(e.size, 5000u);
    EXPECT_TRUE(disc_image_find_file(image, "DATA\\BLOB.DAT", &e));
    // A path may have one directory and one file name; a third component is refused instead of
    // being resolved.
    EXPECT_FALSE(disc_image_find_file(image, "DATA/SUB/BLOB.DAT", &e));
    EXPECT_FALSE(disc_image_find_file(image, "NOPE/BLOB.DAT", &e));
    EXPECT_EQ(disc_image_file_size(image, "data/blob.dat"), 5000u);
    // A missing file reports size 0, the same as an empty one, so the size alone does not prove
    // that a file exists.
    EXPECT_EQ(disc_image_file_size(image, "missing"), 0u);
}

TEST_F(IsoFixture, DirectorySpanningTwoSectorsContinuesAfterTheZeroTail) {
    std::vector<IsoDirEntry> many = disc_image_list_subdir(image, "many");
    // With "." and ".." the directory has 62 records of at least 34 bytes, 2108 in all. That
    // exceeds one 2048-byte sector, and as a record may not cross a sector boundary, the first
    // sector ends in zeros.
    ASSERT_EQ(many.size(), 60u);
    EXPECT_EQ(many.front().name, "FILE1.TXT");
}

TEST_F(IsoFixture, ReadsFilesUpToTheCapacity) {
    // The filler byte shows where writing stopped: after a read limited to 4096 bytes, offset 4096
    // must still hold 0xEE.
    std::vector<u8> buf(10000, 0xEE);
    EXPECT_EQ(disc_image_read_file(image, "DATA/BLOB.DAT", buf.data(), 4096), 4096u);
    // The expected digit equals the last digit of the offset, '5' at 4095 and '9' at 4999, so a
    // shifted sector would show up.
    EXPECT_EQ(buf[4095], '5');
    EXPECT_EQ(buf[4096], 0xEE);
    EXPECT_EQ(disc_image_read_file(image, "DATA/BLOB.DAT", buf.data(), buf.size()), 5000u);
    EXPECT_EQ(buf[4999], '9');
    EXPECT_EQ(disc_image_read_file(image, "DATA/BLOB.DAT", nullptr, 100), 0u);
    EXPECT_EQ(disc_image_read_file(image, "missing", buf.data(), 100), 0u);
}

// Records built by hand over a cooked image: 16 system sectors, a volume
// descriptor, then directory sectors at LBA 18 and 19.
struct HandImage {
    ScratchDir dir;
    // 24 cooked sectors, LBA 0 to 23, all zero, so fields that a test does not set read as zero.
    std::vector<u8> bytes = std::vector<u8>(24 * 2048, 0);
    DiscImage image;

    HandImage() {
        u8* pvd = &bytes[16 * 2048];
        pvd[0] = 1;
        std::memcpy(pvd + 1, "CD001", 5);
        pvd[6] = 1;
    }
    // This body runs before the members are destroyed, so the image is released before its scratch
    // folder is deleted.
    ~HandImage() { disc_image_release(image); }
    // The root directory record starts at byte 156 of the descriptor. Its extent LBA lies 2 bytes
    // in, at 158, and its size 10 bytes in, at 166. Only the first, little-endian copy of each
    // number is filled.
    void root(u32 lba, u32 size) {
        u8* pvd = &bytes[16 * 2048];
        std::memcpy(pvd + 158, &lba, 4);
        std::memcpy(pvd + 166, &size, 4);
    }
    // Writes one directory record and returns its length, so that the next can follow directly:
    // "A.TXT;1" has 7 characters and takes 34 + 7 = 41 bytes. Flag value 2 at byte 25 marks a
    // directory. The target bytes must already be zero, since the other fields are left alone.
    static size_t put(u8* at, const char* name, u32 lba, u32 size, bool dir) {
        const size_t n = std::strlen(name);
        at[0] = static_cast<u8>(34 + n);
        std::memcpy(at + 2, &lba, 4);
        std::memcpy(at + 10, &size, 4);
        at[25] = dir ? 2 : 0;
        at[32] = static_cast<u8>(n);
        std::memcpy(at + 33, name, n);
        return at[0];
    }
    bool open() { return disc_image_open(image, dir.write("hand.iso", bytes)); }
};

// A zero length byte has two meanings. After a record it is padding, and the walk goes on with the
// next sector; at the start of a sector it ends the listing, even if the directory size covers
// more. Both images claim 4096 bytes, sectors 18 and 19, and differ only in whether sector 18 has
// a record.
TEST(IsoRecords, ZeroLengthAtASectorStartEndsTheListing) {
    HandImage h;
    h.root(18, 4096);
    size_t at = 18 * 2048;
    at += HandImage::put(&h.bytes[at], "A.TXT;1", 20, 1, false);
    HandImage::put(&h.bytes[19 * 2048], "B.TXT;1", 20, 1, false);
    ASSERT_TRUE(h.open());
    std::vector<IsoDirEntry> list = disc_image_list_subdir(h.image, "");
    // The zero byte after A sits mid-sector: the walk moves on to sector 19.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "B.TXT");

    HandImage h2;
    h2.root(18, 4096);
    HandImage::put(&h2.bytes[19 * 2048], "B.TXT;1", 20, 1, false);
    ASSERT_TRUE(h2.open());
    EXPECT_TRUE(disc_image_list_subdir(h2.image, "").empty());  // zero at offset 0
}

TEST(IsoRecords, EmptySubdirectorySizeReadsOneSector) {
    HandImage h;
    h.root(18, 2048);
    // The subdirectory claims 0 bytes, yet its file must be found: a size of zero is treated as
    // one sector, here LBA 19.
    HandImage::put(&h.bytes[18 * 2048], "SUB", 19, 0, true);
    HandImage::put(&h.bytes[19 * 2048], "IN.BIN;1", 21, 10, false);
    ASSERT_TRUE(h.open());
    std::vector<IsoDirEntry> sub = disc_image_list_subdir(h.image, "sub");
    ASSERT_EQ(sub.size(), 1u);
    EXPECT_EQ(sub[0].name, "IN.BIN");
}

TEST(IsoRecords, OversizedDirectoriesAndNamesAreRejected) {
    HandImage h;
    h.root(18, 0xFFFFF000u);  // far beyond the image: nothing is allocated or read
    ASSERT_TRUE(h.open());
    EXPECT_TRUE(disc_image_list_subdir(h.image, "").empty());
    EXPECT_TRUE(disc_image_list_dir(h.image, 0, 2048).empty());
    // Sector 23 is the last one, and 4096 bytes would also need sector 24.
    EXPECT_TRUE(disc_image_list_dir(h.image, 23, 4096).empty());  // runs past the lead-out

    u8 record[64] = {};
    IsoDirEntry e;
    record[0] = 40;
    // The name starts at byte 33, so 20 characters would end at 53, beyond the record's 40 bytes.
    record[32] = 20;  // name runs past the record
    EXPECT_FALSE(disc_iso_parse_record(record, sizeof record, &e));
    record[32] = 0;
    EXPECT_FALSE(disc_iso_parse_record(record, sizeof record, &e));
    // A length of 32 ends before the name field even begins at byte 33.
    record[0] = 32;
    record[32] = 1;
    EXPECT_FALSE(disc_iso_parse_record(record, sizeof record, &e));
    // The smallest valid record: 33 fixed bytes and a one-byte name. A name byte of 1 stands for
    // the parent directory and is returned as "..".
    record[0] = 34;
    record[33] = 1;
    ASSERT_TRUE(disc_iso_parse_record(record, sizeof record, &e));
    EXPECT_EQ(e.name, "..");
    EXPECT_FALSE(disc_iso_parse_record(record, 20, &e));  // record longer than the bytes given
}

}  // namespace

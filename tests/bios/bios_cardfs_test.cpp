// The memory-card file system on a 128 KiB card image in memory: formatting,
// files created, found, walked, erased, restored and renamed, and the errors
// the "bu" device reports.
#include "bios_host_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// Tests the card file system against a byte array that stands in for the card, reached through two
// sector callbacks. The fixture formats a fresh card before each test; the tests then call the
// cardfs functions and compare both their answers and the raw bytes. A sector, or frame, is 128
// bytes and a block is 64 of them; block 0 holds the directory, which leaves 15 blocks for files.
// Where a test must prove that something reached the card, reload replaces the file system state
// with one loaded from the bytes.
struct Card {
    std::array<u8, 128 * 1024> bytes{};
    int writes = 0;
    // Any nonzero value makes every read fail until it is cleared; writes are not affected.
    int fail_reads = 0;
};

// The sector number is not checked against the array: 131072 / 128 gives 1024 sectors, so 1023 is
// the last valid one. A failing read returns before `buf` is touched.
int read_sector(void* user, u32 sector, u8* buf) {
    auto* c = static_cast<Card*>(user);
    if (c->fail_reads) return -1;
    std::memcpy(buf, &c->bytes[sector * 128], 128);
    return 0;
}

int write_sector(void* user, u32 sector, const u8* buf) {
    auto* c = static_cast<Card*>(user);
    std::memcpy(&c->bytes[sector * 128], buf, 128);
    ++c->writes;
    return 0;
}

// `fs` keeps a pointer to the `card` member, so both must live together. A failed format in SetUp
// is fatal, and the test body is then not run.
struct CardFsTest : ::testing::Test {
    Card card;
    CardFs fs{};
    void SetUp() override {
        fs.read = read_sector;
        fs.write = write_sector;
        fs.user = &card;
        ASSERT_EQ(cardfs_format(&fs), CARDFS_OK);
    }
    const u8* frame(u32 n) const { return &card.bytes[n * 128]; }
    // Reads four bytes at byte offset `off` of frame `n` in the host's byte order, so the expected
    // values assume a little-endian host. The copy avoids an unaligned access.
    u32 word(u32 n, u32 off) const {
        u32 v;
        std::memcpy(&v, frame(n) + off, 4);
        return v;
    }
    // The link is stored low byte first: bytes 02 00 give 2, and FF FF gives 0xFFFF, which marks
    // the end of a chain.
    u32 next(u32 n) const { return frame(n)[8] | frame(n)[9] << 8; }
    // Byte 127 holds the checksum and is left out of the sum. For the header frame, 'M' (0x4D) xor
    // 'C' (0x43) is 0x0E and the remaining zeros change nothing, which is the value the format
    // test expects.
    static u8 xor_of(const u8* f) {
        u8 x = 0;
        for (int i = 0; i < 127; ++i) x ^= f[i];
        return x;
    }
    // The fatal check leaves only this helper, not the calling test: after a failed load, `fs`
    // keeps its old state and the test runs on.
    void reload() {
        CardFs fresh{};
        fresh.read = read_sector;
        fresh.write = write_sector;
        fresh.user = &card;
        ASSERT_EQ(cardfs_load(&fresh), CARDFS_OK);
        fs = fresh;
    }
};

TEST_F(CardFsTest, FormatWritesTheEmptyLayout) {
    EXPECT_EQ(frame(0)[0], 'M');
    EXPECT_EQ(frame(0)[1], 'C');
    EXPECT_EQ(frame(0)[0x7F], 0x0E);
    // Frames 1 to 15 are the directory, one entry per block: state 0xA0 for never used, size 0 and
    // no next block.
    for (u32 n = 1; n < 16; ++n) {
        EXPECT_EQ(word(n, 0), 0xA0u) << n;
        EXPECT_EQ(word(n, 4), 0u) << n;
        EXPECT_EQ(next(n), 0xFFFFu) << n;
    }
    // These twenty frames are the broken-sector list, where all ones means that the entry names no
    // sector.
    for (u32 n = 16; n < 36; ++n) EXPECT_EQ(word(n, 0), 0xFFFFFFFFu) << n;
    for (u32 n = 0; n < 36; ++n) EXPECT_EQ(frame(n)[0x7F], xor_of(frame(n))) << n;
    for (u32 n = 36; n < 63; ++n) EXPECT_EQ(frame(n)[5], 0xFF) << n;
    EXPECT_EQ(std::memcmp(frame(63), frame(0), 128), 0);
    EXPECT_EQ(cardfs_free_blocks(&fs), 15);
}

TEST_F(CardFsTest, UnformattedCardFailsToLoad) {
    Card blank;
    CardFs other{};
    other.read = read_sector;
    other.write = write_sector;
    other.user = &blank;
    EXPECT_EQ(cardfs_load(&other), CARDFS_EIO);
    // The good card's bytes are copied in first, so the failing read is the only thing left that
    // can cause the second error.
    blank.bytes = card.bytes;
    blank.fail_reads = 1;
    EXPECT_EQ(cardfs_load(&other), CARDFS_EIO);
}

TEST_F(CardFsTest, CreateChainsBlocksAndSurvivesAReload) {
    ASSERT_EQ(cardfs_create(&fs, "BESLES-00000SAVE", 1), CARDFS_OK);
    ASSERT_EQ(cardfs_create(&fs, "BASLUS-00001GAME", 3), CARDFS_OK);
    reload();
    EXPECT_EQ(word(1, 0), 0x51u);
    EXPECT_EQ(word(1, 4), 0x2000u);
    EXPECT_EQ(next(1), 0xFFFFu);
    // Three blocks: first, middle, last, linked by (block - 1).
    EXPECT_EQ(word(2, 0), 0x51u);
    // The first entry carries the size of the whole file, 3 * 8192 = 0x6000; the last block's
    // entry is checked below to hold 0.
    EXPECT_EQ(word(2, 4), 0x6000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame(2) + 0x0A)), "BASLUS-00001GAME");
    EXPECT_EQ(next(2), 2u);
    EXPECT_EQ(word(3, 0), 0x52u);
    EXPECT_EQ(next(3), 3u);
    EXPECT_EQ(word(4, 0), 0x53u);
    EXPECT_EQ(next(4), 0xFFFFu);
    EXPECT_EQ(word(4, 4), 0u);
    for (u32 n = 1; n < 5; ++n) EXPECT_EQ(frame(n)[0x7F], xor_of(frame(n))) << n;

    const int f = cardfs_find(&fs, "BASLUS-00001GAME", 0);
    ASSERT_EQ(f, 2);
    EXPECT_EQ(cardfs_file_size(&fs, f), 0x6000u);
    EXPECT_EQ(cardfs_sector(&fs, f, 0), 2 * 64);
    // The offset picks a link of the chain, then a frame in it: 0x2080 is 8192 + 128, so second
    // block (3), frame 1, sector 193. 0x5F80 is the file's last frame, sector 319, and 0x6000 is
    // already past the end.
    EXPECT_EQ(cardfs_sector(&fs, f, 0x2080), 3 * 64 + 1);
    EXPECT_EQ(cardfs_sector(&fs, f, 0x5F80), 4 * 64 + 63);
    EXPECT_EQ(cardfs_sector(&fs, f, 0x6000), -1);
    EXPECT_EQ(cardfs_free_blocks(&fs), 11);
}

TEST_F(CardFsTest, CreateErrors) {
    // Taking 14 of the 15 blocks leaves one, so a duplicate name fails although it would fit,
    // while two blocks do not fit. The refused calls must not use up that block, since the
    // 20-character name needs it at the end.
    ASSERT_EQ(cardfs_create(&fs, "A", 14), CARDFS_OK);
    EXPECT_EQ(cardfs_create(&fs, "A", 1), CARDFS_EEXIST);
    EXPECT_EQ(cardfs_create(&fs, "B", 2), CARDFS_ENOSPC);
    EXPECT_EQ(cardfs_create(&fs, "", 1), CARDFS_EINVAL);
    EXPECT_EQ(cardfs_create(&fs, "WILD*", 1), CARDFS_EINVAL);
    EXPECT_EQ(cardfs_create(&fs, "123456789012345678901", 1), CARDFS_EINVAL);  // 21 chars
    EXPECT_EQ(cardfs_create(&fs, "B", 0), CARDFS_EINVAL);
    EXPECT_EQ(cardfs_create(&fs, "12345678901234567890", 1), CARDFS_OK);  // 20 chars
    EXPECT_EQ(cardfs_free_blocks(&fs), 0);
}

TEST_F(CardFsTest, EraseUndeleteAndReuse) {
    ASSERT_EQ(cardfs_create(&fs, "SAVE1", 2), CARDFS_OK);
    ASSERT_EQ(cardfs_erase(&fs, "SAVE1"), CARDFS_OK);
    // Erasing changes only the upper half of the state byte: 0x51 becomes 0xA1 and 0x53 becomes
    // 0xA3. The lower half still tells first from last, which lets the undelete restore both.
    EXPECT_EQ(word(1, 0), 0xA1u);
    EXPECT_EQ(word(2, 0), 0xA3u);
    // The last argument chooses which entries are searched: 0 finds live files, 1 finds erased
    // ones.
    EXPECT_EQ(cardfs_find(&fs, "SAVE1", 0), -1);
    EXPECT_EQ(cardfs_find(&fs, "SAVE1", 1), 1);
    EXPECT_EQ(cardfs_erase(&fs, "SAVE1"), CARDFS_ENOENT);
    ASSERT_EQ(cardfs_undelete(&fs, "SAVE1"), CARDFS_OK);
    EXPECT_EQ(word(1, 0), 0x51u);
    EXPECT_EQ(word(2, 0), 0x53u);
    ASSERT_EQ(cardfs_erase(&fs, "SAVE1"), CARDFS_OK);
    // Never-used blocks are taken before deleted ones.
    ASSERT_EQ(cardfs_create(&fs, "SAVE2", 1), CARDFS_OK);
    EXPECT_EQ(cardfs_find(&fs, "SAVE2", 0), 3);
    // A live file of the same name blocks the undelete.
    ASSERT_EQ(cardfs_create(&fs, "SAVE1", 1), CARDFS_OK);
    EXPECT_EQ(cardfs_undelete(&fs, "SAVE1"), CARDFS_EEXIST);
}

TEST_F(CardFsTest, RenameAndWildcards) {
    ASSERT_EQ(cardfs_create(&fs, "BESCES-1234DATA1", 1), CARDFS_OK);
    ASSERT_EQ(cardfs_create(&fs, "BESCES-1234DATA2", 1), CARDFS_OK);
    ASSERT_EQ(cardfs_create(&fs, "OTHER", 1), CARDFS_OK);
    EXPECT_EQ(cardfs_next_match(&fs, "BESCES-1234DATA*", 0, 0), 1);
    // The search starts after the given block, so passing the last result walks the matches; 0
    // starts at the first block.
    EXPECT_EQ(cardfs_next_match(&fs, "BESCES-1234DATA*", 1, 0), 2);
    EXPECT_EQ(cardfs_next_match(&fs, "BESCES-1234DATA*", 2, 0), -1);
    EXPECT_EQ(cardfs_next_match(&fs, "?????" "-1234DATA2", 0, 0), -1);
    EXPECT_EQ(cardfs_next_match(&fs, "??????" "-1234DATA2", 0, 0), 2);
    EXPECT_EQ(cardfs_next_match(&fs, "*", 0, 0), 1);
    EXPECT_EQ(cardfs_rename(&fs, "OTHER", "BESCES-1234DATA1"), CARDFS_EEXIST);
    EXPECT_EQ(cardfs_rename(&fs, "NONE", "X"), CARDFS_ENOENT);
    ASSERT_EQ(cardfs_rename(&fs, "BESCES-1234DATA2", "B"), CARDFS_OK);
    reload();
    EXPECT_EQ(cardfs_find(&fs, "B", 0), 2);
    EXPECT_EQ(std::string(cardfs_name(&fs, 2)), "B");
    // The name starts at 0x0A, so this byte held the 'S' of "BESCES". A check of the name alone
    // would stop at the terminator and miss such a leftover.
    EXPECT_EQ(frame(2)[0x0A + 2], 0);  // the old name's tail is cleared
}

TEST_F(CardFsTest, BrokenSectorsAreRemapped) {
    ASSERT_EQ(cardfs_create(&fs, "F", 1), CARDFS_OK);
    // Sector 64 + 5 (block 1, frame 5) is listed broken in entry 3.
    u8* list = &card.bytes[(16 + 3) * 128];
    const u32 broken = 64 + 5;
    std::memcpy(list, &broken, 4);
    // The entry was edited by hand, so its checksum is recomputed to match before the card is
    // loaded again.
    list[0x7F] = xor_of(list);
    reload();
    // Entry 3 of the list maps to spare frame 36 + 3 = 39. The neighbouring frame is not listed
    // and keeps its own place, sector 70.
    EXPECT_EQ(cardfs_sector(&fs, 1, 5 * 128), 36 + 3);
    EXPECT_EQ(cardfs_sector(&fs, 1, 6 * 128), 64 + 6);
}

TEST_F(CardFsTest, BrokenChainIsAnError) {
    ASSERT_EQ(cardfs_create(&fs, "F", 2), CARDFS_OK);
    // The link was 1, meaning block 2; 0x20 would mean block 33, while the last is 15. The
    // checksum is not refreshed, and reload still expects the card to load, so the error must
    // appear when the chain is used.
    card.bytes[1 * 128 + 8] = 0x20;  // next link out of range
    reload();
    // Offset 0 lies in the first block, before the bad link, and the lookup is still expected to
    // fail.
    EXPECT_EQ(cardfs_sector(&fs, 1, 0), -1);
    EXPECT_EQ(cardfs_erase(&fs, "F"), CARDFS_EIO);
}

}  // namespace

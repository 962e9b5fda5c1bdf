// The upload-hash tracker: wrapped uploads, pieces cut by later writes, the
// per-draw match, and the saved form of the tracked uploads.
#include "fuzz_loop.h"
#include "hd_fixture.h"

#include "textures/hd_upload_tracker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

namespace hd_upload_tracker_test {

using hd_fixture::Bytes;
using hd_fixture::reference_crc;
using Pieces = std::vector<HdUploadPiece>;

// The tests record uploads, put replacements straight into the tracker's tables without a pack on
// disk, and then ask which upload covers a draw. Recording hands over texels only and leaves vram_
// untouched, so a test that needs a palette writes its words into vram_ itself.
class HdTracker : public ::testing::Test {
protected:
    void SetUp() override { vram_.assign(kHdVramWords, 0); }
    void TearDown() override { hd_upload_tracker_free(tracker_); }

    // Records an upload of w x h texels that all hold `value`; its CRC.
    u32 record(u32 x, u32 y, u32 w, u32 h, u16 value = 0x1234) {
        std::vector<u16> texels(size_t(w) * h, value);
        u32 crc = 0;
        EXPECT_EQ(hd_upload_tracker_record(tracker_, x, y, w, h, texels.data(), texels.size(), &crc), 1);
        return crc;
    }
    // Fills both tables, the map by full key and the set of upload CRCs. The upload CRC is the
    // upper half of the key and the CLUT CRC the lower, so a second call with the same pair
    // overwrites the first.
    void add_replacement(u32 upload_crc, u32 clut_crc, u8 ambiguous = 0) {
        HdUploadReplacement r{upload_crc, clut_crc, "img.png", "", ambiguous};
        tracker_->replacements[(u64{upload_crc} << 32) | clut_crc] = r;
        tracker_->replaced_crcs.insert(upload_crc);
    }
    // Unpacks a texture page word: bits 0-3 give the page's x in steps of 64 halfwords, bit 4
    // selects y 256, and bits 7-8 are the colour mode. For example 2 | (2 << 7) is x 128, y 0,
    // mode 2 (15-bit). The u and v limits are inclusive.
    HdTextureUse use(u32 texpage, u8 u_min, u8 u_max, u8 v_min, u8 v_max, u16 clut_x = 0, u16 clut_y = 0) {
        HdTextureUse d;
        d.page_x = static_cast<u16>((texpage & 0xF) * 64);
        d.page_y = (texpage & 0x10) ? 256 : 0;
        d.mode = static_cast<u8>((texpage >> 7) & 3);
        d.u_min = u_min;
        d.u_max = u_max;
        d.v_min = v_min;
        d.v_max = v_max;
        d.clut_x = clut_x;
        d.clut_y = clut_y;
        d.vram = vram_.data();
        d.vram_words = kHdVramWords;
        return d;
    }
    // Callers that only care about the result code may omit `out`; the scratch match takes the
    // details then.
    int match(const HdTextureUse& d, HdUploadMatch* out = nullptr) {
        HdUploadMatch scratch;
        return hd_upload_tracker_match(tracker_, &d, out ? out : &scratch);
    }
    const HdTrackedUpload& upload(size_t i) { return tracker_->uploads.at(i); }

    HdUploadTracker* tracker_ = hd_upload_tracker_create();
    std::vector<u16> vram_;
};

TEST_F(HdTracker, UploadsAcrossTheVramEdgesAreSplit) {
    record(1000, 40, 48, 16);
    // A piece is x, y, w, h in VRAM and then its offset inside the upload. From column 1000 only
    // 24 columns fit before 1024; the other 24 continue at x 0 with source offset 24.
    EXPECT_EQ(upload(0).pieces, (Pieces{{1000, 40, 24, 16, 0, 0}, {0, 40, 24, 16, 24, 0}}));
    record(100, 500, 8, 20);
    // The same at the bottom: 512 - 500 = 12 rows fit, and the remaining 8 go to y 0 with source
    // row 12.
    EXPECT_EQ(upload(1).pieces, (Pieces{{100, 500, 8, 12, 0, 0}, {100, 0, 8, 8, 0, 12}}));
    record(1020, 510, 8, 4);
    EXPECT_EQ(upload(2).pieces,
              (Pieces{{1020, 510, 4, 2, 0, 0}, {0, 510, 4, 2, 4, 0}, {1020, 0, 4, 2, 0, 2}, {0, 0, 4, 2, 4, 2}}));
    // The pieces sit in all four corners, so their bounding box is the whole VRAM. Bounds can
    // therefore only rule an upload out; whether it really covers a texel is decided by its
    // pieces.
    EXPECT_EQ(upload(2).bounds, (HdRect{0, 0, 1024, 512}));
}

TEST_F(HdTracker, CrcIsTheStandardCrcOfTheLittleEndianTexels) {
    // The values have different low and high bytes, so hashing in the wrong byte order would give
    // another CRC.
    std::vector<u16> texels = {0x0001, 0xBEEF, 0x7FFF, 0x8000, 0x1234, 0xFFFF};
    u32 crc = 0;
    ASSERT_EQ(hd_upload_tracker_record(tracker_, 0, 0, 3, 2, texels.data(), texels.size(), &crc), 1);
    EXPECT_EQ(crc, reference_crc(texels));
    EXPECT_EQ(hd_texel_crc32(texels.data(), texels.size()), reference_crc(texels));
    EXPECT_EQ(upload(0).crc, crc);
}

TEST_F(HdTracker, RecordingRefusesBadSizes) {
    std::vector<u16> texels(1025 * 2);
    // A non-zero start shows that a refusal writes 0 to the CRC output.
    u32 crc = 77;
    const struct {
        u32 w, h;
        size_t count;
    } cases[] = {{0, 1, 10}, {1025, 1, 2000}, {1, 0, 10}, {1, 513, 600}, {4, 4, 15}};
    // In the first four cases the texel count is large enough, so the dimension alone causes the
    // refusal. The last has valid dimensions but 15 texels where 4 x 4 needs 16.
    for (const auto& c : cases) {
        EXPECT_EQ(hd_upload_tracker_record(tracker_, 0, 0, c.w, c.h, texels.data(), c.count, &crc), 0) << c.w << "x" << c.h;
        EXPECT_EQ(crc, 0u);
    }
    EXPECT_EQ(hd_upload_tracker_record(nullptr, 0, 0, 1, 1, texels.data(), 1, &crc), 0);
    EXPECT_EQ(hd_upload_tracker_count(tracker_), 0u);
}

TEST_F(HdTracker, LaterWritesCutOlderUploads) {
    record(100, 100, 64, 64);
    record(116, 120, 16, 8, 0x5555);  // inside the first
    // The cut leaves up to four pieces in a fixed order: the full-width band above, the one below,
    // then left and right of the hole. The hole starts 20 rows down and is 8 high, so the lower
    // band has 64 - 28 = 36 rows; on the right 164 - 132 = 32 columns remain. Each piece keeps its
    // offset in the original upload.
    EXPECT_EQ(upload(0).pieces, (Pieces{{100, 100, 64, 20, 0, 0},
                                        {100, 128, 64, 36, 0, 28},
                                        {100, 120, 16, 8, 0, 20},
                                        {132, 120, 32, 8, 32, 20}}));
    // The pieces still reach all four sides, so the bounds do not change.
    EXPECT_EQ(upload(0).bounds, (HdRect{100, 100, 64, 64}));

    // An upload exactly on an older one replaces it, even with the same texels.
    const u64 before = upload(1).seq;
    record(116, 120, 16, 8, 0x5555);
    ASSERT_EQ(hd_upload_tracker_count(tracker_), 2u);
    EXPECT_GT(upload(1).seq, before);
    EXPECT_EQ(upload(1).pieces, (Pieces{{116, 120, 16, 8, 0, 0}}));

    // A write over the top band, the inner upload and the sides of the band it sat in.
    hd_upload_tracker_invalidate(tracker_, 90, 90, 100, 38);
    ASSERT_EQ(hd_upload_tracker_count(tracker_), 1u) << "an upload with nothing left is forgotten";
    // The write covers columns 90..189 and rows 90..127, ending one row above the lower band,
    // which stays whole with its source row of 28.
    EXPECT_EQ(upload(0).pieces, (Pieces{{100, 128, 64, 36, 0, 28}}));
    EXPECT_EQ(upload(0).bounds, (HdRect{100, 128, 64, 36})) << "bounds shrink to the pieces left";

    // Ignored sizes change nothing; a reset keeps the sequence going.
    hd_upload_tracker_invalidate(tracker_, 100, 128, 0, 10);
    // 513 rows are more than the VRAM has, so the call is ignored, not clamped.
    hd_upload_tracker_invalidate(tracker_, 100, 128, 10, 513);
    EXPECT_EQ(upload(0).pieces.size(), 1u);
    // Sequence numbers tell uploads apart even across a reset, so the next upload must take this
    // number and not start over.
    const u64 next = tracker_->next_seq;
    hd_upload_tracker_reset(tracker_);
    EXPECT_EQ(hd_upload_tracker_count(tracker_), 0u);
    record(0, 0, 4, 4);
    EXPECT_EQ(upload(0).seq, next);
}

TEST_F(HdTracker, AWriteAcrossTheEdgeCutsTheWrappedPart) {
    record(1000, 40, 48, 16);
    hd_upload_tracker_invalidate(tracker_, 1020, 40, 8, 16);  // wraps: 1020..1023 and 0..3
    // The first piece loses its last 4 columns (24 - 20). The second loses its first 4, so it
    // starts at x 4 and its source offset moves from 24 to 28.
    EXPECT_EQ(upload(0).pieces, (Pieces{{1000, 40, 20, 16, 0, 0}, {4, 40, 20, 16, 28, 0}}));
}

TEST_F(HdTracker, MatchNeedsOneCoveringUploadWithAReplacement) {
    // A 15-bit upload of 64 x 64 at (128, 0): texture page 2.
    const u32 crc = record(128, 0, 64, 64);
    add_replacement(crc, 0);
    const u32 page15 = 2 | (2 << 7);
    HdUploadMatch m;
    EXPECT_EQ(match(use(page15, 8, 63, 4, 63), &m), 1);
    EXPECT_EQ(m.upload_crc, crc);
    EXPECT_EQ(m.clut_crc, 0u) << "15-bit textures match with CLUT CRC 0";
    EXPECT_EQ(m.upload_seq, upload(0).seq);
    EXPECT_EQ(m.upload_width, 64);
    // The origin is where the draw starts inside the upload: u 8 on page 2 is column 136, and 136
    // - 128 = 8.
    EXPECT_EQ(m.origin_x, 8);
    EXPECT_EQ(m.origin_y, 4);
    // u 64 on page 2 is column 192, the first one right of the upload.
    EXPECT_EQ(match(use(page15, 8, 64, 4, 63)), 0) << "one texel outside the upload";

    hd_upload_tracker_invalidate(tracker_, 150, 30, 1, 1);
    EXPECT_EQ(match(use(page15, 0, 63, 0, 63)), 0) << "one texel cut out of the upload";
    // Column 150 is u 22 on this page, so a draw that ends at u 21 stops just before the cut.
    EXPECT_EQ(match(use(page15, 0, 21, 0, 63)), 1) << "the draw misses the cut";

    // Half in one upload, half in another with its own replacement.
    const u32 crc2 = record(192, 0, 64, 64, 0x4321);
    add_replacement(crc2, 0);
    EXPECT_EQ(match(use(page15, 0, 21, 0, 63)), 1);
    EXPECT_EQ(match(use(3 | (2 << 7), 0, 10, 0, 10)), 1);
    // u 60..70 is columns 188..198, which crosses from one upload to the other at 192. Both have a
    // replacement, but a single upload has to cover the whole draw.
    EXPECT_EQ(match(use(page15, 60, 70, 0, 10)), 0) << "a draw straddling two uploads";

    // Overwrites the same key, now marked ambiguous: the draw is still covered, but the result
    // becomes 2 instead of 1.
    add_replacement(crc2, 0, 1);
    EXPECT_EQ(match(use(3 | (2 << 7), 0, 10, 0, 10)), 2) << "an ambiguous key";
    EXPECT_EQ(hd_upload_tracker_match(nullptr, nullptr, &m), -1);
    EXPECT_EQ(match(use(3 | (3 << 7), 0, 10, 0, 10)), -1) << "mode 3";
}

TEST_F(HdTracker, PalettedDrawsSampleTheirHalfwordsAndMatchByClut) {
    // An 8-bit page at x = 960: u 0..255 samples columns 960..1023 and 0..63.
    const u32 page8 = 15 | (1 << 7);
    // With two 8-bit texels to a halfword, 256 texels take 128 halfwords. The upload wraps at 1024
    // just as the sampling does, so it has a piece at 960..1023 and one at 0..63.
    const u32 crc = record(960, 0, 128, 16);
    // The palettes lie in rows 480 and 481, well away from the upload in rows 0..15.
    for (int i = 0; i < 256; ++i) vram_[size_t(480) * 1024 + i] = static_cast<u16>(i);      // CLUT A at (0, 480)
    for (int i = 0; i < 256; ++i) vram_[size_t(481) * 1024 + i] = static_cast<u16>(i * 5);  // CLUT B at (0, 481)
    std::vector<u16> clut_a(256), clut_b(256);
    for (int i = 0; i < 256; ++i) clut_a[i] = static_cast<u16>(i), clut_b[i] = static_cast<u16>(i * 5);
    add_replacement(crc, reference_crc(clut_a));
    EXPECT_EQ(hd_clut_crc32(vram_.data(), kHdVramWords, 0, 480, 1), reference_crc(clut_a));
    HdUploadMatch m;
    EXPECT_EQ(match(use(page8, 0, 255, 0, 15, 0, 480), &m), 1);
    EXPECT_EQ(m.clut_crc, reference_crc(clut_a));
    // The upload is covered as before, but its CRC paired with palette B's is not a known key yet.
    EXPECT_EQ(match(use(page8, 0, 255, 0, 15, 0, 481)), 0) << "another palette, no replacement";
    add_replacement(crc, reference_crc(clut_b));
    EXPECT_EQ(match(use(page8, 0, 255, 0, 15, 0, 481), &m), 1);
    EXPECT_EQ(m.clut_crc, reference_crc(clut_b));

    // The 4-bit view of the same upload takes 16 CLUT entries.
    std::vector<u16> clut16(clut_a.begin(), clut_a.begin() + 16);
    add_replacement(crc, reference_crc(clut16));
    // Mode 0 packs four texels into a halfword, so u 0..255 needs only columns 960..1023 and does
    // not reach the wrapped part.
    EXPECT_EQ(match(use(15, 0, 255, 0, 15, 0, 480), &m), 1);
    EXPECT_EQ(m.clut_crc, reference_crc(clut16));
    // Column 40 is halfword 64 + 40 = 104 of the page, which holds the 8-bit texels u 208 and 209.
    hd_upload_tracker_invalidate(tracker_, 40, 0, 1, 1);
    EXPECT_EQ(match(use(page8, 0, 255, 0, 15, 0, 480)), 0) << "the wrapped part is sampled too";
}

TEST_F(HdTracker, OriginCountsFromTheUploadsOwnCorner) {
    const u32 crc = record(1000, 0, 48, 16);
    add_replacement(crc, 0);
    HdUploadMatch m;
    // A 15-bit draw on page 0 whose first texel is VRAM column 2: the second piece.
    ASSERT_EQ(match(use(0 | (2 << 7), 2, 20, 3, 10), &m), 1);
    // Column 2 lies in the piece that starts at x 0 with source offset 24, hence 24 + 2 = 26.
    // Subtracting the upload's x of 1000 from the column would not work here.
    EXPECT_EQ(m.origin_x, 26);
    EXPECT_EQ(m.origin_y, 3);
}

TEST_F(HdTracker, ManyUploadsKeepTheGridConsistent) {
    // Random uploads and writes; every upload's pieces must stay inside its
    // bounds, and the index must know exactly the live uploads.
    std::mt19937 rng(52);
    // The fixed seed makes a failing round repeatable. Sizes of up to 200 x 100 at random
    // positions also produce uploads that wrap at the edges.
    for (int round = 0; round < 300; ++round) {
        const u32 x = rng() % 1024, y = rng() % 512, w = 1 + rng() % 200, h = 1 + rng() % 100;
        if (rng() % 2) record(x, y, w, h, static_cast<u16>(round));
        else hd_upload_tracker_invalidate(tracker_, x & 0x3FF, y & 0x1FF, w, h);
    }
    ASSERT_EQ(tracker_->seq_index.size(), tracker_->uploads.size());
    // One counter for each VRAM word, shared by all uploads: since a later write cuts the older
    // ones, no word may belong to two pieces, even of different uploads. The index needs no
    // wrapping because pieces are split at the edges.
    std::vector<u8> owner(kHdVramWords, 0);
    for (const HdTrackedUpload& u : tracker_->uploads) {
        ASSERT_FALSE(u.pieces.empty());
        for (const HdUploadPiece& p : u.pieces)
            for (u32 j = 0; j < p.h; ++j)
                for (u32 i = 0; i < p.w; ++i) ASSERT_EQ(owner[(p.y + j) * 1024 + p.x + i]++, 0) << "pieces overlap";
    }
}

// ---- saved form ----

TEST_F(HdTracker, SavedFormMatchesItsLayout) {
    std::vector<u16> texels(256, 0);
    ASSERT_EQ(hd_upload_tracker_record(tracker_, 64, 0, 16, 16, texels.data(), texels.size(), nullptr), 1);
    // A hand-set CRC keeps the expected bytes independent of the checksum code.
    tracker_->uploads[0].crc = 0x12345678;
    u8* block = nullptr;
    size_t size = 0;
    ASSERT_EQ(hd_upload_tracker_save(tracker_, &block, &size), 1);
    // All fields are little-endian. The 24-byte header has the magic, version, 64-bit next_seq,
    // upload count and a reserved word. Each upload then takes 20 bytes (64-bit seq, CRC, width,
    // height, piece count) followed by 12 bytes a piece, so this block is 24 + 20 + 12 = 56 bytes.
    const Bytes golden = {0x48, 0x44, 0x54, 0x31, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0,
                          0x01, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x10, 0, 0x10, 0, 0x01, 0, 0, 0,
                          0x40, 0, 0, 0, 0x10, 0, 0x10, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(block, block + size), golden);
    // The saved block belongs to the caller and is released with free(), not delete.
    std::free(block);

    // A null tracker saves as a valid empty block: no uploads and next_seq 1, because 0 is not
    // accepted when loading.
    ASSERT_EQ(hd_upload_tracker_save(nullptr, &block, &size), 1);
    EXPECT_EQ(Bytes(block, block + size),
              (Bytes{0x48, 0x44, 0x54, 0x31, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Loading the empty form clears the uploads and sets next_seq.
    ASSERT_EQ(hd_upload_tracker_load(tracker_, block, size), 1);
    EXPECT_EQ(hd_upload_tracker_count(tracker_), 0u);
    EXPECT_EQ(tracker_->next_seq, 1u);
    std::free(block);
}

TEST_F(HdTracker, SavingRefusesWhatTheFormCannotHold) {
    // Filling the vector directly avoids 8193 recordings; each upload gets its own seq and its own
    // VRAM word.
    for (int i = 0; i < 8193; ++i) {
        HdTrackedUpload u;
        u.seq = tracker_->next_seq++;
        u.width = u.height = 1;
        u.pieces = {{u32(i % 1024), u32(i / 1024), 1, 1, 0, 0}};
        tracker_->uploads.push_back(u);
    }
    // Junk values on purpose: a refusal has to overwrite them with null and 0, so that a caller
    // cannot free or read a stale block.
    u8* block = reinterpret_cast<u8*>(1);
    size_t size = 9;
    EXPECT_EQ(hd_upload_tracker_save(tracker_, &block, &size), 0) << "8193 uploads";
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 0u);
    // Back to a single upload, so that only the number of pieces can cause the next refusal.
    tracker_->uploads.resize(1);
    tracker_->uploads[0].width = 1024;
    tracker_->uploads[0].height = 512;
    tracker_->uploads[0].pieces.clear();
    // The VRAM has 524288 words, so all 262145 one-word pieces get a place of their own and none
    // overlap.
    for (u32 i = 0; i < 0x40001; ++i) tracker_->uploads[0].pieces.push_back({i % 1024, (i / 1024) % 512, 1, 1, 0, 0});
    EXPECT_EQ(hd_upload_tracker_save(tracker_, &block, &size), 0) << "262145 pieces";
}

// One upload with two pieces, next_seq 8: the base of the refusals below.
Bytes two_piece_block() {
    Bytes b;
    auto u16le = [&b](u32 v) { b.insert(b.end(), {u8(v), u8(v >> 8)}); };
    auto u32le = [&b](u32 v) { b.insert(b.end(), {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}); };
    // The magic reads 48 44 54 31 in memory. A 64-bit field is written as two 32-bit halves, low
    // half first, so next_seq is the pair 8, 0.
    u32le(0x31544448), u32le(1), u32le(8), u32le(0), u32le(1), u32le(0);
    // The upload starts at offset 24: seq at 24, CRC at 32, width at 36, height at 38, piece count
    // at 40. The pieces follow at 44 and 56, and the tests patch these offsets directly, so a
    // change here shifts them.
    u32le(7), u32le(0), u32le(0xABCD), u16le(32), u16le(8), u32le(2);
    for (u32 v : {100u, 10u, 16u, 8u, 0u, 0u}) u16le(v);
    for (u32 v : {116u, 10u, 16u, 8u, 16u, 0u}) u16le(v);
    return b;
}

TEST_F(HdTracker, ReaderRejectsEveryBrokenBlockAndLeavesTheTrackerAlone) {
    const Bytes good = two_piece_block();
    // The unpatched block must pass, otherwise the refusals below would prove nothing about the
    // patched bytes.
    ASSERT_EQ(hd_upload_tracker_payload_valid(good.data(), good.size()), 1);
    // Overwrites bytes in a copy of the good block without changing its length.
    auto patched = [&good](size_t offset, std::initializer_list<u8> bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
        return b;
    };
    Bytes longer = good, shorter = good;
    longer.push_back(0);
    shorter.pop_back();
    Bytes second = good;  // a second upload with the same seq
    // Raises the upload count to match the appended copy, so the length is right and the repeated
    // seq is what remains wrong.
    second[16] = 2;
    second.insert(second.end(), good.begin() + 24, good.end());
    const struct {
        const char* name;
        Bytes block;
    } cases[] = {
        {"one byte appended", longer},
        {"one byte missing", shorter},
        {"too short for a header", Bytes(good.begin(), good.begin() + 23)},
        {"magic", patched(0, {'H', 'D', 'T', '2'})},
        {"version 2", patched(4, {2})},
        {"next_seq 0", patched(8, {0})},
        {"next_seq equal to the largest seq", patched(8, {7})},
        {"reserved 1", patched(20, {1})},
        {"8193 uploads", patched(16, {0x01, 0x20})},
        {"seq 0", patched(24, {0})},
        {"width 0", patched(36, {0, 0})},
        {"height 513", patched(38, {0x01, 0x02})},
        {"piece count 0", patched(40, {0})},
        {"a piece of width 0", patched(48, {0})},
        {"src_x + w one above width", patched(64, {17})},
        {"x + w above 1024", patched(44, {0xF9, 0x03})},
        {"overlapping pieces", patched(56, {110})},
        {"two uploads with one seq", second},
    };
    // A live upload to lose: if a refused load cleared or half filled the tracker, the counts
    // checked in the loop would change.
    record(0, 0, 8, 8);
    const u64 next_seq = tracker_->next_seq;
    for (const auto& c : cases) {
        EXPECT_EQ(hd_upload_tracker_payload_valid(c.block.data(), c.block.size()), 0) << c.name;
        EXPECT_EQ(hd_upload_tracker_load(tracker_, c.block.data(), c.block.size()), 0) << c.name;
        ASSERT_EQ(hd_upload_tracker_count(tracker_), 1u) << c.name;
        EXPECT_EQ(tracker_->next_seq, next_seq) << c.name;
        EXPECT_EQ(tracker_->seq_index.size(), 1u) << c.name;
    }
}

TEST_F(HdTracker, LoadingKeepsPayloadOrderAndRebuildsTheIndex) {
    Bytes b = two_piece_block();
    b[16] = 2;  // a second upload with a smaller seq, pieces elsewhere
    Bytes second(b.begin() + 24, b.end());
    // Offsets in this copy are relative to the upload: 0 is its seq, 20 and 32 are the x of its
    // two pieces. 200 and 216 keep the pieces adjacent, as each is 16 wide.
    second[0] = 3;
    second[20] = 200;  // first piece x
    second[32] = 216;  // second piece x
    b.insert(b.end(), second.begin(), second.end());
    ASSERT_EQ(hd_upload_tracker_load(tracker_, b.data(), b.size()), 1);
    ASSERT_EQ(hd_upload_tracker_count(tracker_), 2u);
    EXPECT_EQ(upload(0).seq, 7u);
    EXPECT_EQ(upload(1).seq, 3u);
    EXPECT_EQ(upload(1).bounds, (HdRect{200, 10, 32, 8}));
    EXPECT_EQ(tracker_->next_seq, 8u);
    add_replacement(0xABCD, 0);
    // Page 1 begins at column 64, so u 136..167 is columns 200..231. That spans both pieces, which
    // together cover the draw as one upload.
    EXPECT_EQ(match(use(1 | (2 << 7), 136, 167, 10, 17)), 1) << "the loaded upload at x 200 is found";

    // The same rectangles in two uploads are accepted (only one upload's pieces are checked).
    Bytes twice = two_piece_block();
    twice[16] = 2;
    Bytes again(twice.begin() + 24, twice.end());
    again[0] = 5;
    twice.insert(twice.end(), again.begin(), again.end());
    EXPECT_EQ(hd_upload_tracker_payload_valid(twice.data(), twice.size()), 1);
}

TEST(HdTrackerFuzz, PayloadReaderNeverAcceptsWhatItCannotLoad) {
    HdUploadTracker* t = hd_upload_tracker_create();
    std::vector<u16> texels(64 * 64, 3);
    // Wraps at both edges, 24 + 40 columns and 12 + 52 rows, so that the seed block has an upload
    // with several pieces.
    hd_upload_tracker_record(t, 1000, 500, 64, 64, texels.data(), texels.size(), nullptr);
    hd_upload_tracker_record(t, 1010, 505, 8, 8, texels.data(), texels.size(), nullptr);
    u8* block = nullptr;
    size_t size = 0;
    ASSERT_EQ(hd_upload_tracker_save(t, &block, &size), 1);
    const Bytes seed(block, block + size);
    std::free(block);
    FuzzLoop loop(400, 5252);
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        Bytes b = seed;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<u8>(rng());
        // About one block in five is also cut short; the + 1 lets the new length be anything from
        // 0 to the full size.
        if (rng() % 5 == 0) b.resize(rng() % (b.size() + 1));
        const int valid = hd_upload_tracker_payload_valid(b.data(), b.size());
        // The check and the loader have to agree on each block. The same tracker is reused, so a
        // load may follow an accepted block or a refused one.
        EXPECT_EQ(hd_upload_tracker_load(t, b.data(), b.size()), valid);
        if (valid) {
            u8* again = nullptr;
            size_t n = 0;
            ASSERT_EQ(hd_upload_tracker_save(t, &again, &n), 1) << "an accepted block saves again";
            // Saving gives back the very same bytes, so the loader may not reorder, merge or
            // normalise anything it accepts.
            EXPECT_EQ(Bytes(again, again + n), b);
            std::free(again);
        }
    }
    hd_upload_tracker_free(t);
}

}  // namespace hd_upload_tracker_test

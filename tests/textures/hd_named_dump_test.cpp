// The texture dumper: captured uploads and their tracked regions (cuts,
// coalescing, budget, eviction, copies, migration), palette records and the
// dump images they become.
#include "hd_named_fixture.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace hd_named_dump_test {

using namespace hd_fixture;
using namespace hd_named_fixture;

// Palette row. It lies below each rectangle the tests upload, so filling a texture does not
// overwrite the colours.
constexpr u16 kClutY = 500;

// One VRAM image serves each pack a test opens. Opening another pack replaces the tracked state
// but leaves VRAM, and files under the same folder name, as they were.
class HdDump : public ::testing::Test {
protected:
    // No pack is loaded here. Configurations differ by test, so a test has to call open() before
    // it uploads or notes anything.
    void SetUp() override { vram_.assign(kHdVramWords, 0); }

    // Replaces the held pack, so use only the latest returned pointer. Reopening the same name
    // points at the same dump folder, which is why looping tests delete dumps() first.
    HdNamedPack* open(const std::string& config = "", const std::string& name = "pack") {
        pack_.reset(load_pack(dir_ / name, config));
        return pack_.pack;
    }
    u16& at(u32 x, u32 y) { return vram_[size_t{y} * 1024 + x]; }
    // Fills a rectangle with f(column, row) and reports the finished upload.
    int upload(u32 x, u32 y, u32 w, u32 h, const std::function<u32(u32, u32)>& f) {
        return capture_upload(pack_.pack, vram_, x, y, w, h, f);
    }
    int upload(u32 x, u32 y, u32 w, u32 h, u16 value = 0x1234) {
        return upload(x, y, w, h, [&](u32, u32) { return value; });
    }
    // Flattens the tracked regions to {x, y, width, height, splits} in the pack's own order, so
    // comparing the result also checks the order in which remainders are stored.
    std::vector<std::array<u32, 5>> regions() const {
        std::vector<std::array<u32, 5>> out;
        for (const TrackedRegion& r : pack_->regions) out.push_back({r.x, r.y, r.width, r.height, r.splits});
        return out;
    }
    // The u and v bounds are inclusive: 0..15 samples 16 texels. The CLUT row is fixed, so a test
    // picks a palette by clut_x alone.
    HdTextureUse use(u16 page_x, u8 mode, u8 u0, u8 u1, u8 v0, u8 v1, u16 clut_x = 0) const {
        return texture_use(vram_, page_x, mode, u0, u1, v0, v1, clut_x, kClutY);
    }
    // Clears the message first so that text from an earlier call cannot satisfy a check. The tests
    // expect 1 when a record is made or changed, 0 when nothing needs recording and -1 on an
    // error.
    int note(const HdTextureUse& u, int semi = 0) {
        message_[0] = '\0';
        return hd_dump_note_use(pack_.pack, &u, semi, message_, sizeof message_);
    }
    // Turns the remaining records into dump files and releases them. Tests look at the folder only
    // after this returns, and must note a use again to get a new record.
    int finalize() {
        message_[0] = '\0';
        return hd_dump_finalize(pack_.pack, message_, sizeof message_);
    }
    fs::path dumps() const { return dir_ / "pack" / "dumps"; }
    // A 16-entry palette at (clut_x, kClutY).
    void palette(u16 clut_x, u16 base) {
        // Writes VRAM directly without reporting an upload, so the palette itself never becomes a
        // tracked region and adds nothing to the region or source counts.
        for (u16 i = 0; i < 16; ++i) at(clut_x + i, kClutY) = static_cast<u16>(base + i);
    }
    // A 16 x 16 4-bit texture at (128, 0) whose texel (c, r) is index(c, r).
    template <typename F>
    void texture4(F index) {
        ASSERT_EQ(upload(128, 0, 4, 16,
                         [&](u32 w, u32 r) {
                             u32 v = 0;
                             // Packs four indices into one word with the leftmost texel in the
                             // lowest nibble: indices 0, 1, 2, 3 give 0x3210. The mask keeps an
                             // index from spilling into its neighbour.
                             for (u32 k = 0; k < 4; ++k) v |= (index(w * 4 + k, r) & 15u) << (4 * k);
                             return v;
                         }),
                  1);
    }
    // The name a 4-bit dump of the whole 16 x 16 texture gets.
    std::string name4(u64 palette_hash, u32 first, u32 last, bool st = false) const {
        // Builds the expected name from current VRAM and not from the pack's records, so it has to
        // be called while the texture is still in place. Kind, mode, x and y keep the key's
        // defaults.
        HdReplacementKey key;
        std::vector<u16> texels;
        for (u32 r = 0; r < 16; ++r)
            for (u32 c = 0; c < 4; ++c) texels.push_back(vram_[r * 1024 + 128 + c]);
        key.texture_hash = hd_hash_texels(texels.data(), texels.size());
        key.palette_hash = palette_hash;
        // Source size counts 16-bit VRAM words while w and h count texels: 4 words hold 16
        // four-bit texels.
        key.source_width = 4;
        key.source_height = 16;
        key.w = key.h = 16;
        key.st = st;
        key.palette_first = static_cast<u8>(first);
        key.palette_last = static_cast<u8>(last);
        return hd_replacement_name_string(&key) + ".png";
    }
    u64 palette_hash(u16 clut_x, u32 count) const { return hd_hash_texels(&vram_[kClutY * 1024 + clut_x], count); }

    // Declared before pack_ and so destroyed after it: the pack is released while its directory
    // object still exists.
    ScratchDir dir_;
    PackHolder pack_;
    std::vector<u16> vram_;
    char message_[256] = {};
};

TEST_F(HdDump, WritesCutOrDropRegionsByTheSplitLimit) {
    open();
    ASSERT_EQ(upload(100, 100, 32, 32), 1);
    // With no configuration the split limit is 0, so even a single word written inside the region
    // removes all of it.
    hd_dump_invalidate_rect(pack_.pack, 110, 110, 1, 1);
    EXPECT_TRUE(regions().empty()) << "split limit 0 drops the region";

    open("MaxVRAMWriteSplits: 1\n");
    ASSERT_EQ(upload(100, 100, 32, 32), 1);
    const u64 generation = hd_pack_generation(pack_.pack);
    // The write covers columns 110..111 and rows 120..122. What remains is 20 full-width rows
    // above, 9 below (123..131), and beside the hole 10 columns on the left and 20 on the right
    // (112..131), each with split count 1.
    hd_dump_invalidate_rect(pack_.pack, 110, 120, 2, 3);
    EXPECT_EQ(hd_pack_generation(pack_.pack), generation + 1);
    using R = std::array<u32, 5>;
    EXPECT_EQ(regions(), (std::vector<R>{{100, 100, 32, 20, 1}, {100, 123, 32, 9, 1}, {100, 120, 10, 3, 1},
                                         {112, 120, 20, 3, 1}}));
    // Only the top strip contains (100, 100). It has already used its one split, so it is dropped
    // while the other three stay.
    hd_dump_invalidate_rect(pack_.pack, 100, 100, 1, 1);
    EXPECT_EQ(regions(), (std::vector<R>{{100, 123, 32, 9, 1}, {100, 120, 10, 3, 1}, {112, 120, 20, 3, 1}}));
    // The source stays as long as any remainder refers to it.
    EXPECT_EQ(pack_->live.size(), 1u);
    hd_dump_invalidate_rect(pack_.pack, 0, 0, 1024, 512);
    EXPECT_TRUE(regions().empty());
    EXPECT_TRUE(pack_->live.empty()) << "the orphaned source is retired";
    EXPECT_EQ(pack_->source_bytes, 0u);
}

TEST_F(HdDump, UploadsPastTheEdgeAreNotTrackedAndWritesWrap) {
    open();
    // 1000 + 24 is exactly 1024, so this upload still fits. Together with the next one it covers
    // the two places where the wrapped rectangle below will land.
    EXPECT_EQ(upload(1000, 10, 24, 4), 1);
    EXPECT_EQ(upload(0, 10, 76, 4), 1);
    EXPECT_EQ(upload(80, 10, 8, 4), 1);
    EXPECT_EQ(hd_dump_capture_upload(pack_.pack, 1000, 10, 100, 4, vram_.data(), vram_.size()), 0);
    // The rejected upload still invalidated both pieces of its rectangle.
    using R = std::array<u32, 5>;
    EXPECT_EQ(regions(), (std::vector<R>{{80, 10, 8, 4, 0}}));
    // A write past the bottom wraps to row 0.
    ASSERT_EQ(upload(0, 0, 8, 4), 1);
    // Three rows from 510 are 510, 511 and 0. Row 0 at column 4 hits the 8 x 4 upload, which goes
    // because the split limit is 0.
    hd_dump_invalidate_rect(pack_.pack, 4, 510, 1, 3);
    EXPECT_EQ(regions(), (std::vector<R>{{80, 10, 8, 4, 0}}));
}

TEST_F(HdDump, UploadsCoalesceOnlyWithinTheLimitAndWhileUnsampled) {
    const struct {
        // The second upload is 8 rows high: a limit of 7 keeps it apart and a limit of 8 merges
        // it, so the limit is inclusive. The last case differs from the merging one only by the
        // sampling.
        const char* config;
        bool sample_first;
        size_t sources;
    } cases[] = {{"", false, 2}, {"MaxVRAMWriteCoalesceHeight: 7\n", false, 2},
                 {"MaxVRAMWriteCoalesceHeight: 8\n", false, 1}, {"MaxVRAMWriteCoalesceHeight: 8\n", true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + (c.sample_first ? " sampled" : ""));
        open(c.config);
        ASSERT_EQ(upload(0, 0, 64, 8, [](u32 x, u32 y) { return x + y * 64; }), 1);
        // The result is ignored because a 15-bit use records nothing by default. Being sampled is
        // still enough to keep the next upload from merging into this source.
        if (c.sample_first) note(use(0, 2, 0, 15, 0, 7));
        ASSERT_EQ(upload(0, 8, 64, 8, [](u32 x, u32 y) { return 0x4000 + x + y * 64; }), 1);
        EXPECT_EQ(pack_->live.size(), c.sources);
        EXPECT_EQ(pack_->regions.size(), c.sources);
        if (c.sources == 1) {
            const Source& s = *pack_->regions[0].source;
            EXPECT_EQ((std::array<u32, 4>{s.x, s.y, s.width, s.height}), (std::array<u32, 4>{0, 0, 64, 16}));
            // A merged source is hashed anew over the union, so its hash equals that of a single
            // 64 x 16 upload.
            EXPECT_EQ(s.hash, hd_hash_vram_rect(vram_.data(), vram_.size(), 0, 0, 64, 16));
            EXPECT_EQ(pack_->source_bytes, 64u * 16 * 2);
        }
    }
}

TEST_F(HdDump, AnUploadOverTheBudgetIsRefusedAndEarlierSourcesStay) {
    open("DumpC16Textures: on\n");
    // 65536 bytes: the 64 x 64 upload takes 8192 and fits, while 256 x 256 needs 131072 and
    // cannot.
    pack_->config.max_hash_cache_bytes = 0x10000;
    ASSERT_EQ(upload(0, 0, 64, 64), 1);
    EXPECT_EQ(upload(256, 0, 256, 256), 0);
    EXPECT_EQ(pack_->dump_error, "upload snapshot exceeds bounded authoring budget");
    ASSERT_EQ(pack_->live.size(), 1u);
    EXPECT_EQ(pack_->live[0]->width, 64u);
    // The error persists: even a use of the source that was kept now fails with the stored text.
    EXPECT_EQ(note(use(0, 2, 0, 15, 0, 15)), -1);
    EXPECT_STREQ(message_, "upload snapshot exceeds bounded authoring budget");
}

TEST_F(HdDump, TheSourceAfterTheLastIsMadeByEvictingTheOldestWithItsDumps) {
    open("DumpC16Textures: true\n");
    at(0, 0) = 0x7FFF;
    // Creates the source directly, without an upload, and holds a reference so that a record can
    // be attached to it by hand.
    SourceRef first = hd_source_create(pack_.pack, 0, 0, 16, 16, vram_.data(), vram_.size(), 0);
    ASSERT_TRUE(first);
    const HdTextureUse u = use(0, 2, 0, 15, 0, 15);
    ASSERT_EQ(hd_source_add_palette_record(pack_.pack, first.get(), HdUseRect{0, 0, 16, 16}, &u, 0), 1);
    const u64 hash = first->hash;
    // Drops the test's own reference before the eviction. The hash was saved above because it is
    // still needed for the file name.
    first.reset();
    // 8191 more sources bring the total to exactly 8192. That is still within the limit, so
    // nothing has been queued yet.
    for (int i = 1; i < 8192; ++i)
        ASSERT_TRUE(hd_source_create(pack_.pack, 1, 1, 1, 1, vram_.data(), vram_.size(), 0)) << i;
    EXPECT_EQ(pack_->dumps_queued, 0u);
    // Source 8193 pushes out the first one. Its record is queued as a dump at that moment, before
    // finalize, so evicted textures are not lost.
    ASSERT_TRUE(hd_source_create(pack_.pack, 2, 2, 1, 1, vram_.data(), vram_.size(), 0));
    EXPECT_EQ(pack_->live.size(), 8192u);
    EXPECT_EQ(pack_->live.front()->x, 1u) << "the oldest was evicted";
    EXPECT_EQ(pack_->dumps_queued, 1u);
    EXPECT_EQ(pack_->records_held, 0u);
    ASSERT_EQ(finalize(), 1) << message_;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(hash));
    EXPECT_EQ(files_in(dumps()),
              std::set<std::string>{std::string("texupload-C16-") + hex + "-16x16-0-0-16x16.png"});
}

TEST_F(HdDump, CopiesRecaptureOverwrittenUploadsWhenConverted) {
    for (const bool convert : {true, false}) {
        SCOPED_TRACE(convert ? "converted" : "plain");
        open(convert ? "ConvertCopiesToWrites: on\n" : "");
        ASSERT_EQ(upload(16, 0, 16, 16, 0x1111), 1);
        ASSERT_EQ(upload(200, 0, 32, 16, [](u32 x, u32 y) { return x * 7 + y; }), 1);
        // Copy 48 x 16 from (190, 0) over the first upload at (0, 0).
        EXPECT_EQ(hd_dump_copy_begin(pack_.pack, 190, 0, 0, 0, 48, 16, vram_.data(), vram_.size()), 1);
        // The pack only observes the copy, so the test moves the words itself between begin and
        // end. Source columns 190..237 and target columns 0..47 do not overlap, so the loop order
        // does not matter.
        for (u32 y = 0; y < 16; ++y)
            for (u32 x = 0; x < 48; ++x) at(x, y) = at(190 + x, y);
        EXPECT_EQ(hd_dump_copy_end(pack_.pack, vram_.data(), vram_.size()), 1);
        // The first end consumed the pending copy, so a second one has nothing to do and returns
        // 0.
        EXPECT_EQ(hd_dump_copy_end(pack_.pack, vram_.data(), vram_.size()), 0);
        std::vector<u64> hashes;
        for (const TrackedRegion& r : pack_->regions) hashes.push_back(r.source->hash);
        const u64 copied = hd_hash_vram_rect(vram_.data(), vram_.size(), 16, 0, 16, 16);
        // The recaptured upload is appended after the untouched one at 200, with the hash of the
        // words now at (16, 0). Without conversion the overwritten upload is simply gone.
        if (convert) {
            ASSERT_EQ(pack_->regions.size(), 2u);
            EXPECT_EQ(pack_->regions[1].x, 16u);
            EXPECT_EQ(hashes[1], copied);
        } else {
            ASSERT_EQ(pack_->regions.size(), 1u);
            EXPECT_EQ(pack_->regions[0].x, 200u);
        }
    }
    // A copy past the edge is only an invalidation.
    ASSERT_EQ(upload(0, 100, 8, 8), 1);
    // Source columns would reach 1028, past 1024. The target is invalidated in begin itself, so no
    // end call follows.
    EXPECT_EQ(hd_dump_copy_begin(pack_.pack, 1020, 0, 0, 100, 8, 8, vram_.data(), vram_.size()), 0);
    EXPECT_TRUE(std::none_of(pack_->regions.begin(), pack_->regions.end(),
                             [](const TrackedRegion& r) { return r.y == 100; }));
}

TEST_F(HdDump, MigrationKeepsRegionsAndHashesAndMarksRecordsOfAnotherRootDirty) {
    open("MaxVRAMWriteSplits: 2\n");
    ASSERT_EQ(upload(0, 0, 64, 16, [](u32 x, u32 y) { return x ^ y; }), 1);
    ASSERT_EQ(upload(64, 0, 64, 16, 0x2222), 1);
    // Punches a hole inside the first upload, leaving four pieces. With the second upload that
    // makes the five regions counted after migration.
    hd_dump_invalidate_rect(pack_.pack, 8, 4, 4, 4);
    ASSERT_EQ(note(use(64, 2, 0, 7, 0, 7)), 0) << "15-bit uses record nothing by default";
    palette(0, 0x10);
    ASSERT_EQ(note(use(64, 0, 0, 15, 0, 15)), 1);
    HdNamedPack* old = pack_.pack;
    ASSERT_EQ(finalize(), 1);
    ASSERT_TRUE(pack_->live[1]->records.empty()) << "finalize released the records";
    // Finalize emptied the source's records, so the same use makes a new one, which the checkpoint
    // can then leave clean.
    ASSERT_EQ(note(use(64, 0, 0, 15, 0, 15)), 1);
    // A checkpoint dumps the record and keeps it, clean.
    ASSERT_EQ(hd_dump_checkpoint(old, message_, sizeof message_), 1) << message_;
    ASSERT_EQ(pack_->live[1]->dirty, 0);

    // Describes regions by value, with the source's hash in place of its pointer, because migrated
    // sources are clones at other addresses.
    const auto describe = [](const HdNamedPack* p) {
        std::vector<std::array<u64, 6>> out;
        for (const TrackedRegion& r : p->regions)
            out.push_back({r.x, r.y, r.width, r.height, r.splits, r.source->hash});
        return out;
    };
    for (const bool same_root : {true, false}) {
        SCOPED_TRACE(same_root ? "same root" : "other root");
        PackHolder next(load_pack(dir_ / (same_root ? "pack" : "other")));
        ASSERT_TRUE(hd_dump_migrate(next.pack, old));
        EXPECT_EQ(describe(next.pack), describe(old));
        ASSERT_EQ(next->live.size(), 2u);
        EXPECT_EQ(next->live[0]->owner, next.pack);
        EXPECT_EQ(next->regions.size(), 5u);
        EXPECT_EQ(next->source_bytes, old->source_bytes);
        EXPECT_EQ(next->records_held, 1u);
        // The checkpoint wrote its dump under the old root. A pack with the same root shares the
        // history and has nothing to redo, while another root still needs the file.
        EXPECT_EQ(next->live[1]->dirty, same_root ? 0 : 1);
        EXPECT_EQ(next->history == old->history, same_root);
        // Clones are the new pack's own: cutting them leaves the old pack alone.
        hd_dump_invalidate_rect(next.pack, 0, 0, 1024, 512);
        EXPECT_EQ(old->regions.size(), 5u);
    }
    // A budget below the tracked bytes refuses.
    PackHolder small(load_pack(dir_ / "small", "MaxHashCacheVRAMUsageMB: 0\n"));
    // The two sources hold 2 x 64 x 16 words, or 4096 bytes, which is more than a budget of 0.
    EXPECT_FALSE(hd_dump_migrate(small.pack, old));
    EXPECT_TRUE(hd_dump_migrate(old, old));
}

TEST_F(HdDump, FourBitDumpsNeedTheWholeThresholdWidth) {
    const struct {
        u8 u_max;
        // Uses widen to whole VRAM words: 0..14 touches four words and dumps all 16 texels, while
        // 0..11 touches three, giving 12 texels, and leaves no file although the note still
        // succeeds.
        size_t files;
    } cases[] = {{15, 1}, {14, 1}, {11, 0}};
    std::string dumped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.u_max);
        fs::remove_all(dumps());
        open();
        palette(0, 0x0400);
        texture4([](u32 x, u32 y) { return (x + y) & 15; });
        ASSERT_EQ(note(use(128, 0, 0, c.u_max, 0, 15)), 1);
        ASSERT_EQ(finalize(), 1) << message_;
        const auto files = files_in(dumps());
        ASSERT_EQ(files.size(), c.files);
        if (c.files == 0) continue;
        EXPECT_EQ(*files.begin(), name4(palette_hash(0, 16), 0, 15));
        const Image image = decode_file(dumps() / *files.begin());
        ASSERT_EQ(image.width, 16u);
        ASSERT_EQ(image.height, 16u);
        // Texel (5, 3): index 8, colour 0x0408: red 8, green 0, blue 1.
        const u8* p = &image.pixels[(3 * 16 + 5) * 4];
        EXPECT_EQ((std::array<u8, 4>{p[0], p[1], p[2], p[3]}), (std::array<u8, 4>{widen5(8), 0, widen5(1), 255}));
    }
}

TEST_F(HdDump, PalettesMakeRecordsAndUsesGrowThem) {
    open();
    palette(0, 0x0100);
    palette(16, 0x0200);
    texture4([](u32 x, u32 y) { return x ^ y; });
    EXPECT_EQ(note(use(128, 0, 0, 7, 0, 15, 0)), 1);
    // Four-bit columns 0..7 are words 0 and 1, and 8..15 are words 2 and 3. The record grows to 4
    // words, so the later 4..11 lies inside it.
    EXPECT_EQ(note(use(128, 0, 8, 15, 0, 15, 0)), 1) << "the record grows";
    EXPECT_EQ(note(use(128, 0, 4, 11, 0, 15, 0)), 0) << "inside the record";
    EXPECT_EQ(note(use(128, 0, 4, 11, 0, 15, 0), 1), 1) << "first semi-transparent use";
    // The same texels under another palette get a record of their own. It stays opaque, so only
    // the first dump's name carries the ST mark.
    EXPECT_EQ(note(use(128, 0, 0, 15, 0, 15, 16)), 1);
    ASSERT_EQ(pack_->regions.size(), 1u);
    const Source& s = *pack_->regions[0].source;
    ASSERT_EQ(s.records.size(), 2u);
    EXPECT_EQ((std::array<u32, 4>{s.records[0].x, s.records[0].y, s.records[0].width, s.records[0].height}),
              (std::array<u32, 4>{0, 0, 4, 16}));
    EXPECT_EQ(s.records[0].semi, 1);
    EXPECT_EQ(pack_->records_held, 2u);
    ASSERT_EQ(finalize(), 1) << message_;
    EXPECT_EQ(files_in(dumps()), (std::set<std::string>{name4(palette_hash(0, 16), 0, 15, true),
                                                        name4(palette_hash(16, 16), 0, 15)}));
    EXPECT_EQ(pack_->dumps_queued, 2u);
}

TEST_F(HdDump, AlphaFollowsTheColourTheUseAndTheForcedOpacity) {
    const struct {
        const char* config;
        int semi;
        bool st;
        u8 alpha_black, alpha_semi;
    } cases[] = {{"", 0, false, 255, 255}, {"", 1, true, 0x8F, 0x8F},
                 {"DumpTextureForceAlphaChannel: true\n", 1, false, 255, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + std::to_string(c.semi));
        fs::remove_all(dumps());
        open(c.config);
        // Indices 0, 1, 2 are 0x0000, 0x8000 and 0x801F; index 3 is 0x001F.
        palette(0, 0);
        at(0, kClutY) = 0x0000;
        at(1, kClutY) = 0x8000;
        at(2, kClutY) = 0x801F;
        // The texture uses indices 0..3 only, so the expected name has the range 0..3 and a hash
        // of four palette entries.
        at(3, kClutY) = 0x001F;
        texture4([](u32 x, u32) { return x & 3; });
        ASSERT_EQ(note(use(128, 0, 0, 15, 0, 15), c.semi), 1);
        ASSERT_EQ(finalize(), 1) << message_;
        const auto files = files_in(dumps());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(*files.begin(), name4(palette_hash(0, 4), 0, 3, c.st));
        const Image image = decode_file(dumps() / *files.begin());
        ASSERT_EQ(image.pixels.size(), 16u * 16 * 4);
        const u8* p = image.pixels.data();
        // Only the forced-opacity case has a non-empty configuration. There even 0x0000 becomes
        // opaque; otherwise it is fully transparent whether or not the use is semi-transparent.
        const u8 transparent = c.config[0] ? 255 : 0;
        EXPECT_EQ((std::array<u8, 16>{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12],
                                      p[13], p[14], p[15]}),
                  (std::array<u8, 16>{0, 0, 0, transparent, 0, 0, 0, c.alpha_black, 255, 0, 0, c.alpha_semi, 255, 0, 0,
                                      255}));
    }
}

TEST_F(HdDump, AReducedPaletteRangeNamesAndHashesTheUsedEntries) {
    open();
    palette(0, 0x0300);
    texture4([](u32 x, u32 y) { return 2 + (x + y) % 4; });
    ASSERT_EQ(note(use(128, 0, 0, 15, 0, 15)), 1);
    ASSERT_EQ(finalize(), 1) << message_;
    // The hash covers entries 0..3: as many as the range 2..5 holds, from entry 0.
    EXPECT_EQ(files_in(dumps()), std::set<std::string>{name4(palette_hash(0, 4), 2, 5)});
    open("ReducePaletteRange: false\n", "pack");
    // The new pack tracks no regions, so the texture has to be uploaded again. The palette is
    // still in VRAM.
    texture4([](u32 x, u32 y) { return 2 + (x + y) % 4; });
    ASSERT_EQ(note(use(128, 0, 0, 15, 0, 15)), 1);
    ASSERT_EQ(finalize(), 1) << message_;
    // The reduced-range dump from the first half is still in the folder, so this looks for one
    // name instead of comparing the whole set.
    EXPECT_EQ(files_in(dumps()).count(name4(palette_hash(0, 16), 0, 15)), 1u);
}

TEST_F(HdDump, AWorkerFailureStopsTheNextNoteAndFinalize) {
    open("DumpC16Textures: 1\n");
    // A plain file at the folder's path makes creating the directory fail. The note still
    // succeeds, and the failure only shows in finalize.
    std::ofstream(dumps()) << "a file where the folder belongs";
    ASSERT_EQ(upload(0, 0, 16, 16), 1);
    ASSERT_EQ(note(use(0, 2, 0, 15, 0, 15)), 1);
    EXPECT_EQ(finalize(), -1);
    const std::string expected = "cannot create texture dump directory: ";
    EXPECT_EQ(std::string(message_).rfind(expected, 0), 0u) << message_;
    EXPECT_GT(std::strlen(message_), expected.size());
    const std::string first = message_;
    // After a worker failure the pack refuses further notes and repeats the first message, which
    // the statistics report as well.
    EXPECT_EQ(note(use(0, 2, 0, 15, 0, 15)), -1);
    EXPECT_EQ(first, message_);
    HdPackStats stats;
    hd_pack_stats(pack_.pack, &stats);
    EXPECT_EQ(stats.message, first);
}

TEST_F(HdDump, TheHistoryForgetsItsOldestNameAt8192) {
    open("DumpC16Textures: 1\n");
    for (int i = 0; i < 8192; ++i) {
        const std::string name = "old-" + std::to_string(i);
        // The set answers lookups and the queue gives the age, so both must receive the same
        // names. With 8192 in place, one new dump has to push out old-0.
        pack_->history->names.insert(name);
        pack_->history->order.push_back(name);
    }
    ASSERT_EQ(upload(0, 0, 16, 16), 1);
    ASSERT_EQ(note(use(0, 2, 0, 15, 0, 15)), 1);
    ASSERT_EQ(finalize(), 1) << message_;
    EXPECT_EQ(pack_->history->names.size(), 8192u);
    EXPECT_EQ(pack_->history->names.count("old-0"), 0u);
    EXPECT_EQ(pack_->history->names.count("old-1"), 1u);
    EXPECT_EQ(pack_->history->order.back().rfind("texupload-C16-", 0), 0u);
    // A name already in the history is not queued again.
    ASSERT_EQ(note(use(0, 2, 0, 15, 0, 15)), 1);
    ASSERT_EQ(finalize(), 1);
    // The second note made a new record because finalize had released the old one, but its name
    // was already in the history, so the count stays at 1.
    EXPECT_EQ(pack_->dumps_queued, 1u);
}

}  // namespace hd_named_dump_test

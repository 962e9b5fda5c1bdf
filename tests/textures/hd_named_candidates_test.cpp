// The candidate search of hash-named packs: texupload entries through the
// tracked uploads under a draw, texpage entries through hashed page regions,
// the palette check against VRAM, ST preference, ordering, the budgets and
// the memo of answers.
#include "hd_named_fixture.h"

namespace hd_named_candidates_test {

using namespace hd_fixture;
using namespace hd_named_fixture;

constexpr u16 kClutY = 500;

struct Found {
    int result = 0;
    std::vector<HdCandidate> list;
};

class HdCandidates : public ::testing::Test {
protected:
    void SetUp() override {
        vram_.assign(kHdVramWords, 0);
        pack_.reset(load_pack(dir_ / "pack"));
    }
    u16& at(u32 x, u32 y) { return vram_[size_t{y} * 1024 + x]; }
    // Fills a rectangle with f(column, row) and reports the finished upload.
    void upload(u32 x, u32 y, u32 w, u32 h, const std::function<u32(u32, u32)>& f) {
        ASSERT_EQ(capture_upload(pack_.pack, vram_, x, y, w, h, f), 1);
    }
    // The hash the dumper names an upload of this rectangle by.
    u64 hash_of(u32 x, u32 y, u32 w, u32 h) const {
        return hd_hash_vram_rect(vram_.data(), vram_.size(), static_cast<u16>(x), static_cast<u16>(y),
                                 static_cast<u16>(w), static_cast<u16>(h));
    }
    // Adds an entry to the loaded pack's index; its 1-based entry number.
    u64 entry(u8 kind, u8 mode, u64 hash, u16 sw, u16 sh, u16 x, u16 y, u16 w, u16 h, u8 st = 0, u64 palette = 0,
              u8 first = 0, u8 last = 0) {
        HdReplacementKey key;
        key.kind = kind;
        key.mode = mode;
        key.texture_hash = hash;
        key.source_width = sw;
        key.source_height = sh;
        key.x = x;
        key.y = y;
        key.w = w;
        key.h = h;
        key.st = st;
        key.palette_hash = palette;
        key.palette_first = first;
        key.palette_last = last;
        EXPECT_TRUE(hd_replacement_key_valid(&key));
        hd_pack_add_entry(pack_.pack, &key, dir_ / "pack" / "replacements" / (hd_replacement_name_string(&key) + ".png"));
        return pack_->entries.size();
    }
    HdTextureUse use(u16 page_x, u8 mode, u8 u0, u8 u1, u8 v0, u8 v1, u16 clut_x = 0) const {
        return texture_use(vram_, page_x, mode, u0, u1, v0, v1, clut_x, kClutY);
    }
    Found collect(const HdTextureUse& u, int prefer = 0) {
        Found f;
        HdCandidate out[64];
        size_t count = 99;
        f.result = hd_pack_collect_candidates(pack_.pack, &u, prefer, out, 64, &count);
        f.list.assign(out, out + count);
        return f;
    }
    // {entry, u start, v start, u size, v size} of each candidate.
    static std::vector<std::array<s64, 5>> boxes(const Found& f) {
        std::vector<std::array<s64, 5>> out;
        for (const HdCandidate& c : f.list)
            out.push_back({static_cast<s64>(c.entry), c.u_start, c.v_start, c.u_size, c.v_size});
        return out;
    }
    // A 16-entry palette at (0, kClutY).
    void palette() {
        for (u16 i = 0; i < 16; ++i) at(i, kClutY) = static_cast<u16>(0x421 * (i + 1));
        ASSERT_EQ(hd_dump_capture_upload(pack_.pack, 0, kClutY, 16, 1, vram_.data(), vram_.size()), 1);
    }
    u64 palette_hash(u32 count) const { return hd_hash_texels(&vram_[size_t{kClutY} * 1024], count); }

    ScratchDir dir_;
    PackHolder pack_;
    std::vector<u16> vram_;
};

TEST_F(HdCandidates, TwoUploadsUnderOneDrawGiveDisjointCandidatesTheLargerFirst) {
    upload(528, 0, 8, 16, [](u32 c, u32 r) { return 0x100 + c + r; });
    upload(512, 0, 16, 16, [](u32 c, u32 r) { return 0x200 + c * r; });
    const u64 narrow = entry(0, 2, hash_of(528, 0, 8, 16), 8, 16, 0, 0, 8, 16);
    const u64 wide = entry(0, 2, hash_of(512, 0, 16, 16), 16, 16, 0, 0, 16, 16);
    const Found f = collect(use(512, 2, 0, 23, 0, 15));
    ASSERT_EQ(f.result, 1);
    EXPECT_EQ(boxes(f), (std::vector<std::array<s64, 5>>{{s64(wide), 0, 0, 16, 16}, {s64(narrow), 16, 0, 8, 16}}));
    EXPECT_EQ(f.list[1].u_offset, 16) << "the narrow upload starts 16 texels into the page";
    EXPECT_EQ(f.list[0].key.kind, 0);
    EXPECT_STREQ(f.list[0].path, pack_->entries[wide - 1].path.c_str());
    // The sampled box decides what is reported: only the wide one's columns 2..9.
    EXPECT_EQ(boxes(collect(use(512, 2, 2, 9, 4, 5))), (std::vector<std::array<s64, 5>>{{s64(wide), 2, 4, 8, 2}}));
}

TEST_F(HdCandidates, TexpageEntriesComeBeforeTexuploadOnesOfAnySize) {
    upload(512, 0, 16, 16, [](u32 c, u32 r) { return 0x300 + c + 16 * r; });
    for (u32 r = 0; r < 16; ++r)
        for (u32 c = 16; c < 24; ++c) at(512 + c, r) = static_cast<u16>(0x5000 + c * r);
    const u64 upload_entry = entry(0, 2, hash_of(512, 0, 16, 16), 16, 16, 0, 0, 16, 16);
    const u64 same_area = entry(1, 2, hash_of(512, 0, 16, 16), 256, 256, 0, 0, 16, 16);
    const u64 smaller = entry(1, 2, hash_of(528, 2, 8, 8), 256, 256, 16, 2, 8, 8);
    const HdTextureUse draw = use(512, 2, 0, 23, 0, 15);
    EXPECT_EQ(boxes(collect(draw)), (std::vector<std::array<s64, 5>>{{s64(same_area), 0, 0, 16, 16},
                                                                      {s64(smaller), 16, 2, 8, 8},
                                                                      {s64(upload_entry), 0, 0, 16, 16}}));
    // A write inside a page region drops its cached hash and the answers over
    // it: that texpage entry goes, the others stay.
    at(530, 5) ^= 1;
    hd_dump_invalidate_rect(pack_.pack, 530, 5, 1, 1);
    EXPECT_EQ(boxes(collect(draw)), (std::vector<std::array<s64, 5>>{{s64(same_area), 0, 0, 16, 16},
                                                                     {s64(upload_entry), 0, 0, 16, 16}}));
}

TEST_F(HdCandidates, FourBitEntriesMatchOnlyTheirPaletteInVram) {
    palette();
    upload(128, 0, 4, 16, [](u32 c, u32 r) { return 0x3210 + c + r; });
    const u64 hash = hash_of(128, 0, 4, 16);
    const u64 full = entry(0, 0, hash, 4, 16, 0, 0, 16, 16, 0, palette_hash(16), 0, 15);
    // A reduced range 2..5 is hashed from the CLUT's entry 0, as the dumper names it.
    const u64 reduced = entry(0, 0, hash, 4, 16, 0, 0, 16, 16, 0, palette_hash(4), 2, 5);
    entry(0, 0, hash, 4, 16, 0, 0, 16, 16, 0, palette_hash(16) ^ 1, 0, 15);
    const HdTextureUse draw = use(128, 0, 0, 15, 0, 15, 0);
    Found f = collect(draw);
    ASSERT_EQ(f.result, 1);
    EXPECT_EQ(boxes(f), (std::vector<std::array<s64, 5>>{{s64(full), 0, 0, 16, 16}, {s64(reduced), 0, 0, 16, 16}}));
    // The game rewrites CLUT entry 9: the full-range entry no longer matches.
    at(9, kClutY) = 0x7FFF;
    hd_dump_invalidate_rect(pack_.pack, 9, kClutY, 1, 1);
    EXPECT_EQ(boxes(collect(draw)), (std::vector<std::array<s64, 5>>{{s64(reduced), 0, 0, 16, 16}}));
    // A CLUT that is not 16-aligned matches nothing.
    EXPECT_EQ(collect(use(128, 0, 0, 15, 0, 15, 8)).result, 0);
}

TEST_F(HdCandidates, OfTwoEntriesDifferingInStTheRequestedPreferenceWins) {
    upload(512, 0, 16, 16, [](u32 c, u32 r) { return 0x400 + c + r; });
    const u64 hash = hash_of(512, 0, 16, 16);
    const u64 plain = entry(0, 2, hash, 16, 16, 0, 0, 16, 16, 0);
    const u64 st = entry(0, 2, hash, 16, 16, 0, 0, 16, 16, 1);
    const HdTextureUse draw = use(512, 2, 0, 15, 0, 15);
    for (const auto& [prefer, want] : {std::pair{1, st}, std::pair{0, plain}}) {
        const Found f = collect(draw, prefer);
        ASSERT_EQ(f.result, 1);
        ASSERT_EQ(f.list.size(), 1u);
        EXPECT_EQ(f.list[0].entry, want) << "preference " << prefer;
        EXPECT_EQ(f.list[0].key.st, want == st);
    }
}

TEST_F(HdCandidates, AnImageRectangleOutsideTheBoxGivesNothing) {
    upload(512, 0, 16, 16, [](u32 c, u32 r) { return 0x500 + c + r; });
    entry(0, 2, hash_of(512, 0, 16, 16), 16, 16, 0, 0, 8, 16);
    EXPECT_EQ(collect(use(512, 2, 8, 15, 0, 15)).result, 0);
    EXPECT_EQ(collect(use(512, 2, 7, 15, 0, 15)).result, 1);
}

TEST_F(HdCandidates, TooManyCandidatesOrVisitsGiveMinusOneAndAnEmptyList) {
    upload(512, 0, 128, 1, [](u32 c, u32) { return 0x600 + c; });
    const u64 hash = hash_of(512, 0, 128, 1);
    for (u16 w = 1; w <= 64; ++w) entry(0, 2, hash, 128, 1, 0, 0, w, 1);
    const HdTextureUse draw = use(512, 2, 0, 127, 0, 0);
    Found f = collect(draw);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.list.size(), 64u);
    EXPECT_EQ(f.list[0].width, 64) << "the largest first";
    entry(0, 2, hash, 128, 1, 0, 0, 65, 1);
    hd_lookup_forget_answers(pack_.pack);
    f = collect(draw);
    EXPECT_EQ(f.result, -1);
    EXPECT_TRUE(f.list.empty());

    // 4097 index visits: entries of another source size are visited, then skipped.
    HdPackStats before;
    hd_pack_stats(pack_.pack, &before);
    for (u16 k = 0; k < 4032; ++k) entry(0, 2, hash, 256, 256, static_cast<u16>(k % 256), static_cast<u16>(k / 256), 1, 1);
    hd_lookup_forget_answers(pack_.pack);
    EXPECT_EQ(collect(draw).result, -1);
    EXPECT_EQ(collect(use(512, 2, 0, 126, 0, 0)).result, -1) << "a second search over the budget";
    HdPackStats after;
    hd_pack_stats(pack_.pack, &after);
    EXPECT_EQ(after.notes_count, before.notes_count + 1);
    EXPECT_NE(std::string(after.message).find("page candidate geometry/hash budget exceeded"), std::string::npos);
}

TEST_F(HdCandidates, TheMemoAnswersARepeatedDrawUntilAnUpload) {
    palette();
    upload(128, 0, 4, 16, [](u32 c, u32 r) { return 0x1111 * ((c + r) & 3); });
    entry(0, 0, hash_of(128, 0, 4, 16), 4, 16, 0, 0, 16, 16, 0, palette_hash(16), 0, 15);
    const HdTextureUse draw = use(128, 0, 0, 15, 0, 15);
    ASSERT_EQ(collect(draw).result, 1);
    // The palette changes behind the pack's back: the memo still answers.
    at(3, kClutY) = 0;
    EXPECT_EQ(collect(draw).result, 1);
    // Any upload empties the memo: the same draw is collected afresh.
    upload(900, 300, 2, 2, [](u32, u32) { return 7; });
    EXPECT_EQ(collect(draw).result, 0);
    // Too small an output: -1 after the answer was memoized.
    at(3, kClutY) = 0x421 * 4;
    upload(900, 300, 2, 2, [](u32, u32) { return 8; });
    HdCandidate one;
    size_t count = 5;
    EXPECT_EQ(hd_pack_collect_candidates(pack_.pack, &draw, 0, &one, 0, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(hd_pack_find_candidate(pack_.pack, &draw, &one), 1);
    EXPECT_EQ(one.u_size, 16);
}

TEST_F(HdCandidates, RefusedArgumentsAndAmbiguousEntries) {
    HdTextureUse draw = use(512, 2, 0, 15, 0, 15);
    HdCandidate out[1];
    size_t count = 3;
    EXPECT_EQ(hd_pack_collect_candidates(nullptr, &draw, 0, out, 1, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(hd_pack_collect_candidates(pack_.pack, &draw, 0, nullptr, 1, &count), -1);
    EXPECT_EQ(hd_pack_collect_candidates(pack_.pack, &draw, 0, out, 1, nullptr), -1);
    draw.vram = nullptr;
    EXPECT_EQ(hd_pack_collect_candidates(pack_.pack, &draw, 0, out, 1, &count), 0) << "an invalid use";

    upload(512, 0, 16, 16, [](u32 c, u32 r) { return 0x700 + c + r; });
    const u64 e = entry(0, 2, hash_of(512, 0, 16, 16), 16, 16, 0, 0, 16, 16);
    pack_->entries[e - 1].ambiguous = true;
    const Found f = collect(use(512, 2, 0, 15, 0, 15));
    EXPECT_EQ(f.result, 2);
    EXPECT_TRUE(f.list.empty());
}

}  // namespace hd_named_candidates_test

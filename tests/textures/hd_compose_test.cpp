// Composed replacement images against pictures computed here: candidates
// over the draw's VRAM texels, scaling, the alpha classes, the linear filter
// and the session's cache; and the per-draw lookup of a hash-named pack
// choosing one image or a composition.
#include "hd_named_fixture.h"

#include "textures/hd_session.h"
#include "textures/hd_session_state.h"
#include "textures/hd_track.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace hd_compose_test {

using namespace hd_fixture;
using namespace hd_named_fixture;

using Pixel = std::array<u8, 4>;

// An RGBA image made here.
struct Picture {
    u32 width = 0, height = 0;
    // Rows are packed with no padding, so pixel (x, y) starts at byte (y * width + x) * 4: in a
    // picture 32 wide, (2, 1) starts at byte 136.
    Bytes rgba;
    Pixel at(u32 x, u32 y) const {
        const u8* p = &rgba[(size_t{y} * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    // Passes the address of rgba's own bytes, so the Picture must stay alive and keep its size
    // while the ref is in use. The fourth value is the length of a row in bytes.
    HdImageRef ref() const { return HdImageRef{rgba.data(), width, height, width * 4, nullptr}; }
};

// Red tells the column, green the row and blue the picture: (3, 2) with tag 10 is (61, 61, 10,
// 255). Red wraps from x = 13 on (261 becomes 5), but the columns of a 32-pixel picture still all
// differ, so a shifted or swapped pixel shows up.
Picture make_picture(u32 w, u32 h, u8 tag) {
    Picture p{w, h, Bytes(size_t{w} * h * 4)};
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            u8* q = &p.rgba[(size_t{y} * w + x) * 4];
            q[0] = static_cast<u8>(x * 20 + 1), q[1] = static_cast<u8>(y * 30 + 1), q[2] = tag, q[3] = 255;
        }
    return p;
}

// Takes the pixels row by row from the top left. The list must hold w * h of them; the count is
// not checked.
Picture from_pixels(u32 w, u32 h, std::initializer_list<Pixel> pixels) {
    Picture p{w, h, {}};
    for (const Pixel& q : pixels) p.rgba.insert(p.rgba.end(), q.begin(), q.end());
    return p;
}

// The console's texel as an RGBA pixel: c * 255 / 31 rounded, alpha 0 for
// the value 0, 128 with the mask bit.
Pixel console_pixel(u16 c) {
    auto widen = [](u32 v) { return static_cast<u8>(std::lround(v * 255.0 / 31.0)); };
    // The whole halfword is tested for 0 before the mask bit, so 0 and 0x8000 are both black but
    // get alpha 0 and 128. Red sits in the low five bits, blue in bits 10 to 14.
    return {widen(c & 31), widen(c >> 5 & 31), widen(c >> 10 & 31),
            static_cast<u8>(c == 0 ? 0 : (c & 0x8000) ? 128 : 255)};
}

TEST(HdExpand5, EveryFiveBitValueWidensToTheNearestEightBitOne) {
    for (u32 c = 0; c < 32; ++c) {
        EXPECT_EQ(hd_expand5(c), std::lround(c * 255.0 / 31.0)) << c;
        // The same rounding in integers: adding 15 before dividing by 31 rounds up from a
        // remainder of 16. For c = 3, 765 / 31 is 24.68 and 780 / 31 gives 25. An odd divisor
        // leaves no ties, so both formulas agree.
        EXPECT_EQ(hd_expand5(c), (c * 255 + 15) / 31) << c;
    }
    EXPECT_EQ((std::array<u8, 5>{hd_expand5(0), hd_expand5(1), hd_expand5(2), hd_expand5(3), hd_expand5(30)}),
              (std::array<u8, 5>{0, 8, 16, 25, 247}));
}

// Gives each test a zeroed VRAM of its own and a session on a pack folder without images. The
// tests pass candidates and pictures straight to compose(), so no image file or decoding is
// involved, and compare the result with the pictures and with console_pixel().
class HdCompose : public ::testing::Test {
protected:
    void SetUp() override {
        vram_.assign(kHdVramWords, 0);
        // The module gets a pointer into vram_, so the vector must not be resized while it is
        // bound.
        hd_bind_vram(vram_.data());
        open();
    }
    // The session is closed while VRAM is still bound, and the pointer is dropped before vram_ is
    // destroyed with the fixture.
    void TearDown() override {
        hd_session_close();
        hd_bind_vram(nullptr);
    }
    // Tests may call this again to reopen the same pack folder with another configuration; SetUp
    // has already opened it with none.
    void open(const std::string& config = "") {
        const fs::path root = dir_ / "pack";
        fs::create_directories(root);
        std::error_code ec;
        // An empty config must mean no file at all, so one left by an earlier call is removed. The
        // error code keeps a missing file from throwing.
        fs::remove(root / "config.yaml", ec);
        if (!config.empty()) write_bytes(root / "config.yaml", Bytes(config.begin(), config.end()));
        char error[256] = "";
        ::testing::internal::CaptureStdout();
        const bool opened = hd_session_open(root.string().c_str(), 1, 0, error, sizeof error);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(opened) << error;
    }
    u16& at(u32 x, u32 y) { return vram_[size_t{y} * 1024 + x]; }
    // Both ends of each range are included: u 0 to 15 is 16 texels wide.
    HdTextureUse use(u16 page_x, u8 mode, u8 u0, u8 u1, u8 v0, u8 v1) const {
        return texture_use(vram_, page_x, mode, u0, u1, v0, v1, 0, 500);
    }
    // A candidate whose image spans (ou, ov) + (w, h) and which covers the
    // whole of that box.
    static HdCandidate candidate(u64 entry, s32 ou, s32 ov, u16 w, u16 h, u8 st = 0) {
        HdCandidate c;
        c.entry = entry;
        c.key.st = st;
        c.u_offset = c.u_start = ou;
        c.v_offset = c.v_start = ov;
        c.width = c.u_size = w;
        c.height = c.v_size = h;
        return c;
    }
    // Runs the two steps in the order they need: the signature call is given clut first, then the
    // build receives the same array together with the signature. There must be one picture for
    // each candidate, as both arrays share one count; a null picture becomes an empty ref. The
    // signature is moved away, so a test that wants it has to compute it again.
    std::shared_ptr<Composition> compose(const HdTextureUse& u, const std::vector<HdCandidate>& candidates,
                                         const std::vector<const Picture*>& pictures) {
        std::vector<u64> signature;
        u16 clut[256];
        hd_composition_signature(&signature, &u, candidates.data(), candidates.size(), clut);
        std::vector<HdImageRef> refs;
        for (const Picture* p : pictures) refs.push_back(p ? p->ref() : HdImageRef{});
        return hd_composition_build(&u, candidates.data(), refs.data(), candidates.size(), std::move(signature),
                                    clut);
    }
    static Pixel pixel(const Composition& c, u32 x, u32 y) {
        const u8* p = &c.pixels[(size_t{y} * c.width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    // A 16 x 8 15-bit texture at (512, 0) with the transparent 0 and a
    // masked black in its middle columns.
    void texture() {
        // The + 1 keeps each texel from being the transparent 0, and the largest value, 479, stays
        // clear of bit 15. Row 3 carries the mask bit in all its columns, so it must come out with
        // alpha 128.
        for (u32 v = 0; v < 8; ++v)
            for (u32 u = 0; u < 16; ++u) at(512 + u, v) = static_cast<u16>((u * 2 + v * 64 + 1) | (v == 3 ? 0x8000 : 0));
        at(518, 0) = 0;
        at(519, 0) = 0x8000;
    }
    // Valid only while a session is open, since the pointer is followed unchecked.
    HdTextureSession& session() { return *hd_module().session; }

    ScratchDir dir_;
    std::vector<u16> vram_;
};

TEST_F(HdCompose, SideBySideImagesShowOnTheirPartsAndVramBetween) {
    texture();
    // The left image at the texels' size, then at twice it: the composition
    // takes the larger scale and the VRAM texels are scaled by nearest.
    for (const u32 s : {1u, 2u}) {
        // The right image stays at 6 x 8 in both rounds. With s = 2 the composition is 32 x 16 and
        // each right-hand pixel is expected twice in both directions.
        const Picture left = make_picture(6 * s, 8 * s, 10), right = make_picture(6, 8, 20);
        // Another entry at the other scale: the signature names entries, not image sizes.
        const auto c = compose(use(512, 2, 0, 15, 0, 7), {candidate(s, 0, 0, 6, 8), candidate(9, 10, 0, 6, 8)},
                               {&left, &right});
        ASSERT_TRUE(c);
        ASSERT_EQ(c->width, 16 * s);
        ASSERT_EQ(c->height, 8 * s);
        // Bits 0 and 1: both candidates had an image to show.
        EXPECT_EQ(c->image_mask, 3u);
        EXPECT_NE(c->identity & (u64{1} << 63), 0u);
        for (u32 y = 0; y < 8 * s; ++y)
            for (u32 x = 0; x < 16 * s; ++x) {
                // With s = 2, x 0 to 11 is the left image pixel for pixel, 12 to 19 shows VRAM
                // columns 6 to 9, and 20 to 31 the right image, where x = 21 gives its column 21 /
                // 2 - 10 = 0.
                const Pixel want = x < 6 * s    ? left.at(x, y)
                                   : x >= 10 * s ? right.at(x / s - 10, y / s)
                                                 : console_pixel(at(512 + x / s, y / s));
                ASSERT_EQ(pixel(*c, x, y), want) << "scale " << s << ": " << x << ", " << y;
            }
        // Written out as literals, so these two texels do not depend on console_pixel().
        EXPECT_EQ(pixel(*c, 6 * s, 0), (Pixel{0, 0, 0, 0}));
        EXPECT_EQ(pixel(*c, 7 * s, 0), (Pixel{0, 0, 0, 128}));
    }
}

// The image has one pixel for each texel, so no scaling interferes. With ST 1, opaque black comes
// out with alpha 0, and alphas 200 and 100 both become 128. With ST 0, opaque black stays as it
// is, 200 becomes 255, and 100 turns the pixel into all zeros.
TEST_F(HdCompose, AlphaClassesOfStAndPlainImages) {
    const Picture image = from_pixels(4, 1, {{0, 0, 0, 255}, {10, 20, 30, 200}, {0, 0, 0, 0}, {0, 0, 0, 100}});
    const struct {
        u8 st;
        std::array<Pixel, 4> want;
    } cases[] = {
        {1, {Pixel{0, 0, 0, 0}, Pixel{10, 20, 30, 128}, Pixel{0, 0, 0, 0}, Pixel{0, 0, 0, 128}}},
        {0, {Pixel{0, 0, 0, 255}, Pixel{10, 20, 30, 255}, Pixel{0, 0, 0, 0}, Pixel{0, 0, 0, 0}}},
    };
    for (const auto& k : cases) {
        const auto c = compose(use(512, 2, 0, 3, 0, 0), {candidate(1, 0, 0, 4, 1, k.st)}, {&image});
        ASSERT_TRUE(c);
        for (u32 x = 0; x < 4; ++x) EXPECT_EQ(pixel(*c, x, 0), k.want[x]) << "ST " << int(k.st) << ", pixel " << x;
    }
}

TEST_F(HdCompose, TheLinearFilterBlendsOnlyNeighboursOfTheSameClass) {
    // Two image pixels over four texels: nearest takes each twice, the
    // filter weighs them 3:1 and 1:3 in the middle (channel + 0.5, truncated).
    const Picture opaque = from_pixels(2, 1, {{0, 10, 0, 255}, {200, 10, 40, 255}});
    // The same colours with the second pixel transparent. Texel 1 then keeps its nearer pixel
    // unblended, and texel 2, whose nearer pixel is the hole, becomes all zeros without the hidden
    // colour.
    const Picture holed = from_pixels(2, 1, {{0, 10, 0, 255}, {200, 10, 40, 0}});
    const struct {
        const char* config;
        const Picture* image;
        std::array<Pixel, 4> want;
    } cases[] = {
        {"", &opaque, {Pixel{0, 10, 0, 255}, Pixel{0, 10, 0, 255}, Pixel{200, 10, 40, 255}, Pixel{200, 10, 40, 255}}},
        {"ReplacementScaleLinearFilter: true\n", &opaque,
         {Pixel{0, 10, 0, 255}, Pixel{50, 10, 10, 255}, Pixel{150, 10, 30, 255}, Pixel{200, 10, 40, 255}}},
        {"ReplacementScaleLinearFilter: true\n", &holed,
         {Pixel{0, 10, 0, 255}, Pixel{0, 10, 0, 255}, Pixel{0, 0, 0, 0}, Pixel{0, 0, 0, 0}}},
    };
    for (const auto& k : cases) {
        // Replaces the session from SetUp, so that each case runs under its own configuration.
        open(k.config);
        const auto c = compose(use(512, 2, 0, 3, 0, 0), {candidate(1, 0, 0, 4, 1)}, {k.image});
        ASSERT_TRUE(c);
        for (u32 x = 0; x < 4; ++x) EXPECT_EQ(pixel(*c, x, 0), k.want[x]) << k.config << " pixel " << x;
    }
}

TEST_F(HdCompose, TheCacheHoldsTwoHundredFiftySixAndEvictsTheLeastRecentlyUsed) {
    // Draw k covers the single texel (k & 255, k >> 8). Draws 0 to 255 lie in row 0, and draw 256
    // is the first texel of row 1.
    const auto draw = [&](u32 k) { return use(512, 2, static_cast<u8>(k & 255), static_cast<u8>(k & 255), k >> 8, k >> 8); };
    std::vector<std::vector<u64>> signatures;
    for (u32 k = 0; k < 256; ++k) {
        // Each draw gets a texel value of its own, written before composing because the signature
        // depends on the texels.
        at(512 + k, 0) = static_cast<u16>(k + 1);
        ASSERT_TRUE(compose(draw(k), {}, {}));
        u16 clut[256];
        signatures.emplace_back();
        const HdTextureUse u = draw(k);
        hd_composition_signature(&signatures.back(), &u, nullptr, 0, clut);
    }
    EXPECT_EQ(session().compositions.size(), 256u);
    // This lookup has to come before the 257th build: it makes entry 0 the most recently used and
    // leaves entry 1 as the one to evict.
    ASSERT_TRUE(hd_composition_find(signatures[0], 0)) << "used again: no longer the oldest";
    EXPECT_FALSE(hd_composition_find(signatures[0], 1)) << "another set of images";
    ASSERT_TRUE(compose(draw(256), {}, {}));
    EXPECT_EQ(session().compositions.size(), 256u);
    EXPECT_TRUE(hd_composition_find(signatures[0], 0));
    EXPECT_FALSE(hd_composition_find(signatures[1], 0));
    EXPECT_TRUE(hd_composition_find(signatures[2], 0));
    HdDiag d;
    hd_diag(&d);
    // 256 builds in the loop and one after it, each of a single pixel; the lookups in between add
    // nothing.
    EXPECT_EQ(d.composition_builds, 257u);
    EXPECT_EQ(d.composition_pixels, 257u);
    // A changed texel changes the signature: the cached one is not found.
    at(514, 0) ^= 1;
    std::vector<u64> changed;
    u16 clut[256];
    // Draw 2 reads the changed texel, which went from 3 to 2. Its old composition is still cached,
    // as the lookup above showed, so a hit here would mean a stale picture.
    const HdTextureUse u = draw(2);
    hd_composition_signature(&changed, &u, nullptr, 0, clut);
    EXPECT_FALSE(hd_composition_find(changed, 0));
}

TEST_F(HdCompose, AFifteenBitDrawPastColumn1023GivesNone) {
    // 960 + 64 is column 1024, one past the end of a VRAM row, and the draw is refused; 960 + 63
    // is the last column and still composes.
    EXPECT_FALSE(compose(use(960, 2, 0, 64, 0, 0), {}, {}));
    EXPECT_TRUE(compose(use(960, 2, 0, 63, 0, 0), {}, {}));
}

// The per-draw lookup on a hash-named pack: one covering image, a
// composition of two, and an image that never decodes.
class HdNamedLookup : public HdCompose {
protected:
    // Stands in for the base SetUp, because the order differs: VRAM must be filled before its
    // texels can be hashed into file names, and the files must exist before the session opens the
    // pack.
    void SetUp() override {
        vram_.assign(kHdVramWords, 0);
        hd_bind_vram(vram_.data());
        for (u32 v = 0; v < 16; ++v)
            for (u32 u = 0; u < 32; ++u) at(512 + u, v) = static_cast<u16>(0x1000 + u * 17 + v);
        const fs::path folder = dir_ / "pack" / "replacements";
        fs::create_directories(folder);
        for (u32 half = 0; half < 2; ++half) {
            HdReplacementKey key;
            key.mode = 2;
            key.texture_hash = hd_hash_vram_rect(vram_.data(), vram_.size(), static_cast<u16>(512 + 16 * half), 0, 16, 16);
            key.source_width = key.source_height = 16;
            key.w = key.h = 16;
            // The first half gets a 32 x 32 image for its 16 x 16 texels, so scale 2. The second
            // gets three bytes that are no image, under a name that matches its texels.
            const Bytes image = half ? Bytes{1, 2, 3} : png_rgba(make_picture(32, 32, 50).rgba, 32, 32);
            write_bytes(folder / (hd_replacement_name_string(&key) + ".png"), image);
        }
        open();
        // VRAM already holds these texels; the calls report the two halves as separate uploads,
        // with the same rectangles the file names were hashed from.
        hd_track_upload(512, 0, 16, 16);
        hd_track_upload(528, 0, 16, 16);
    }
    // Looks up until the draw gets a replacement or its images settle.
    bool lookup(s32 u0, s32 u1, HdDrawReplacement* out, int tries = 2000) {
        const s32 bounds[4] = {u0, 0, u1, 15};
        for (int i = 0; i < tries; ++i) {
            // The page value selects column 8 * 64 = 512 and, from bit 7 up, colour mode 2,
            // matching the texels and the key's mode from SetUp.
            if (hd_lookup_draw_plain(8 | (2 << 7), 0, 0, bounds, 0, 0, out)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_F(HdNamedLookup, OneCoveringImageOrACompositionAndNothingForAFailedImage) {
    HdDrawReplacement r;
    ASSERT_TRUE(lookup(0, 15, &r));
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ((std::array<s64, 6>{r.u_origin, r.v_origin, r.u_extent, r.v_extent, r.width, r.height}),
              (std::array<s64, 6>{0, 0, 16, 16, 32, 32}));
    const Picture image = make_picture(32, 32, 50);
    // A single covering image is handed over at its own size with its bytes unchanged.
    EXPECT_EQ(Bytes(r.pixels, r.pixels + image.rgba.size()), image.rgba);
    hd_release_draw_replacement(&r);
    // Over both uploads: a composition of the ready half and VRAM texels.
    ASSERT_TRUE(lookup(4, 27, &r));
    EXPECT_EQ(r.kind, 4u);
    // Columns 4 to 27 are 24 texels, doubled to 48 pixels by the ready image's scale; the 16 rows
    // become 32.
    EXPECT_EQ((std::array<s64, 6>{r.u_origin, r.v_origin, r.u_extent, r.v_extent, r.width, r.height}),
              (std::array<s64, 6>{4, 0, 24, 16, 48, 32}));
    // The last pixel, (47, 31), belongs to texel column 4 + 47 / 2 = 27 and row 31 / 2 = 15. That
    // is in the half whose image fails, so VRAM must show there.
    const Pixel vram_side{r.pixels[(31 * 48 + 47) * 4], r.pixels[(31 * 48 + 47) * 4 + 1],
                          r.pixels[(31 * 48 + 47) * 4 + 2], r.pixels[(31 * 48 + 47) * 4 + 3]};
    EXPECT_EQ(vram_side, console_pixel(at(512 + 27, 15)));
    hd_release_draw_replacement(&r);
    // The second half's file never decodes: its draws keep their VRAM texels.
    EXPECT_FALSE(lookup(20, 27, &r, 50));
    HdDiag d;
    hd_diag(&d);
    // Only the draw over both halves was composed: the first used its image directly and the last
    // got nothing.
    EXPECT_EQ(d.composition_builds, 1u);
}

}  // namespace hd_compose_test

// Hash-named packs on the OpenGL renderer (Xvfb, Mesa) at scale 2: a GP0
// scene uploads 15-bit and 4-bit textures, and a pack the test writes
// replaces them with 2x images named by their XXH3 hashes: one covering
// image, one with the ST mark, and two images composed over one draw.
#include "hd_gl_fixture.h"

#include "textures/hd_named.h"

#include <chrono>
#include <thread>

namespace hd_named_gl_test {

using namespace hd_fixture;
using namespace hd_gl_fixture;

// Page 8: a 16 x 16 15-bit checker at (512, 0).
constexpr u16 kPage15 = 8 | (2 << 7);
// Page 9: two 8 x 16 15-bit halves at (576, 0) and (584, 0).
constexpr u16 kPageHalves = 9 | (2 << 7);
// Page 10: a 16 x 16 4-bit texture at (640, 0), its CLUT at (0, 480).
constexpr u16 kPage4 = 10;
constexpr u16 kClut = (480 << 6) | 0;

// A 2x replacement image of w x h texels: a ramp in red and green over a
// fixed blue.
Bytes ramp(u32 w, u32 h, u8 blue) {
    Bytes rgba(size_t{w} * h * 16);
    for (u32 y = 0; y < 2 * h; ++y)
        for (u32 x = 0; x < 2 * w; ++x) {
            u8* p = &rgba[(size_t{y} * 2 * w + x) * 4];
            p[0] = static_cast<u8>(x * 8), p[1] = static_cast<u8>(y * 8), p[2] = blue, p[3] = 255;
        }
    return rgba;
}

// A raw 16 x 16 sprite of the page at (x, y).
void sprite(int x, int y, u16 texpage, u16 clut = 0) {
    gp0({0xE1000000u | texpage, 0x65000000u, static_cast<u32>(y << 16 | x), u32{clut} << 16, 0x00100010u});
}

class HdNamedGl : public HdGlSuite {
protected:
    void SetUp() override {
        HdGlSuite::SetUp();
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                checker_.push_back(((x + y) & 1) ? 0x001F : 0x03E0);
                (x < 8 ? left_ : right_).push_back(static_cast<u16>(0x0400 * (x & 7) + y + (x < 8 ? 0 : 0x20)));
            }
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 4; ++x) {
                u16 w = 0;
                for (int n = 0; n < 4; ++n) w |= static_cast<u16>(((4 * x + n + y) & 15) << (4 * n));
                texture4_.push_back(w);
            }
        for (int i = 0; i < 16; ++i) clut_.push_back(static_cast<u16>((2 * i + 1) * 0x421));
        // The pack: names from the texels' hashes, computed here.
        const fs::path folder = dir_ / "replacements";
        fs::create_directories(folder);
        const auto add = [&](u8 mode, u8 st, const std::vector<u16>& texels, u16 words, u64 palette, u16 texels_wide,
                             u8 blue) {
            HdReplacementKey key;
            key.mode = mode;
            key.st = st;
            key.texture_hash = hd_hash_texels(texels.data(), texels.size());
            key.palette_hash = palette;
            key.palette_last = mode == 0 ? 15 : 0;
            key.source_width = words;
            key.source_height = 16;
            key.w = texels_wide;
            key.h = 16;
            write_bytes(folder / (hd_replacement_name_string(&key) + ".png"),
                        png_rgba(ramp(texels_wide, 16, blue), texels_wide * 2u, 32));
        };
        add(2, 0, checker_, 16, 0, 16, 40);
        add(0, 1, texture4_, 4, hd_hash_texels(clut_.data(), 16), 16, 200);
        add(2, 0, left_, 8, 0, 8, 100);
        add(2, 0, right_, 8, 0, 8, 160);
        char error[256] = "";
        testing::internal::CaptureStdout();
        const bool opened = hd_session_open(dir_.path().c_str(), 1, 0, error, sizeof error);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(opened) << error;
        upload(0, 480, 16, 1, clut_);
        upload(512, 0, 16, 16, checker_);
        upload(576, 0, 8, 16, left_);
        upload(584, 0, 8, 16, right_);
        upload(640, 0, 4, 16, texture4_);
    }
    // The kind of replacement the lookup gives a 16 x 16 draw of the page
    // from column u0, polled until it has one (0: none).
    static u32 kind(u16 texpage, u16 clut, s32 u0, s32 u1) {
        const s32 bounds[4] = {u0, 0, u1, 15};
        for (int i = 0; i < 5000; ++i) {
            HdDrawReplacement r;
            if (hd_lookup_draw(texpage, 0, clut >> 6, bounds, 0, 0, &r)) {
                const u32 k = r.kind;
                hd_release_draw_replacement(&r);
                return k;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }

    ScratchDir dir_;
    std::vector<u16> checker_, left_, right_, texture4_, clut_;
};

TEST_F(HdNamedGl, SingleStAndComposedReplacementsAtTwiceTheScale) {
    // Each half alone is a single image; both decoded before the scene.
    EXPECT_EQ(kind(kPageHalves, 0, 0, 7), 2u);
    EXPECT_EQ(kind(kPageHalves, 0, 8, 15), 2u);
    EXPECT_EQ(kind(kPage15, 0, 0, 15), 2u);
    EXPECT_EQ(kind(kPage4, kClut, 0, 15), 3u) << "the ST image";
    EXPECT_EQ(kind(kPageHalves, 0, 0, 15), 4u) << "two images over one draw";
    const HdDiag warm = diag();
    EXPECT_EQ(warm.composition_builds, 1u);

    const auto scene = [] {
        fill(0, 0, 128, 48, 0x404040);
        sprite(16, 16, kPage15);
        sprite(48, 16, kPage4, kClut);
        sprite(80, 16, kPageHalves);
    };
    scene();
    const HdDiag after = diag();
    EXPECT_EQ(after.applied_draws - warm.applied_draws, 6u) << "three sprites of two triangles";
    EXPECT_EQ(after.composition_builds, 1u) << "the cached composition serves the scene";
    EXPECT_EQ(after.composition_hits - warm.composition_hits, 2u) << "one per triangle";

    // Every image pixel lands on its own target pixel; the composition shows
    // the left image, then the right one.
    const Bytes picture = target(0, 0, 128, 48);
    const Bytes checker = ramp(16, 16, 40), left = ramp(8, 16, 100), right = ramp(8, 16, 160);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const u8* got = &picture[((32 + y) * 256 + 32 + x) * 3];
            const u8* want = &checker[(y * 32 + x) * 4];
            ASSERT_EQ(Bytes(got, got + 3), Bytes(want, want + 3)) << "single " << x << ", " << y;
            const u8* composed = &picture[((32 + y) * 256 + 160 + x) * 3];
            const u8* half = x < 16 ? &left[(y * 16 + x) * 4] : &right[(y * 16 + x - 16) * 4];
            ASSERT_EQ(Bytes(composed, composed + 3), Bytes(half, half + 3)) << "composed " << x << ", " << y;
        }
    expect_golden(picture, 256, 96, "hd_named_2x.png");

    // The game rewrites the CLUT: the ST image no longer matches and that
    // sprite draws its VRAM texels; the others stay replaced.
    upload(0, 480, 1, 1, {0x7FFF});
    scene();
    const Bytes rewritten = target(0, 0, 128, 48);
    EXPECT_EQ(Bytes(&rewritten[(32 * 256 + 96) * 3], &rewritten[(32 * 256 + 96) * 3 + 3]), (Bytes{248, 248, 248}))
        << "texel (0, 0) is CLUT entry 0";
    EXPECT_EQ(Bytes(&rewritten[(32 * 256 + 32) * 3], &rewritten[(32 * 256 + 32) * 3 + 3]),
              Bytes(&picture[(32 * 256 + 32) * 3], &picture[(32 * 256 + 32) * 3 + 3]));
}

}  // namespace hd_named_gl_test

// Random scenes pinned by the hash of the VRAM they leave: every
// texture depth, window, blend mode, mask rule and modulation, at scales 1
// and 2. The hashes were taken from the straightforward per-pixel
// rasterizer (the scenes of small texel areas from the four-pixel steps it
// had been checked against, those of small primitives from the four-pixel
// rasterizer); any faster path must reproduce them bit for bit.
#include "sw_fixture.h"

#include <random>

namespace {

using SwRandomScene = SwTest;

u64 fnv1a(const u16* p, size_t n) {
    u64 h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ (p[i] & 0xFF)) * 0x100000001B3ull;
        h = (h ^ (p[i] >> 8)) * 0x100000001B3ull;
    }
    return h;
}

// Draws `count` random primitives; raw engine outputs only, so the scene is
// the same with every standard library. A uv_spread below 256 keeps each
// primitive's texture coordinates within that many texels of a random base,
// past 255 at times: small texel areas under many pixels. A size below 90
// makes the usual primitive that small: thin triangles and rows of a few
// pixels.
void draw_random_scene(std::mt19937& rng, int count, int uv_spread = 256, int size = 90) {
    auto pick = [&](u32 n) { return static_cast<int>(rng() % n); };
    for (int n = 0; n < count; ++n) {
        sw_set_semi_transparency(pick(2), pick(4));
        sw_set_mask_bits(pick(4) == 0, pick(4) == 0);
        sw_set_texture_window(pick(3) == 0 ? rng() & 0xFFFFF : 0);
        sw_set_texture_modulation(static_cast<u8>(rng()), static_cast<u8>(rng()),
                                  static_cast<u8>(rng()), pick(4) == 0);
        const u16 texpage = static_cast<u16>(pick(32) | pick(3) << 7);
        const u16 clut_x = static_cast<u16>(pick(64) * 16), clut_y = static_cast<u16>(pick(512));
        // Mostly small primitives near the drawing area, some huge or clipped.
        const int extent = pick(8) == 0 ? 600 : size;
        const int cx = pick(1100) - 40, cy = pick(560) - 24;
        const int u_base = uv_spread < 256 ? pick(256) : 0;
        const int v_base = uv_spread < 256 ? pick(256) : 0;
        int x[3], y[3], u[3], v[3], c[3];
        for (int k = 0; k < 3; ++k) {
            x[k] = cx + pick(extent) - extent / 2;
            y[k] = cy + pick(extent) - extent / 2;
            u[k] = u_base + pick(static_cast<u32>(uv_spread));
            v[k] = v_base + pick(static_cast<u32>(uv_spread));
            c[k] = static_cast<int>(rng() & 0xFFFFFF);
        }
        switch (pick(7)) {
        case 0:
            sw_draw_textured_triangle(x[0], y[0], u[0], v[0], x[1], y[1], u[1], v[1], x[2], y[2],
                                      u[2], v[2], clut_x, clut_y, texpage);
            break;
        case 1:
        case 2:
            sw_draw_textured_shaded_triangle(x[0], y[0], u[0], v[0], c[0], x[1], y[1], u[1], v[1],
                                             c[1], x[2], y[2], u[2], v[2], c[2], clut_x, clut_y,
                                             texpage, pick(4) == 0);
            break;
        case 3:
            sw_draw_textured_rect(x[0], y[0], pick(64) + 1, pick(64) + 1, u[0], v[0], clut_x,
                                  clut_y, texpage);
            break;
        case 4:
            sw_draw_shaded_triangle(x[0], y[0], c[0] & 0x7FFF, x[1], y[1], c[1] & 0x7FFF, x[2],
                                    y[2], c[2] & 0x7FFF);
            break;
        case 5:
            sw_draw_flat_triangle(x[0], y[0], x[1], y[1], x[2], y[2],
                                  static_cast<u16>(c[0] & 0x7FFF));
            break;
        default:
            sw_draw_textured_rect_span(x[0], y[0], pick(80) + 1, pick(80) + 1, u[0], v[0], u[1],
                                       v[1], clut_x, clut_y, texpage);
            break;
        }
    }
}

TEST_F(SwRandomScene, PrimitivesMatchTheReferenceHashes) {
    const struct {
        int scale;
        u32 seed;
        int uv_spread, size, count;
        u64 native, scaled;
    } cases[] = {
        {1, 1, 256, 90, 400, 9165911781913897611ull, 0},
        {1, 2, 256, 90, 400, 1146123131092160197ull, 0},
        {2, 3, 256, 90, 400, 2624090866344449644ull, 6330529694682655330ull},
        {1, 4, 24, 90, 400, 8206892527400304134ull, 0},
        {2, 5, 40, 90, 400, 1783591377422196400ull, 2185374129218576871ull},
        // Small primitives as games draw them, many to a scene.
        {1, 6, 24, 10, 3000, 3362546378969114993ull, 0},
        {2, 7, 256, 14, 3000, 12210123096826868268ull, 48254100691406163ull},
        {1, 8, 12, 16, 3000, 6919985847646000516ull, 0},
    };
    // Every scene through the AVX2 loops where the CPU has them (as the
    // compiler's own check sees it), then through the baseline loops.
    const bool cpu_avx2 = __builtin_cpu_supports("avx2") != 0;
    for (const int avx2 : {1, 0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", avx2 " << avx2);
            std::mt19937 rng(c.seed);
            for (u16& p : vram) p = static_cast<u16>(rng());
            sw_set_scale(c.scale);
            sw_init(vram.data());
            ASSERT_EQ(sw_set_avx2(avx2), avx2 && cpu_avx2 ? 1 : 0);
            sw_set_draw_area(0, 0, 1023, 511);
            draw_random_scene(rng, c.count, c.uv_spread, c.size);
            EXPECT_EQ(fnv1a(vram.data(), vram.size()), c.native);
            if (c.scale > 1) {
                EXPECT_EQ(fnv1a(sw_scaled_vram(), size_t{1024} * 512 * c.scale * c.scale),
                          c.scaled);
            }
            sw_set_scale(1);
        }
    }
}

}  // namespace

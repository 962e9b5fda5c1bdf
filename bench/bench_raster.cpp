// Software rasterizer throughput at scale 1: pixels per second for flat,
// Gouraud and textured triangles, textured sprites, flat rectangles and VRAM
// fills. Host instructions
// per pixel come from running one benchmark under callgrind with collection
// toggled on the per-target draw (the release build inlines the draw slots
// into the benchmarks), then dividing the collected cost by that function's
// calls (the cfn= calls lines of the output) x pixels per call:
//   valgrind --tool=callgrind --toggle-collect='*each_target<*draw_textured*'
//       build/release/bench/bench raster/textured_depth/4bit_raw
// (each_target<sw_draw_shaded_triangle* and each_target<sw_draw_flat_triangle*
// for the untextured triangles).
#include "bench/bench.h"
#include "gpu/sw_raster.h"
#include "kelvane/types.h"

#include <vector>

namespace {

constexpr int kLeg = 64;  // right triangles of legs 64: 64 x 65 / 2 pixels each

struct RasterBench {
    std::vector<u16> vram = std::vector<u16>(1024 * 512, 0);
    RasterBench() {
        sw_set_exact_mode(0);
        sw_set_scale(1);
        sw_set_wide_surface(0, 0);
        sw_init(vram.data());
        // A 4-bit texture page at (640, 0) with no transparent texel, and its CLUT.
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 64; ++x)
                vram[static_cast<size_t>(y) * 1024 + 640 + x] = static_cast<u16>(0x1111 * (1 + (x + y) % 15));
        for (int i = 0; i < 16; ++i) vram[480 * 1024 + i] = static_cast<u16>(0x0421 * (i + 1) + 0x8000);
        // Pages and CLUTs right of column 576 for the depth benchmarks, which
        // draw left of it: an 8-bit page at (768, 0) and a 15-bit page at
        // (768, 256), both without transparent texels, and CLUTs at (896, 0)
        // (16 entries) and (576, 300) (256 entries).
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 128; ++x)
                vram[static_cast<size_t>(y) * 1024 + 768 + x] =
                    static_cast<u16>(0x0101 * (1 + (x + y) % 255));
        for (int y = 256; y < 512; ++y)
            for (int x = 768; x < 1024; ++x)
                vram[static_cast<size_t>(y) * 1024 + x] =
                    static_cast<u16>(1 + (x * 37 + y * 11) % 0x7FFE);
        for (int i = 0; i < 16; ++i)
            vram[896 + i] = static_cast<u16>(0x0C63 * (i + 1) % 0x7FFF + 1);
        for (int i = 0; i < 256; ++i)
            vram[300 * 1024 + 576 + i] = static_cast<u16>(0x7FFF - i * 0x41);
    }
    ~RasterBench() { sw_init(nullptr); }
};

// Runs `draw(i)` for at least 0.3 s; returns drawn pixels per second.
template <class Draw>
double measure(long pixels_per_call, Draw&& draw) {
    long calls = 0;
    const double start = bench::now_seconds();
    double now = start;
    while (now - start < 0.3) {
        for (int i = 0; i < 256; ++i) draw(static_cast<int>(calls + i));
        calls += 256;
        now = bench::now_seconds();
    }
    return static_cast<double>(calls) * static_cast<double>(pixels_per_call) / (now - start);
}

// Positions spread over the drawing area so that no one cache line dominates.
inline int pos_x(int i) { return (i * 97) % (1024 - 2 * kLeg); }
inline int pos_y(int i) { return (i * 61) % (512 - kLeg); }

}  // namespace

BENCHMARK_FN("raster/flat_triangles") {
    RasterBench b;
    const double rate = measure(kLeg * (kLeg + 1) / 2, [](int i) {
        const int x = pos_x(i), y = pos_y(i);
        sw_draw_flat_triangle(x, y, x + kLeg, y, x, y + kLeg, static_cast<u16>(i & 0x7FFF));
    });
    bench::report("flat triangles", rate / 1e6, "Mpixel/s");
}

BENCHMARK_FN("raster/gouraud_triangles") {
    RasterBench b;
    const double rate = measure(kLeg * (kLeg + 1) / 2, [](int i) {
        const int x = pos_x(i), y = pos_y(i);
        sw_draw_shaded_triangle(x, y, 0x001F, x + kLeg, y, 0x03E0, x, y + kLeg, 0x7C00);
    });
    bench::report("Gouraud triangles", rate / 1e6, "Mpixel/s");
}

BENCHMARK_FN("raster/textured_triangles") {
    RasterBench b;
    sw_set_texture_modulation(128, 128, 128, 0);
    const double rate = measure(kLeg * (kLeg + 1) / 2, [](int i) {
        const int x = pos_x(i), y = pos_y(i);
        sw_draw_textured_triangle(x, y, 0, 0, x + kLeg, y, 63, 0, x, y + kLeg, 0, 63, 0, 480,
                                  0x000A);
    });
    bench::report("textured triangles (4-bit, modulated)", rate / 1e6, "Mpixel/s");
}

BENCHMARK_FN("raster/sprites") {
    RasterBench b;
    sw_set_texture_modulation(128, 128, 128, 0);
    const double rate = measure(16 * 16, [](int i) {
        sw_draw_textured_rect(pos_x(i), pos_y(i), 16, 16, (i * 16) & 255, 0, 0, 480, 0x000A);
    });
    bench::report("16x16 sprites (4-bit, modulated)", rate / 1e6, "Mpixel/s");
}

// 15-bit 16 x 16 sprites at the neutral modulation, clear of their page at
// (768, 256): the rows of side-by-side texels. Per pixel under callgrind:
// --toggle-collect='*sw_raster_textured_rect*', divided by the calls x 256.
BENCHMARK_FN("raster/sprites_15bit") {
    RasterBench b;
    sw_set_texture_modulation(128, 128, 128, 0);
    const double rate = measure(16 * 16, [](int i) {
        sw_draw_textured_rect((i * 97) % (576 - 17), pos_y(i), 16, 16, (i * 16) & 127, 0, 0, 0,
                              0x011C);
    });
    bench::report("16x16 sprites (15-bit)", rate / 1e6, "Mpixel/s");
}

BENCHMARK_FN("raster/textured_gouraud_triangles") {
    RasterBench b;
    const double rate = measure(kLeg * (kLeg + 1) / 2, [](int i) {
        const int x = pos_x(i), y = pos_y(i);
        sw_draw_textured_shaded_triangle(x, y, 0, 0, 0x808080, x + kLeg, y, 63, 0, 0x404040, x,
                                         y + kLeg, 0, 63, 0xFFFFFF, 0, 480, 0x000A, 0);
    });
    bench::report("Gouraud textured triangles (4-bit)", rate / 1e6, "Mpixel/s");
}

BENCHMARK_FN("raster/textured_triangles_15bit") {
    RasterBench b;
    sw_set_texture_modulation(96, 96, 96, 0);
    const double rate = measure(kLeg * (kLeg + 1) / 2, [](int i) {
        const int x = pos_x(i), y = pos_y(i);
        sw_draw_textured_triangle(x, y, 0, 0, x + kLeg, y, 63, 0, x, y + kLeg, 0, 63, 0, 0,
                                  0x010A);
    });
    bench::report("textured triangles (15-bit, modulated 96)", rate / 1e6, "Mpixel/s");
}

// Textured triangles of each depth, raw and modulated by 96, drawn where
// they meet neither their page nor their CLUT: the per-pixel instruction
// counts of each span loop on its fast path.
namespace {
void textured_depth(u16 texpage, u16 clut_x, u16 clut_y, bool raw, const char* what) {
    RasterBench b;
    sw_set_texture_modulation(96, 96, 96, raw);
    const double rate = measure(kLeg * (kLeg + 1) / 2, [&](int i) {
        const int x = (i * 97) % (576 - kLeg - 1), y = pos_y(i);
        sw_draw_textured_triangle(x, y, 0, 0, x + kLeg, y, 63, 0, x, y + kLeg, 0, 63, clut_x,
                                  clut_y, texpage);
    });
    bench::report(what, rate / 1e6, "Mpixel/s");
}
}  // namespace

BENCHMARK_FN("raster/textured_depth/4bit_mod") {
    textured_depth(0x000A, 896, 0, false, "4-bit, modulated 96");
}
BENCHMARK_FN("raster/textured_depth/4bit_raw") {
    textured_depth(0x000A, 896, 0, true, "4-bit, raw");
}
BENCHMARK_FN("raster/textured_depth/8bit_mod") {
    textured_depth(0x008C, 576, 300, false, "8-bit, modulated 96");
}
BENCHMARK_FN("raster/textured_depth/8bit_raw") {
    textured_depth(0x008C, 576, 300, true, "8-bit, raw");
}
BENCHMARK_FN("raster/textured_depth/15bit_mod") {
    textured_depth(0x011C, 0, 0, false, "15-bit, modulated 96");
}
BENCHMARK_FN("raster/textured_depth/15bit_raw") {
    textured_depth(0x011C, 0, 0, true, "15-bit, raw");
}

// Small 15-bit textured triangles: legs of 8, 36 pixels in 8 rows each, a
// 64 x 64 texture, modulated, clear of their page. Their cost is mostly the
// rows' set-up; callgrind's cost per call / 8 is the figure per row.
// raster/gouraud_small draws Gouraud triangles of the same size and shape
// at the same places, for the span-against-span comparison.
BENCHMARK_FN("raster/textured_small_15bit") {
    RasterBench b;
    sw_set_texture_modulation(96, 96, 96, 0);
    constexpr int leg = 8;
    const double rate = measure(leg * (leg + 1) / 2, [&](int i) {
        const int x = (i * 97) % (576 - leg - 1), y = pos_y(i), u = (i * 8) & 63;
        sw_draw_textured_triangle(x, y, u, 0, x + leg, y, u + 7, 0, x, y + leg, u, 7, 0, 0,
                                  0x011C);
    });
    bench::report("small textured triangles (15-bit, modulated 96)", rate / 1e6, "Mpixel/s");
}

BENCHMARK_FN("raster/gouraud_small") {
    RasterBench b;
    constexpr int leg = 8;
    const double rate = measure(leg * (leg + 1) / 2, [&](int i) {
        const int x = (i * 97) % (576 - leg - 1), y = pos_y(i);
        sw_draw_shaded_triangle(x, y, 0x001F, x + leg, y, 0x03E0, x, y + leg, 0x7C00);
    });
    bench::report("small Gouraud triangles", rate / 1e6, "Mpixel/s");
}

// Screen-sized flat rectangles and VRAM fills (320 x 240), as a game clears
// its drawing buffer: the plain runs of one colour. Per pixel under
// callgrind: --toggle-collect='*sw_raster_flat_rect*' or '*fill_wrapped*',
// divided by the calls x 76,800.
BENCHMARK_FN("raster/flat_rects") {
    RasterBench b;
    const double rate = measure(320 * 240, [](int i) {
        sw_draw_flat_rect((i * 64) % 704, (i * 16) % 272, 320, 240, static_cast<u16>(i & 0x7FFF));
    });
    bench::report("320x240 flat rectangles", rate / 1e6, "Mpixel/s");
}

BENCHMARK_FN("raster/vram_fill") {
    RasterBench b;
    const double rate = measure(320 * 240, [](int i) {
        sw_fill((i * 64) % 704, (i * 16) % 272, 320, 240, static_cast<u16>(i & 0x7FFF));
    });
    bench::report("320x240 VRAM fills", rate / 1e6, "Mpixel/s");
}

// The same rectangles semi-transparent, the four blend modes in turn.
BENCHMARK_FN("raster/flat_rects_blended") {
    RasterBench b;
    const double rate = measure(320 * 240, [](int i) {
        sw_set_semi_transparency(1, i & 3);
        sw_draw_flat_rect((i * 64) % 704, (i * 16) % 272, 320, 240, static_cast<u16>(i & 0x7FFF));
    });
    sw_set_semi_transparency(0, 0);
    bench::report("320x240 semi-transparent flat rectangles", rate / 1e6, "Mpixel/s");
}

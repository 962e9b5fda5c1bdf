// Software rasterizer throughput at scale 1: pixels per second for flat,
// Gouraud and textured triangles and for textured sprites. Host instructions
// per pixel come from running one benchmark under callgrind with collection
// toggled on the draw slot's full signature, then dividing its inclusive cost
// by calls x pixels per call:
//   valgrind --tool=callgrind --toggle-collect='sw_draw_flat_triangle(int, int, int, int,
//       int, int, unsigned short)' build/release/bench/bench raster/flat_triangles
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

// The GL renderer on a real GPU driver (Xvfb, Mesa): the start-up's scale
// lines, and the direct backend against the software rasterizer: the same
// GP0 operations through both, the GL side's VRAM read back from the VRAM
// target and compared pixel for pixel.
#include "gl/gl_frame.h"
#include "gl/raster/hires_windows.h"
#include "gl/gl_internal.h"
#include "gl/gl_options.h"
#include "gl/gl_peek.h"
#include "gl/gl_renderer.h"
#include "gl/gl_scale_info.h"
#include "gl/present/present.h"
#include "gl/png_writer.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "platform/host_window.h"
#include "shell/scoped_env.h"
#include "png_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace gl_backend_gl_test {
namespace {

HostWindow* test_window() {
    static HostWindow* window = [] {
        EXPECT_TRUE(host_video_init()) << host_get_error();
        HostWindow* w = host_create_window("gl backend test", 640, 480, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
        EXPECT_NE(w, nullptr) << host_get_error();
        return w;
    }();
    return window;
}

// ---- start-up ----

TEST(GlStartUp, ScaleLinesAndTheScaleInEffect) {
    struct Case {
        const char* name;
        int requested;
        std::vector<std::pair<std::string, std::string>> env;
        const char* clamp_line;  // "" when none is printed
        const char* ready_scale;
    };
    const Case cases[] = {
        {"one", 1, {}, "", "internal scale 1x,"},
        {"zero", 0, {}, "kelvane: GL internal scale 0x clamped to 1x (; GPU max texture ", "internal scale 1x,"},
        {"48", 48, {}, "kelvane: GL internal scale 48x: the full-VRAM surface stops at 16x here (GPU max texture ",
         "internal scale 32x windowed,"},
        {"8 in a 64 MiB budget", 8, {{"PSX_GL_VRAM_BUDGET_MB", "64"}, {"PSX_GL_HIRES_WINDOW", "0"}},
         "kelvane: GL internal scale 8x clamped to 4x (memory budget ; GPU max texture ", "internal scale 4x,"},
        {"8 under a 4096 limit", 8, {{"PSX_GL_MAX_DIM", "4096"}, {"PSX_GL_HIRES_WINDOW", "0"}},
         "kelvane: GL internal scale 8x clamped to 4x (texture limit ; GPU max texture 4096, budget 2048 MiB)\n",
         "internal scale 4x,"},
    };
    HostWindow* window = test_window();
    ASSERT_NE(window, nullptr);
    for (const Case& c : cases) {
        ScopedEnv env;
        for (const char* name : {"PSX_GL_VRAM_BUDGET_MB", "PSX_GL_HIRES_WINDOW", "PSX_GL_MAX_DIM"}) env.unset(name);
        for (const auto& [name, value] : c.env) env.set(name, value);
        gl_direct_ops()->set_scale(c.requested);
        testing::internal::CaptureStdout();
        const int ok = gl_renderer_init(window);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, 1) << c.name << "\n" << out;
        EXPECT_NE(out.find("kelvane: OpenGL context created ("), std::string::npos) << c.name << out;
        if (*c.clamp_line)
            EXPECT_NE(out.find(c.clamp_line), std::string::npos) << c.name << "\n" << out;
        else
            EXPECT_EQ(out.find("kelvane: GL internal scale"), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find(std::string("kelvane: GL GPU pipeline ready (") + c.ready_scale), std::string::npos)
            << c.name << "\n"
            << out;
        EXPECT_NE(out.find("kelvane: GL textured batching = LLE\n"), std::string::npos) << c.name;
        gl_renderer_shutdown();
    }
    gl_direct_ops()->set_scale(1);
}

// ---- the direct backend against the software rasterizer ----

using Stream = std::function<void(const RendererBackendOps&)>;

std::vector<u16> pattern() {
    std::vector<u16> vram(1024 * 512);
    std::mt19937 rng(43);
    for (u16& p : vram) p = static_cast<u16>(rng());
    return vram;
}

void neutral_state(const RendererBackendOps& o) {
    if (o.set_dither) o.set_dither(0);  // optional: the software rasterizer never dithers
    // No precise geometry left over from a test before.
    if (o.set_subpixel_vertices) o.set_subpixel_vertices(0, 0, 0, 0, 0, 0, 0);
    if (o.set_vertex_w) o.set_vertex_w(0, 0, 0, 0);
    if (o.set_vertex_depth) o.set_vertex_depth(0, 0, 0, 0);
    o.set_draw_area(0, 0, 1023, 511);
    o.set_draw_offset(0, 0);
    o.set_mask_bits(0, 0);
    o.set_semi_transparency(0, 0);
    o.set_texture_window(0);
    o.set_texture_modulation(128, 128, 128, 0);
    o.texture_filter(0);  // the GL backend's switch also turns the software filter on
}

class GlOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(1); }
    static void start(int scale) {
        gl_options_reset();
        HostWindow* window = test_window();
        ASSERT_NE(window, nullptr);
        gl_direct_ops()->set_scale(scale);
        testing::internal::CaptureStdout();
        ready_ = gl_renderer_init(window) == 1;
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ready_) << out;
    }
    static void TearDownTestSuite() {
        gl_renderer_shutdown();
        gl_direct_ops()->set_scale(1);
        sw_init(nullptr);
    }
    void TearDown() override {
        // The CPU copy this test handed over goes with it.
        gl_direct_ops()->init(nullptr);
    }

    // The stream through the GL backend from the test pattern in a fresh CPU copy.
    void run_gl(const Stream& stream) {
        cpu_ = pattern();
        const RendererBackendOps& g = *gl_direct_ops();
        g.init(cpu_.data());
        gl_mark_dirty_rect(0, 0, 1023, 511);
        neutral_state(g);
        stream(g);
    }

    // Runs the stream through the software backend and the GL backend from
    // the same VRAM; returns the software VRAM and fills gl_ with the GL
    // target's pixels.
    std::vector<u16> run(const Stream& stream) {
        std::vector<u16> sw = pattern();
        const RendererBackendOps& s = *sw_backend_ops();
        s.init(sw.data());
        neutral_state(s);
        stream(s);

        run_gl(stream);
        gl_.assign(1024 * 512, 0);
        EXPECT_EQ(gl_fbo_peek_queued(0, 0, 1024, 512, gl_.data()), 1);
        expect_mirror_agrees();
        return sw;
    }

    // Once the CPU copy is brought up to date it holds what the GL side drew.
    static void expect_mirror_agrees() {
        sync_cpu();
        VramDiffResult d{};
        ASSERT_EQ(vram_diff(&d), 1);
        EXPECT_EQ(d.mismatches, 0u);
        EXPECT_EQ(d.min_x, 1024);
        EXPECT_EQ(d.min_y, 512);
        EXPECT_EQ(d.max_x, -1);
        EXPECT_EQ(d.max_y, -1);
    }

    static std::string first_difference(const std::vector<u16>& want, const std::vector<u16>& got) {
        int count = 0, first = -1;
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i] != got[i]) {
                if (first < 0) first = static_cast<int>(i);
                ++count;
            }
        if (!count) return "";
        (void)0;
        int x0 = 1024, y0 = 512, x1 = -1, y1 = -1;
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i] != got[i]) {
                const int x = static_cast<int>(i % 1024), y = static_cast<int>(i / 1024);
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
        return "in (" + std::to_string(x0) + ", " + std::to_string(y0) + ")-(" + std::to_string(x1) + ", " +
               std::to_string(y1) + "): " + std::to_string(count) + " pixels differ, first at (" + std::to_string(first % 1024) + ", " +
               std::to_string(first / 1024) + "): want " + std::to_string(want[first]) + " got " +
               std::to_string(got[first]);
    }

    void expect_display_area_as_software(int s, const char* name, const Stream& stream, std::vector<u32>* bgra);

    static bool ready_;
    std::vector<u16> cpu_, gl_;
};
bool GlOracle::ready_ = false;

TEST_F(GlOracle, VramWritesAndExactPrimitivesMatchTheSoftwareRasterizer) {
    std::vector<u16> pixels(30 * 20);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u16>(i * 2654435761u >> 7);
    struct Case {
        const char* name;
        Stream stream;
    };
    const Case cases[] = {
        {"fill in four pieces at (1008, 500)", [](const RendererBackendOps& o) { o.fill(1008, 500, 32, 24, 0x7C1F); }},
        {"fill of 2000 x 600", [](const RendererBackendOps& o) { o.fill(0, 0, 2000, 600, 0x03E0); }},
        {"fill ignores mask set", [](const RendererBackendOps& o) {
             o.set_mask_bits(1, 1);
             o.fill(64, 64, 48, 16, 0x1234);
         }},
        {"copy", [](const RendererBackendOps& o) { o.copy(100, 50, 400, 300, 64, 40); }},
        {"copy whose source wraps", [](const RendererBackendOps& o) { o.copy(1000, 500, 0, 100, 64, 40); }},
        // The wrapped destination overlaps the source: every source pixel is
        // read before it is written.
        {"copy whose destination wraps over its source",
         [](const RendererBackendOps& o) { o.copy(10, 10, 1000, 500, 64, 40); }},
        {"copy with mask set and check", [](const RendererBackendOps& o) {
             o.set_mask_bits(1, 1);
             o.copy(200, 200, 600, 20, 100, 60);
         }},
        {"copy with mask check only", [](const RendererBackendOps& o) {
             o.set_mask_bits(0, 1);
             o.copy(200, 200, 600, 20, 100, 60);
         }},
        {"copy with mask set only", [](const RendererBackendOps& o) {
             o.set_mask_bits(1, 0);
             o.copy(200, 200, 600, 20, 100, 60);
         }},
        {"upload across both edges", [&](const RendererBackendOps& o) {
             o.oversize_upload(1010, 505, 30, 20, pixels.data());
         }},
        {"pokes", [](const RendererBackendOps& o) {
             o.poke(1030, 520, 0x7FFF);
             o.poke(0, 0, 0x8001);
         }},
        {"flat rectangles and blending", [](const RendererBackendOps& o) {
             o.draw_flat_rect(20, 20, 50, 30, 0x001F);
             for (int mode = 0; mode < 4; ++mode) {
                 o.set_semi_transparency(1, mode);
                 o.draw_flat_rect(40 + mode * 60, 60, 50, 30, 0x3DEF);
             }
         }},
    };
    for (const Case& c : cases) {
        const std::vector<u16> sw = run(c.stream);
        EXPECT_EQ(first_difference(sw, gl_), "") << c.name;
    }
}

// The software rasterizer leaves a texel's bit 15 out of the pixel it
// draws; the GPU (and this renderer) keep it as the pixel's mask bit. Colours
// are compared exactly, the mask bit apart.
TEST_F(GlOracle, SpritesMatchTheSoftwareRasterizerExactly) {
    struct Case {
        const char* name;
        Stream stream;
    };
    const Case cases[] = {
        {"4-bit page, CLUT", [](const RendererBackendOps& o) { o.draw_textured_rect(300, 300, 32, 32, 0, 0, 0, 480, 0x0005); }},
        {"u 250, w 10 wraps to the page start", [](const RendererBackendOps& o) {
             o.draw_textured_rect(300, 300, 10, 8, 250, 3, 0, 480, 0x0005);
         }},
        {"8-bit page", [](const RendererBackendOps& o) { o.draw_textured_rect(340, 300, 32, 32, 7, 9, 0, 481, 0x0086); }},
        {"15-bit page", [](const RendererBackendOps& o) { o.draw_textured_rect(380, 300, 40, 20, 200, 100, 0, 0, 0x0109); }},
        {"mirrored span 31 to 15", [](const RendererBackendOps& o) {
             o.draw_textured_rect_span(420, 300, 16, 16, 31, 0, 15, 16, 0, 480, 0x0005);
         }},
        {"texture window", [](const RendererBackendOps& o) {
             o.set_texture_window(0x1 | (0x1 << 5) | (0x3 << 10));
             o.draw_textured_rect(460, 300, 32, 32, 0, 0, 0, 480, 0x0005);
         }},
        {"raw", [](const RendererBackendOps& o) {
             o.set_texture_modulation(20, 200, 90, 1);
             o.draw_textured_rect(300, 340, 32, 32, 0, 0, 0, 480, 0x0005);
         }},
        {"semi-transparency 0 to 3 over flat rectangles", [](const RendererBackendOps& o) {
             for (int mode = 0; mode < 4; ++mode) {
                 o.set_semi_transparency(1, mode);
                 o.draw_textured_rect(300 + mode * 40, 380, 32, 32, 0, 0, 0, 480, 0x0109);
             }
         }},
        {"mask set and check", [](const RendererBackendOps& o) {
             o.set_mask_bits(1, 1);
             o.draw_textured_rect(300, 420, 64, 32, 0, 0, 0, 481, 0x0086);
         }},
        // The texel fetch wraps at column 1023; so must the check that packs
        // drawn pixels before they are sampled.
        {"an 8-bit CLUT wrapping past column 1023 into what was just drawn", [](const RendererBackendOps& o) {
             o.draw_flat_rect(0, 481, 240, 1, 0x2A5);
             o.draw_textured_rect(500, 300, 64, 32, 0, 0, 1008, 481, 0x0086);
         }},
        {"a 15-bit page wrapping past column 1023 into what was just drawn", [](const RendererBackendOps& o) {
             o.draw_flat_rect(0, 0, 64, 64, 0x1234);
             o.draw_textured_rect(600, 300, 64, 32, 128, 0, 0, 0, 0x010E);
         }},
        {"a sprite reads what the primitive before it drew", [](const RendererBackendOps& o) {
             o.draw_flat_rect(512, 0, 64, 64, 0x1F);
             o.draw_textured_rect(700, 300, 64, 64, 0, 0, 0, 480, 0x0108);
         }},
    };
    for (const Case& c : cases) {
        std::vector<u16> sw = run(c.stream);
        for (u16& p : sw) p &= 0x7FFF;
        for (u16& p : gl_) p &= 0x7FFF;
        EXPECT_EQ(first_difference(sw, gl_), "") << c.name;
    }
}

// Triangles and lines: a pixel may differ by one 5-bit step per channel
// (Gouraud, modulation), or, for raw triangles from a coordinate texture, by
// a texel one step away in u and v; beyond that only within one pixel of a
// drawn area's edge, and for at most 1 % of the drawn pixels.
struct Tolerance {
    int drawn = 0, differing = 0, unexplained = 0;
    std::string first;
};

bool within_steps(u16 a, u16 b, int steps) {
    for (int shift : {0, 5, 10})
        if (std::abs(((a >> shift) & 31) - ((b >> shift) & 31)) > steps) return false;
    return true;
}

// Images of `width` x `height` pixels, rows first.
bool near_edge(const std::vector<u16>& before, const std::vector<u16>& sw, const std::vector<u16>& gl, int x, int y,
               int steps, int width = 1024, int height = 512) {
    bool changed = false, unchanged = false, gl_changed = false, gl_unchanged = false;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            const size_t i = static_cast<size_t>(ny) * width + nx;
            (sw[i] != before[i] ? changed : unchanged) = true;
            (gl[i] != before[i] ? gl_changed : gl_unchanged) = true;
            // An edge one pixel off: the pixel took its neighbour's colour.
            if (within_steps(gl[static_cast<size_t>(y) * width + x], sw[i], steps)) return true;
        }
    return (changed && unchanged) || (gl_changed && gl_unchanged);
}

bool coordinate_neighbour(u16 a, u16 b) {
    if ((a & 0x4000) == 0 || (b & 0x4000) == 0) return false;
    return std::abs((a & 255) - (b & 255)) <= 1 && std::abs(((a >> 8) & 63) - ((b >> 8) & 63)) <= 1;
}

Tolerance tolerate(const std::vector<u16>& before, const std::vector<u16>& sw, const std::vector<u16>& gl,
                   int steps, int width = 1024, int height = 512) {
    Tolerance t;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            if (sw[i] != before[i] || gl[i] != before[i]) ++t.drawn;
            if ((sw[i] & 0x7FFF) == (gl[i] & 0x7FFF)) continue;
            if (within_steps(sw[i], gl[i], steps) || coordinate_neighbour(sw[i], gl[i])) continue;
            ++t.differing;  // placed differently
            if (near_edge(before, sw, gl, x, y, steps, width, height)) continue;
            if (!t.unexplained++)
                t.first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): want " + std::to_string(sw[i]) +
                          " got " + std::to_string(gl[i]);
        }
    return t;
}

// A 15-bit page at (512, 0) whose texels name their own u and v.
std::vector<u16> coordinate_texture() {
    std::vector<u16> t(256 * 64);
    for (int v = 0; v < 64; ++v)
        for (int u = 0; u < 256; ++u) t[static_cast<size_t>(v) * 256 + u] = static_cast<u16>(u | v << 8 | 0x4000);
    return t;
}

void random_scene(const RendererBackendOps& o, unsigned seed) {
    std::mt19937 rng(seed);
    auto r = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    o.set_draw_area(0, 256, 511, 511);
    for (int i = 0; i < 60; ++i) {
        const int kind = r(0, 4);
        const int x = r(0, 480), y = r(256, 480);
        switch (kind) {
        case 0: o.draw_flat_triangle(x, y, x + r(-40, 40), y + r(0, 40), x + r(-40, 40), y + r(-20, 40), static_cast<u16>(rng())); break;
        case 1: o.draw_shaded_triangle(x, y, static_cast<int>(rng() & 0x7FFF), x + r(-40, 40), y + r(0, 40), static_cast<int>(rng() & 0x7FFF), x + r(-40, 40), y + r(-20, 40), static_cast<int>(rng() & 0x7FFF)); break;
        case 2: o.draw_flat_rect(x, y, r(1, 40), r(1, 30), static_cast<u16>(rng())); break;
        case 3: o.draw_flat_line(x, y, x + r(-60, 60), y + r(-30, 30), static_cast<u16>(rng())); break;
        default: o.draw_shaded_line(x, y, static_cast<int>(rng() & 0x7FFF), x + r(-60, 60), y + r(-30, 30), static_cast<int>(rng() & 0x7FFF)); break;
        }
    }
}


// The display area (kX, kY, kW, kH) over a background, drawn by the software
// rasterizer with its scaled copy and by GL at scale s and read back with
// gl_read_hires_rect: the same rule as at scale 1, on target pixels. The GL
// picture goes to *bgra (left empty when it could not be read).
constexpr int kX = 0, kY = 0, kW = 320, kH = 240;
constexpr u16 kBackground = 0x1084;

void GlOracle::expect_display_area_as_software(int s, const char* name, const Stream& drawn, std::vector<u32>* bgra) {
    const int width = kW * s, height = kH * s;
    const Stream stream = [&](const RendererBackendOps& o) {
        o.fill(kX, kY, kW, kH, kBackground);
        drawn(o);
    };
    // The software rasterizer with its scaled copy; the copy is taken
    // before the GL run, whose CPU model shares the rasterizer's state.
    std::vector<u16> sw_native = pattern();
    const RendererBackendOps& so = *sw_backend_ops();
    so.set_scale(s);
    so.init(sw_native.data());
    neutral_state(so);
    stream(so);
    const u16* scaled = sw_scaled_vram();
    ASSERT_NE(scaled, nullptr) << name;
    std::vector<u16> want(static_cast<size_t>(width) * height);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            want[static_cast<size_t>(row) * width + col] =
                scaled[static_cast<size_t>(kY * s + row) * 1024 * s + kX * s + col] & 0x7FFF;
    sw_set_scale(1);

    run_gl(stream);
    std::vector<u32> got_bgra(static_cast<size_t>(width) * height);
    int out_w = 0, out_h = 0;
    ASSERT_EQ(gl_read_hires_rect(kX, kY, kW, kH, got_bgra.data(), width * 4, width * height, &out_w, &out_h),
              width * height)
        << name;
    ASSERT_EQ(out_w, width);
    ASSERT_EQ(out_h, height);
    std::vector<u16> got(got_bgra.size());
    for (size_t i = 0; i < got_bgra.size(); ++i) {
        const u32 p = got_bgra[i];
        got[i] = static_cast<u16>(((p >> 19) & 31) | ((p >> 11) & 31) << 5 | ((p >> 3) & 31) << 10);
    }
    const Tolerance t = tolerate(std::vector<u16>(want.size(), kBackground), want, got, 1, width, height);
    EXPECT_EQ(t.unexplained, 0) << name << " at " << s << "x: " << t.first;
    EXPECT_LE(t.differing * 100, t.drawn) << name << " at " << s << "x: " << t.differing << " of " << t.drawn;
    EXPECT_GT(t.drawn, 0) << name;
    bgra->swap(got_bgra);
}

TEST_F(GlOracle, TrianglesAndLinesMatchWithinTheEdgeAndStepRule) {
    const std::vector<u16> coords = coordinate_texture();
    struct Case {
        const char* name;
        Stream stream;
    };
    const Case cases[] = {
        {"flat triangles", [](const RendererBackendOps& o) {
             o.draw_flat_triangle(10, 400, 200, 420, 90, 500, 0x1234);
             o.draw_flat_triangle(200, 420, 90, 500, 260, 480, 0x4321);
         }},
        {"Gouraud triangle", [](const RendererBackendOps& o) {
             o.draw_shaded_triangle(300, 300, 0x001F, 420, 310, 0x03E0, 350, 420, 0x7C00);
         }},
        {"lines keep both end pixels", [](const RendererBackendOps& o) {
             o.draw_flat_line(0, 0, 10, 0, 0x7FFF);
             o.draw_flat_line(20, 20, 20, 20, 0x7FFF);
             o.draw_flat_line(40, 40, 90, 60, 0x3C0F);
             o.draw_shaded_line(20, 100, 0x7FFF, 120, 190, 0x0000);
         }},
        {"raw triangles from a coordinate texture", [&](const RendererBackendOps& o) {
             o.oversize_upload(512, 0, 256, 64, coords.data());
             o.set_texture_modulation(128, 128, 128, 1);
             o.draw_textured_triangle(100, 300, 0, 0, 300, 310, 200, 5, 150, 380, 60, 60, 0, 0, 0x0108);
             o.draw_textured_triangle(300, 310, 200, 5, 150, 380, 60, 60, 320, 400, 250, 63, 0, 0, 0x0108);
         }},
        {"modulated textured triangle over one texel colour", [](const RendererBackendOps& o) {
             o.fill(576, 0, 64, 64, 0x5A5A);
             o.draw_textured_shaded_triangle(600, 100, 0, 0, 0x8080FF, 700, 120, 63, 10, 0x40C080, 640, 200, 20, 63,
                                             0x808080, 0, 0, 0x0109, 0);
         }},
        {"random scene 1", [](const RendererBackendOps& o) { random_scene(o, 1); }},
        {"random scene 2", [](const RendererBackendOps& o) { random_scene(o, 2); }},
        {"random scene 3", [](const RendererBackendOps& o) { random_scene(o, 3); }},
    };
    for (const Case& c : cases) {
        const std::vector<u16> sw = run(c.stream);
        const Tolerance t = tolerate(pattern(), sw, gl_, 1);
        EXPECT_EQ(t.unexplained, 0) << c.name << ": " << t.first;
        EXPECT_LE(t.differing * 100, t.drawn) << c.name << ": " << t.differing << " of " << t.drawn;
        EXPECT_GT(t.drawn, 0) << c.name;
    }
}

TEST_F(GlOracle, LinesDrawBothEndPixels) {
    run([](const RendererBackendOps& o) {
        o.draw_flat_line(100, 10, 110, 10, 0x7FFF);
        o.draw_flat_line(120, 10, 120, 10, 0x7FFF);
        o.draw_flat_line(130, 10, 130, 20, 0x7FFF);
    });
    EXPECT_EQ(gl_[10 * 1024 + 100] & 0x7FFF, 0x7FFF);
    EXPECT_EQ(gl_[10 * 1024 + 110] & 0x7FFF, 0x7FFF);
    EXPECT_EQ(gl_[10 * 1024 + 120] & 0x7FFF, 0x7FFF);  // zero length: one pixel
    EXPECT_EQ(gl_[20 * 1024 + 130] & 0x7FFF, 0x7FFF);
}

// Dithering follows the 4 x 4 matrix at native pixels: k = floor((c + M) / 8).
TEST_F(GlOracle, DitheredShadedTriangleFollowsTheMatrix) {
    constexpr int kM[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    run([](const RendererBackendOps& o) {
        if (o.set_dither) o.set_dither(1);
        const int c = 0x0C | 0x0C << 5 | 0x0C << 10;  // 8-bit 96 in every channel
        o.draw_shaded_triangle(512, 256, c, 560, 256, c, 512, 304, c);
        o.draw_shaded_triangle(560, 256, c, 512, 304, c, 560, 304, c);
    });
    int wrong = 0;
    for (int y = 260; y < 300; ++y)
        for (int x = 516; x < 556; ++x) {
            const int k = std::clamp((96 + kM[y & 3][x & 3]) / 8, 0, 31);
            const u16 want = static_cast<u16>(k | k << 5 | k << 10);
            if ((gl_[static_cast<size_t>(y) * 1024 + x] & 0x7FFF) != want) ++wrong;
        }
    EXPECT_EQ(wrong, 0);
}

// A state load replaces the CPU copy: drawn but not yet read back pixels
// from before the load must not come back over it.
TEST_F(GlOracle, AfterAStateLoadTheReadBackIsTheLoadedVram) {
    run([](const RendererBackendOps& o) {
        o.fill(0, 0, 256, 256, 0x1F);
        o.draw_flat_rect(300, 300, 40, 40, 0x3E0);
    });
    const std::vector<u16> loaded = [] {
        std::vector<u16> v(1024 * 512);
        std::mt19937 rng(7);
        for (u16& p : v) p = static_cast<u16>(rng());
        return v;
    }();
    std::copy(loaded.begin(), loaded.end(), cpu_.begin());  // what the loader writes
    restage_vram_after_savestate();
    const RendererBackendOps& g = *gl_direct_ops();
    EXPECT_EQ(g.vram_read(10, 10), loaded[10 * 1024 + 10]);
    EXPECT_EQ(g.vram_read(310, 310), loaded[310 * 1024 + 310]);
    std::vector<u16> back(1024 * 512);
    ASSERT_EQ(gl_fbo_peek_queued(0, 0, 1024, 512, back.data()), 1);
    EXPECT_EQ(first_difference(loaded, back), "");
}

TEST_F(GlOracle, PokeOutsideVramLandsOnTheWrappedPixelAfterTheNextUpload) {
    run([](const RendererBackendOps& o) { o.poke(1030, 520, 0x4321); });
    EXPECT_EQ(gl_[8 * 1024 + 6], 0x4321);
}

TEST_F(GlOracle, ReadsAnswerFromTheReadBackCopy) {
    // A GL fill changes the CPU copy only through the read-back: the reads
    // see the filled pixels, mask bit clear.
    run([](const RendererBackendOps& o) {
        o.set_mask_bits(1, 0);
        o.fill(32, 48, 16, 16, 0x7C00);
    });
    const RendererBackendOps& g = *gl_direct_ops();
    EXPECT_EQ(g.vram_read(40, 50), 0x7C00);
    u16 out[4] = {};
    g.vram_transfer_out(46, 63, 4, 1, out);
    EXPECT_EQ(out[0], 0x7C00);
    EXPECT_EQ(out[1], 0x7C00);
    EXPECT_EQ(out[2], pattern()[63 * 1024 + 48]);
    EXPECT_FALSE(gl_r.readback_needed);
}

// The VRAM target at 2x and 4x: what it holds, packed back to native
// pixels, is what the software rasterizer draws at native resolution.
class GlOracleAtScale : public GlOracle, public ::testing::WithParamInterface<int> {
protected:
    static void SetUpTestSuite() {}
    void SetUp() override {
        start(GetParam());
        ASSERT_EQ(gl_r.target_scale, GetParam());
    }
    void TearDown() override {
        GlOracle::TearDown();
        TearDownTestSuite();
    }
};

TEST_P(GlOracleAtScale, WritesRectanglesAndSpritesPackToTheSoftwarePicture) {
    const std::vector<u16> sw = run([](const RendererBackendOps& o) {
        o.fill(1008, 500, 32, 24, 0x7C1F);
        o.copy(1000, 500, 0, 100, 64, 40);
        o.set_mask_bits(1, 1);
        o.draw_flat_rect(20, 20, 50, 30, 0x001F);
        o.set_semi_transparency(1, 1);
        o.draw_flat_rect(40, 30, 50, 30, 0x3DEF);
        o.set_semi_transparency(0, 0);
        o.set_mask_bits(0, 0);
        o.draw_textured_rect(300, 300, 32, 32, 0, 0, 0, 480, 0x0005);
        o.draw_flat_line(100, 200, 160, 200, 0x7FFF);
    });
    std::vector<u16> want = sw;
    for (u16& p : want) p &= 0x7FFF;
    for (u16& p : gl_) p &= 0x7FFF;
    EXPECT_EQ(first_difference(want, gl_), "");
}

// The displayed area at the scale, as GL drew it (gl_read_hires_rect),
// against the software rasterizer's scaled copy of VRAM: the same rule as at
// scale 1, on target pixels. Lines are left out here: the software
// rasterizer's scaled copy draws them one target pixel wide, this renderer
// one VRAM pixel wide (s target pixels); they are compared packed to native
// pixels above.
TEST_P(GlOracleAtScale, DisplayAreaMatchesTheSoftwareScaledPicture) {
    const int s = GetParam();
    const std::vector<u16> coords = coordinate_texture();
    struct Case {
        const char* name;
        Stream stream;
        const char* golden;  // the reviewed picture at 4x, or null
    };
    const Case cases[] = {
        {"flat, Gouraud and modulated triangles", [](const RendererBackendOps& o) {
             o.draw_flat_triangle(10, 20, 200, 40, 90, 200, 0x1234);
             o.draw_shaded_triangle(150, 30, 0x001F, 300, 60, 0x03E0, 200, 220, 0x7C00);
             o.fill(576, 0, 64, 64, 0x5A5A);
             o.draw_textured_shaded_triangle(20, 150, 0, 0, 0x8080FF, 120, 170, 63, 10, 0x40C080, 60, 235, 20, 63,
                                             0x808080, 0, 0, 0x0109, 0);
         },
         nullptr},
        {"textured", [&](const RendererBackendOps& o) {
             o.oversize_upload(512, 0, 256, 64, coords.data());
             o.draw_textured_rect(10, 10, 64, 64, 0, 0, 0, 480, 0x0005);
             o.draw_textured_rect_span(90, 10, 32, 32, 31, 0, 0, 31, 0, 480, 0x0005);
             o.set_texture_modulation(128, 128, 128, 1);
             o.draw_textured_triangle(20, 100, 0, 0, 300, 110, 200, 5, 150, 230, 60, 60, 0, 0, 0x0108);
         },
         "textured_4x.png"},
        {"blended", [](const RendererBackendOps& o) {
             o.draw_flat_rect(20, 20, 200, 150, 0x3DEF);
             for (int mode = 0; mode < 4; ++mode) {
                 o.set_semi_transparency(1, mode);
                 o.draw_flat_rect(30 + mode * 70, 40, 60, 180, static_cast<u16>(0x1CE7 + mode * 0x0421));
                 o.draw_textured_rect(30 + mode * 70, 120, 60, 40, 0, 0, 0, 480, 0x0005);
                 o.draw_flat_triangle(40 + mode * 70, 200, 90 + mode * 70, 205, 60 + mode * 70, 235, 0x7C1F);
             }
         },
         "blended_4x.png"},
    };
    const int width = kW * s, height = kH * s;
    for (const Case& c : cases) {
        std::vector<u32> bgra;
        expect_display_area_as_software(s, c.name, c.stream, &bgra);
        if (bgra.empty()) continue;
        expect_mirror_agrees();

        if (s != 4 || !c.golden) continue;
        std::vector<u8> rgb(bgra.size() * 3);
        for (size_t i = 0; i < bgra.size(); ++i) {
            rgb[i * 3] = static_cast<u8>(bgra[i] >> 16);
            rgb[i * 3 + 1] = static_cast<u8>(bgra[i] >> 8);
            rgb[i * 3 + 2] = static_cast<u8>(bgra[i]);
        }
        const std::filesystem::path golden =
            std::filesystem::path(KELVANE_SOURCE_DIR) / "tests" / "gl" / "golden" / c.golden;
        const png_picture::Picture reviewed = png_picture::load_png(golden);
        if (reviewed.rgb.empty()) {
            const std::string out = std::string(KELVANE_BINARY_DIR) + "/" + c.golden;
            if (std::FILE* f = std::fopen(out.c_str(), "wb")) {
                png_write_rgb(f, rgb.data(), static_cast<u32>(width), static_cast<u32>(height));
                std::fclose(f);
            }
            ADD_FAILURE() << "no golden picture; wrote " << out << " for review";
            continue;
        }
        ASSERT_EQ(reviewed.width, width) << c.golden;
        ASSERT_EQ(reviewed.height, height) << c.golden;
        EXPECT_TRUE(reviewed.rgb == rgb) << c.golden;
    }
    sw_set_scale(1);
}

INSTANTIATE_TEST_SUITE_P(Scales, GlOracleAtScale, ::testing::Values(2, 3, 4));

// In window mode VRAM stays at 1x and the scale lives in the windows: the
// display area is read from the window that holds its columns, and a
// rectangle no window holds is refused.
class GlOracleInWindows : public GlOracle, public ::testing::WithParamInterface<int> {
protected:
    static void SetUpTestSuite() {}
    void SetUp() override {
        env_.set("PSX_GL_HIRES_WINDOW", "1");
        env_.set("PSX_GL_VRAM_BUDGET_MB", "0");
        env_.unset("PSX_GL_MAX_DIM");
        start(GetParam());
        ASSERT_EQ(gl_r.gl_hires_window, 1);
        ASSERT_EQ(gl_r.target_scale, 1);
        ASSERT_NE(present_hires_window_place(kX, kX + kW), nullptr);
    }
    void TearDown() override {
        GlOracle::TearDown();
        TearDownTestSuite();
    }
    ScopedEnv env_;
};

TEST_P(GlOracleInWindows, DisplayAreaIsReadFromItsWindow) {
    const int s = GetParam();
    std::vector<u32> bgra;
    expect_display_area_as_software(s, "flat, Gouraud and textured", [](const RendererBackendOps& o) {
        o.draw_flat_triangle(10, 20, 200, 40, 90, 200, 0x1234);
        o.draw_shaded_triangle(150, 30, 0x001F, 300, 60, 0x03E0, 200, 220, 0x7C00);
        o.draw_textured_rect(200, 150, 64, 64, 0, 0, 0, 480, 0x0005);
    }, &bgra);
    std::vector<u32> out(static_cast<size_t>(64) * s * 16 * s);
    EXPECT_EQ(gl_read_hires_rect(960, 0, 64, 16, out.data(), 64 * s * 4, static_cast<int>(out.size()), nullptr,
                                 nullptr),
              0);
}

INSTANTIATE_TEST_SUITE_P(Scales, GlOracleInWindows, ::testing::Values(2, 3, 4));

}  // namespace
}  // namespace gl_backend_gl_test

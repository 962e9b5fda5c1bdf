// The GL renderer on a real GPU driver (Xvfb, Mesa): the start-up's scale
// lines, and the direct backend against the software rasterizer: the same
// GP0 operations through both, the GL side's VRAM read back from the VRAM
// target and compared pixel for pixel.
#include "gl/gl_internal.h"
#include "gl/gl_peek.h"
#include "gl/gl_renderer.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "platform/host_window.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    o.set_draw_area(0, 0, 1023, 511);
    o.set_draw_offset(0, 0);
    o.set_mask_bits(0, 0);
    o.set_semi_transparency(0, 0);
    o.set_texture_window(0);
    o.set_texture_modulation(128, 128, 128, 0);
}

class GlOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HostWindow* window = test_window();
        ASSERT_NE(window, nullptr);
        gl_direct_ops()->set_scale(1);
        testing::internal::CaptureStdout();
        ready_ = gl_renderer_init(window) == 1;
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ready_) << out;
    }
    static void TearDownTestSuite() {
        gl_renderer_shutdown();
        sw_init(nullptr);
    }
    void TearDown() override { sw_init(nullptr); }

    // Runs the stream through the software backend and the GL backend from
    // the same VRAM; returns the software VRAM and fills gl_ with the GL
    // target's pixels.
    std::vector<u16> run(const Stream& stream) {
        std::vector<u16> sw = pattern();
        const RendererBackendOps& s = *sw_backend_ops();
        s.init(sw.data());
        neutral_state(s);
        stream(s);

        cpu_ = pattern();
        const RendererBackendOps& g = *gl_direct_ops();
        g.init(cpu_.data());
        gl_mark_dirty_rect(0, 0, 1023, 511);
        neutral_state(g);
        stream(g);
        gl_.assign(1024 * 512, 0);
        EXPECT_EQ(gl_fbo_peek_queued(0, 0, 1024, 512, gl_.data()), 1);
        return sw;
    }

    static std::string first_difference(const std::vector<u16>& want, const std::vector<u16>& got) {
        int count = 0, first = -1;
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i] != got[i]) {
                if (first < 0) first = static_cast<int>(i);
                ++count;
            }
        if (!count) return "";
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
        {"sprites: 4-, 8- and 15-bit, mirrored, windowed", [](const RendererBackendOps& o) {
             o.draw_textured_rect(300, 300, 32, 32, 250, 0, 0, 480, 0x0005);
             o.draw_textured_rect(340, 300, 32, 32, 0, 0, 0, 481, 0x0086);
             o.draw_textured_rect(380, 300, 32, 32, 0, 0, 0, 0, 0x0109);
             o.draw_textured_rect_span(420, 300, 16, 16, 31, 0, 15, 16, 0, 480, 0x0005);
             o.set_texture_window(0x1 | (0x1 << 5) | (0x3 << 10));
             o.draw_textured_rect(460, 300, 32, 32, 0, 0, 0, 480, 0x0005);
         }},
        {"triangles and lines", [](const RendererBackendOps& o) {
             o.draw_flat_triangle(10, 400, 200, 420, 90, 500, 0x1234);
             o.draw_shaded_triangle(300, 400, 0x0000FF, 400, 410, 0x00FF00, 350, 500, 0xFF0000);
             o.draw_flat_line(0, 0, 10, 0, 0x7FFF);
             o.draw_shaded_line(20, 30, 0xFFFFFF, 120, 90, 0x000000);
         }},
    };
    for (const Case& c : cases) {
        const std::vector<u16> sw = run(c.stream);
        EXPECT_EQ(first_difference(sw, gl_), "") << c.name;
    }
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

}  // namespace
}  // namespace gl_backend_gl_test

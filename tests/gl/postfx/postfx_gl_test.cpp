// The post-processing chain on the GPU driver (Xvfb, Mesa) over pictures
// painted into VRAM and presented in a 320 x 240 window (one window pixel a
// VRAM pixel): the chain off, FXAA on a hard diagonal edge, bloom only where
// the glow mask is marked, the bounds it skips, the source copy, a pass that
// does not compile, and a generated frame.
#include "gl/gl_backend.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_raster.h"
#include "gl/gl_renderer.h"
#include "gl/png_writer.h"
#include "gl/postfx/postfx.h"
#include "gl/present/present.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_stage.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "platform/host_window.h"
#include "shell/launcher/port_settings.h"
#include "shell/scoped_env.h"

#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace postfx_gl_test {
namespace {

namespace stdfs = std::filesystem;

constexpr int kW = 320, kH = 240;

HostWindow* window() {
    static HostWindow* w = gl_test_window_make("postfx test", kW, kH);
    return w;
}

// The window's picture as the last present left it, RGB rows top first.
struct Picture {
    std::vector<u8> rgb;
    const u8* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * kW + x) * 3]; }
};

Picture shown() {
    std::vector<u8> rgba(static_cast<size_t>(kW) * kH * 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, present_texture_framebuffer());
    gl.ReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    Picture p;
    p.rgb.resize(static_cast<size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int k = 0; k < 3; ++k)
                p.rgb[(static_cast<size_t>(y) * kW + x) * 3 + k] = rgba[(static_cast<size_t>(kH - 1 - y) * kW + x) * 4 + k];
    return p;
}

std::string read_bytes(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PostFxGl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ready_ = gl_test_renderer_start(window());
        ASSERT_TRUE(ready_);
    }
    static void TearDownTestSuite() {
        postfx_reset();
        gl_renderer_shutdown();
        sw_init(nullptr);
    }
    void SetUp() override {
        ASSERT_TRUE(ready_);
        for (const char* name : {"PS1_BRASKEL_FILL_SCREEN", "PS1_BRASKEL_OUTPUT_ASPECT", "PSX_BLOOM", "PSX_POST_SHADER"})
            env_.unset(name);
        shell_port_settings_reset();
        present_stage_reset();
        postfx_reset();
        post_aa(0);
        // The renderer lives for the whole suite: no glow mark of an
        // earlier test's draws stays in its target.
        mark_bloom(0, 0, 1024, 512, false);
        gl_direct_ops()->init(vram_.data());
        dir_ = stdfs::temp_directory_path() / ("postfx_gl_" + std::to_string(::getpid()));
        stdfs::create_directories(dir_);
    }
    void TearDown() override {
        post_aa(0);
        postfx_reset();
        present_stage_reset();
        gl_direct_ops()->init(nullptr);
        shell_port_settings_reset();
        stdfs::remove_all(dir_);
    }
    // CPU VRAM pixels of one colour (5-bit components), staged for upload.
    void paint(int x, int y, int w, int h, int r, int g, int b) {
        for (int row = y; row < y + h; ++row)
            for (int col = x; col < x + w; ++col)
                vram_[static_cast<size_t>(row) * 1024 + col] = static_cast<u16>(r | g << 5 | b << 10);
        gl_mark_dirty_rect(x, y, x + w - 1, y + h - 1);
    }
    // White above the diagonal x = y, black below it.
    void paint_diagonal() {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) vram_[static_cast<size_t>(y) * 1024 + x] = x > y ? 0x7FFF : 0;
        gl_mark_dirty_rect(0, 0, kW - 1, kH - 1);
    }
    static Picture present_now() {
        invalidate_present();
        EXPECT_EQ(present_oversize(0, 0, kW, kH, 0, 0), 1);
        return shown();
    }
    // Marks VRAM pixels as bloom sources (stencil bit 1 of the target), as
    // the rasterizer does for 3D and additive primitives.
    static void mark_bloom(int x, int y, int w, int h, bool marked = true) {
        const int s = std::max(gl_r.target_scale, 1);
        gl.BindFramebuffer(GL_FRAMEBUFFER, gl_r.target_fb);
        gl.Enable(GL_SCISSOR_TEST);
        gl.Scissor(x * s, y * s, w * s, h * s);
        gl.StencilMask(2);
        gl.ClearStencil(marked ? 2 : 0);
        gl.Clear(GL_STENCIL_BUFFER_BIT);
        gl.StencilMask(0xFF);
        gl.ClearStencil(0);
        gl.Disable(GL_SCISSOR_TEST);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    std::string write_file(const std::string& name, const std::string& text) {
        const stdfs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    static std::string select_preset(const std::string& path) {
        testing::internal::CaptureStdout();
        post_shader(path.c_str());
        return testing::internal::GetCapturedStdout();
    }

    static inline bool ready_ = false;
    std::vector<u16> vram_ = std::vector<u16>(1024 * 512, 0);
    ScopedEnv env_;
    stdfs::path dir_;
};

TEST_F(PostFxGl, ChainOffLeavesEveryPixelAsPainted) {
    paint_diagonal();
    paint(40, 150, 60, 50, 31, 10, 3);
    const Picture p = present_now();
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const u16 v = vram_[static_cast<size_t>(y) * 1024 + x];
            const u8 want[3] = {static_cast<u8>((v & 31) << 3), static_cast<u8>((v >> 5 & 31) << 3),
                                static_cast<u8>((v >> 10 & 31) << 3)};
            ASSERT_EQ(0, std::memcmp(p.at(x, y), want, 3)) << x << "," << y;
        }
    EXPECT_EQ(gl_postfx.source_copies, 0u);
    EXPECT_EQ(post_aa_stats(), 0u);
}

TEST_F(PostFxGl, FxaaSoftensTheDiagonalAndKeepsFlatAreas) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode == 1 ? "fxaa" : "fxaa_hq");
        paint_diagonal();
        post_aa(mode);
        const u64 runs = post_aa_stats();
        const Picture p = present_now();
        EXPECT_EQ(post_aa_stats(), runs + 1);
        int softened = 0;
        for (int y = 2; y < kH - 2; ++y)
            for (int x = 2; x < kW - 2; ++x) {
                const u8* c = p.at(x, y);
                const int d = x - y;
                if (d > 3 || d < -3) {
                    ASSERT_EQ(c[0], d > 0 ? 248 : 0) << x << "," << y;  // flat: exactly as painted
                } else if (c[0] > 8 && c[0] < 240) {
                    ++softened;
                }
            }
        // Most pixels along the 236-pixel edge take an in-between value.
        EXPECT_GT(softened, 200);
        // The whole picture against its reviewed golden (the PNG writer's
        // bytes are a function of the pixels).
        const stdfs::path golden =
            stdfs::path(KELVANE_SOURCE_DIR) / "tests" / "gl" / "golden" / (mode == 1 ? "fxaa.png" : "fxaa_hq.png");
        const stdfs::path got = dir_ / golden.filename();
        std::FILE* f = std::fopen(got.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        png_write_rgb(f, p.rgb.data(), kW, kH);
        std::fclose(f);
        EXPECT_EQ(read_bytes(got), read_bytes(golden)) << golden;
    }
}

TEST_F(PostFxGl, BloomGlowsOnlyWhereTheMaskIsMarked) {
    // A bright "3D" block (marked) and a bright opaque 2D sprite (not).
    paint(0, 0, kW, kH, 0, 0, 0);
    paint(40, 60, 80, 80, 24, 24, 24);
    paint(200, 60, 80, 80, 24, 24, 24);
    present_now();  // uploads the picture
    mark_bloom(40, 60, 80, 80);
    testing::internal::CaptureStdout();
    set_bloom(1.0f);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(postfx_mask_needed(), 1);
    const Picture p = present_now();
    EXPECT_EQ(gl_postfx.bloom_runs, 1u);
    EXPECT_EQ(gl_postfx.source_copies, 0u);  // bloom reads the picture scaled down only
    int brighter = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const u8* c = p.at(x, y);
            const bool marked = x >= 40 && x < 120 && y >= 60 && y < 140;
            const bool sprite = x >= 200 && x < 280 && y >= 60 && y < 140;
            if (!marked) {
                ASSERT_EQ(c[0], sprite ? 192 : 0) << x << "," << y;
            } else {
                ASSERT_GE(c[0], 192);
                if (c[0] > 192) ++brighter;
            }
        }
    EXPECT_GT(brighter, 80 * 80 / 2);
}

// The rasterizer's bloom sources: an additive triangle glows, an opaque 2D
// quad of the same brightness drawn later stays exactly as drawn, and an
// opaque quad drawn over part of the triangle takes the glow away there.
TEST_F(PostFxGl, AdditiveDrawsGlowAndOpaque2DDrawsDoNot) {
    paint(0, 0, kW, kH, 0, 0, 0);
    present_now();
    testing::internal::CaptureStdout();
    set_bloom(1.0f);
    testing::internal::GetCapturedStdout();
    const u16 grey = 24 | 24 << 5 | 24 << 10;
    const u16 colours[3] = {grey, grey, grey};
    auto quad = [&](int x0, int y0, int x1, int y1, int blend) {
        const int xa[3] = {x0, x1, x0}, ya[3] = {y0, y0, y1}, xb[3] = {x1, x0, x1}, yb[3] = {y0, y1, y1};
        gl_polygon_core(0, xa, ya, colours, 3, blend);
        gl_polygon_core(0, xb, yb, colours, 3, blend);
    };
    quad(20, 40, 140, 200, 1);    // additive over black: 192
    quad(100, 40, 140, 200, -1);  // opaque over the triangle's right part
    quad(200, 40, 300, 200, -1);  // an opaque 2D sprite
    gl_flush_flat_batch();
    const Picture p = present_now();
    int brighter = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const u8* c = p.at(x, y);
            const bool additive = x >= 20 && x < 100 && y >= 40 && y < 200;
            const bool opaque = (x >= 100 && x < 140 && y >= 40 && y < 200) || (x >= 200 && x < 300 && y >= 40 && y < 200);
            if (additive) {
                ASSERT_GE(c[0], 192) << x << "," << y;
                if (c[0] > 192) ++brighter;
            } else {
                ASSERT_EQ(c[0], opaque ? 192 : 0) << x << "," << y;
            }
        }
    EXPECT_GT(brighter, 80 * 160 / 2);
}

TEST_F(PostFxGl, TooSmallRectanglesRunNothing) {
    paint_diagonal();
    present_now();
    post_aa(1);
    const u64 runs = post_aa_stats();
    postfx_run(1, 1, 0, 0, 100, 7);
    postfx_run(1, 1, -5, 0, 12, 50);  // 7 wide once clipped
    EXPECT_EQ(post_aa_stats(), runs);
    postfx_run(1, 1, 0, 0, 8, 8);
    EXPECT_EQ(post_aa_stats(), runs + 1);
}

TEST_F(PostFxGl, PresetReadingSourceTwiceCopiesOnce) {
    write_file("avg.glsl", "void main() { o = 0.5 * (texture(a, v_uv) + texture(b, v_uv)); }\n");
    const std::string preset = write_file("avg.pfx", "pfx 1\npass avg\n  shader avg.glsl\n  input a source\n  input b source\n");
    EXPECT_EQ(select_preset(preset), "kelvane: post shader '" + preset + "' (1 passes)\n");
    EXPECT_EQ(post_shader_active(), 1);
    paint_diagonal();
    const Picture p = present_now();
    EXPECT_EQ(gl_postfx.source_copies, 1u);
    EXPECT_EQ(p.at(100, 10)[0], 248);  // the average of a picture with itself
    EXPECT_EQ(p.at(10, 100)[0], 0);
}

TEST_F(PostFxGl, APassThatDoesNotCompileTurnsOnlyItsSlotOff) {
    write_file("bad.glsl", "void main() { o = vec4(undefined_name); }\n");
    const std::string preset = write_file("bad.pfx", "pfx 1\npass broken\n  shader bad.glsl\n  input t source\n");
    select_preset(preset);
    post_aa(1);
    paint_diagonal();
    testing::internal::CaptureStdout();
    present_now();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kelvane: post effect '" + preset + "' pass 'broken' did not compile; effect off\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(gl_postfx.slots[POSTFX_SLOT_FILE].failed);
    EXPECT_EQ(post_aa_stats(), 1u);  // FXAA still ran
    testing::internal::CaptureStdout();
    present_now();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("did not compile"), std::string::npos);
    EXPECT_EQ(post_aa_stats(), 2u);
}

TEST_F(PostFxGl, GeneratedFramesSkipAntiAliasingAndReuseBloomPasses) {
    paint(0, 0, kW, kH, 0, 0, 0);
    paint(40, 60, 80, 80, 24, 24, 24);
    present_now();
    mark_bloom(40, 60, 80, 80);
    testing::internal::CaptureStdout();
    set_bloom(1.0f);
    testing::internal::GetCapturedStdout();
    post_aa(1);
    present_now();
    ASSERT_EQ(gl_postfx.bloom_runs, 1u);
    ASSERT_EQ(post_aa_stats(), 1u);
    postfx_run(0, 0, 0, 0, kW, kH);
    EXPECT_EQ(gl_postfx.bloom_runs, 2u);
    EXPECT_EQ(post_aa_stats(), 1u);
    EXPECT_EQ(gl_postfx.reused, 7u);  // bright and the six blurs; the composite always runs
}

}  // namespace
}  // namespace postfx_gl_test

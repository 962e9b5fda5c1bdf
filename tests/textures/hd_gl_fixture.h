// The OpenGL side of the texture-pack tests (Xvfb, Mesa): one hidden window
// for the whole program, the renderer at scale 2 for each suite, GP0 words,
// and read-backs of the VRAM target.
#pragma once

#include "hd_fixture.h"

#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/hd_textures.h"
#include "gl/png_writer.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "mods/texture_bank.h"
#include "platform/host_window.h"
#include "textures/hd_image.h"
#include "textures/hd_session.h"
#include "textures/hd_track.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace hd_gl_fixture {

using hd_fixture::Bytes;
namespace fs = std::filesystem;

inline constexpr int kScale = 2;

// The program's one window; every suite's renderer draws into it.
inline HostWindow* test_window() {
    static HostWindow* window = [] {
        EXPECT_TRUE(host_video_init()) << host_get_error();
        HostWindow* w = host_create_window("hd textures test", 640, 480, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
        EXPECT_NE(w, nullptr) << host_get_error();
        return w;
    }();
    return window;
}

inline void gp0(std::initializer_list<u32> words) {
    for (u32 w : words) gpu_write_gp0(w);
}

// A CPU-to-VRAM upload of halfwords through GP0.
inline void upload(int x, int y, int w, int h, const std::vector<u16>& texels) {
    gp0({0xA0000000u, static_cast<u32>(y << 16 | x), static_cast<u32>(h << 16 | w)});
    for (size_t i = 0; i < texels.size(); i += 2)
        gpu_write_gp0(texels[i] | (i + 1 < texels.size() ? u32{texels[i + 1]} << 16 : 0u));
}

inline void fill(int x, int y, int w, int h, u32 bgr) {
    gp0({0x02000000u | bgr, static_cast<u32>(y << 16 | x), static_cast<u32>(h << 16 | w)});
}

// The GL renderer at scale 2 for a suite; each test starts with a reset GPU
// and ends with the session closed and HD texture mode off.
class HdGlSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HostWindow* window = test_window();
        ASSERT_NE(window, nullptr);
        gl_direct_ops()->set_scale(kScale);
        testing::internal::CaptureStdout();
        const int ready = gl_renderer_init(window);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ready, 1) << out;
    }
    static void TearDownTestSuite() {
        gl_renderer_shutdown();
        gl_direct_ops()->set_scale(1);
        sw_init(nullptr);
    }
    void SetUp() override {
        render_select_backend(RENDERER_OPENGL);
        gpu_module_reset();
        gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u});
    }
    void TearDown() override {
        hd_session_close();
        set_hd_texture_mode(0);
        select_texture_bank(0);
        render_select_backend(RENDERER_SOFTWARE);
        gpu_module_reset();
    }

    static u16* vram() { return gpu_vram(); }
    // The VRAM target's pixels of a native rectangle, RGB rows from the top.
    static Bytes target(int x, int y, int w, int h) {
        gl_flush_flat_batch();
        gl_flush_textured_batch();
        Bytes rgba(static_cast<size_t>(w) * h * kScale * kScale * 4), rgb;
        gl.BindFramebuffer(GL_FRAMEBUFFER, gl_r.target_fb);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        gl.ReadPixels(x * kScale, y * kScale, w * kScale, h * kScale, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
        return rgb;
    }
    static HdDiag diag() {
        HdDiag d;
        hd_diag(&d);
        return d;
    }
    // Compares an RGB read-back of w x h pixels with a reviewed picture in
    // tests/textures/golden; a differing picture is written beside the test's
    // temporary files for review.
    static void expect_golden(const Bytes& picture, u32 w, u32 h, const std::string& name) {
        const fs::path golden = fs::path(KELVANE_SOURCE_DIR) / "tests/textures/golden" / name;
        const Bytes file = fs::exists(golden) ? hd_fixture::read_bytes(golden) : Bytes{};
        Image want;
        std::string why;
        EXPECT_TRUE(hd_image_decode(file.data(), file.size(), 1 << 22, &want, &why)) << golden << ": " << why;
        EXPECT_EQ(want.width * want.height, w * h) << golden;
        Bytes want_rgb;
        for (size_t i = 0; i < want.pixels.size(); i += 4)
            want_rgb.insert(want_rgb.end(), &want.pixels[i], &want.pixels[i + 3]);
        if (want_rgb == picture) return;
        const fs::path out = fs::path(::testing::TempDir()) / name;
        std::FILE* f = std::fopen(out.c_str(), "wb");
        Bytes rgba;
        for (size_t i = 0; i < picture.size(); i += 3)
            rgba.insert(rgba.end(), {picture[i], picture[i + 1], picture[i + 2], 255});
        if (f) png_write_rgba(f, rgba.data(), w, h), std::fclose(f);
        ADD_FAILURE() << "the picture differs from " << golden << "; written to " << out;
    }
};

}  // namespace hd_gl_fixture

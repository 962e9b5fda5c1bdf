// The present compositor on a real GPU driver (Xvfb, Mesa): the present
// program's sampling modes, chroma smoothing, scanlines and gamma against
// their formulas computed here; the unchanged-frame skip and its counters;
// the held image; the overlays; present screenshots through the shell
// service; the held-back frame; the generated-frame present; a 24-bit frame
// through the frame step.
#define STB_IMAGE_IMPLEMENTATION
#include "png_picture.h"

#include "diag/rings/present_image_ring.h"
#include "framegen/frame_gen_types.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_peek.h"
#include "gl/gl_renderer.h"
#include "gl/present/present.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_probe.h"
#include "gl/present/present_stage.h"
#include "gl/thread/render_thread.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "platform/host_window.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/osd/osd.h"
#include "shell/launcher/port_settings.h"
#include "shell/present/present.h"
#include "shell/scoped_env.h"
#include "shell/shell_service.h"

#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace present_gl_test {
namespace {

namespace stdfs = std::filesystem;

constexpr int kW = 320, kH = 240;  // the window's drawable

using Rgb = std::array<double, 3>;  // 0..1

HostWindow* window() {
    static HostWindow* w = gl_test_window_make("present test", kW, kH);
    return w;
}

// Pixels of a framebuffer as RGBA rows, bottom row first.
struct Pixels {
    int w = 0, h = 0;
    std::vector<u8> rgba;
    // The colour at (x, y), y counted from the top.
    Rgb at(int x, int y) const {
        const u8* p = &rgba[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
        return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0};
    }
};

Pixels read_framebuffer(GLuint framebuffer, int w, int h) {
    Pixels p{w, h, std::vector<u8>(static_cast<size_t>(w) * h * 4)};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.ReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, p.rgba.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return p;
}

// The window as the last present left it (its copy in the present texture).
Pixels shown() { return read_framebuffer(present_texture_framebuffer(), kW, kH); }

// A texture of RGB8 texels (rows top first as VRAM rows are).
struct Image {
    int w = 0, h = 0;
    std::vector<Rgb> texels;
    Rgb texel(int x, int y) const {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return texels[static_cast<size_t>(y) * w + x];
    }
    // GL's linear filter at texel coordinates (clamped to the edge).
    Rgb linear(double x, double y) const {
        const double fx = x - 0.5, fy = y - 0.5;
        const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
        const double ax = fx - x0, ay = fy - y0;
        Rgb out{};
        for (int k = 0; k < 3; ++k)
            out[k] = (1 - ay) * ((1 - ax) * texel(x0, y0)[k] + ax * texel(x0 + 1, y0)[k]) +
                     ay * ((1 - ax) * texel(x0, y0 + 1)[k] + ax * texel(x0 + 1, y0 + 1)[k]);
        return out;
    }
    std::vector<u32> bgra() const {
        std::vector<u32> out;
        for (const Rgb& t : texels)
            out.push_back(0xFF000000u | static_cast<u32>(std::lround(t[0] * 255)) << 16 |
                          static_cast<u32>(std::lround(t[1] * 255)) << 8 | static_cast<u32>(std::lround(t[2] * 255)));
        return out;
    }
    GLuint upload() const {
        const std::vector<u32> px = bgra();
        GLuint t = gl_alloc_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
        gl.BindTexture(GL_TEXTURE_2D, t);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, px.data());
        gl.BindTexture(GL_TEXTURE_2D, 0);
        return t;
    }
};

// Texel values on the 8-bit grid so that the upload keeps them exactly.
double q(int v) { return v / 255.0; }

Image colour_image(int w, int h) {
    Image im{w, h, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) im.texels.push_back({q((x * 67 + y * 29) % 256), q((x * 31 + 90 * y) % 256), q((200 - x * 41 - y * 13 + 512) % 256)});
    return im;
}

void expect_near(const Rgb& got, const Rgb& want, double tolerance, const std::string& where) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tolerance) << where << " channel " << k;
}

constexpr double kTolerance = 3.0 / 255.0;  // the driver's 8-bit filter weights

class PresentGl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ready_ = gl_test_renderer_start(window());
        ASSERT_TRUE(ready_);
    }
    static void TearDownTestSuite() {
        gl_renderer_shutdown();
        sw_init(nullptr);
    }
    void SetUp() override {
        ASSERT_TRUE(ready_);
        for (const char* name : {"PS1_BRASKEL_FILL_SCREEN", "PS1_BRASKEL_OUTPUT_ASPECT", "PSX_PRESENT_SHOT_BURST",
                                 "PSX_PRESENT_SHOT_GENERATED", "PSX_GL_PRESENT_PROBE"})
            env_.unset(name);
        shell_port_settings_reset();
        present_stage_reset();
        gl_direct_ops()->init(vram_.data());
    }
    void TearDown() override {
        present_defer_next_frame(0);
        fmv_chroma(0);
        savestate_menu_set(false, 0);
        present_stage_reset();
        gl_direct_ops()->init(nullptr);
        shell_port_settings_reset();
    }
    // CPU VRAM rows of one colour (5-bit components), staged for upload.
    void paint(int x, int y, int w, int h, int r, int g, int b) {
        for (int row = y; row < y + h; ++row)
            for (int col = x; col < x + w; ++col)
                vram_[static_cast<size_t>(row) * 1024 + col] = static_cast<u16>(r | g << 5 | b << 10);
        gl_mark_dirty_rect(x, y, x + w - 1, y + h - 1);
    }
    static PresentProbeCounts take() { return present_probe_take(); }
    void fill_screen() {
        env_.set("PS1_BRASKEL_FILL_SCREEN", "1");
        shell_port_settings_reset();
    }

    static inline bool ready_ = false;
    std::vector<u16> vram_ = std::vector<u16>(1024 * 512, 0);
    ScopedEnv env_;
};

// ---- the present program ----

// FMV filter 2 (sharp bilinear) and 3 (Catmull-Rom) on a CPU image stretched
// over the window, against the formulas.
TEST_F(PresentGl, CpuImageSharpBilinearAndCatmullRom) {
    fill_screen();  // a source under 192 lines keeps its share of 240 lines otherwise
    const Image im = colour_image(4, 3);
    const std::vector<u32> px = im.bgra();
    const double sx = static_cast<double>(kW) / im.w, sy = static_cast<double>(kH) / im.h;
    // The texel coordinate at a window pixel's centre (uv rectangle inset by
    // half a texel).
    auto coord = [&](int x, int y) {
        const double u = 0.5 / im.w + (x + 0.5) / kW * (1.0 - 1.0 / im.w);
        const double v = 0.5 / im.h + (y + 0.5) / kH * (1.0 - 1.0 / im.h);
        return std::array<double, 2>{u * im.w, v * im.h};
    };
    const int xs[] = {3, 79, 80, 81, 150, 160, 239, 316};
    const int ys[] = {2, 79, 80, 120, 200};

    set_fmv_filter(2);
    present(px.data(), im.w, im.h, 1, 1);
    Pixels got = shown();
    auto sharp = [](double t, double scale) {
        const double f0 = std::floor(t), d = t - f0 - 0.5, band = 0.5 - 0.5 / scale;
        return f0 + (d - std::clamp(d, -band, band)) * scale + 0.5;
    };
    for (int y : ys)
        for (int x : xs) {
            const auto t = coord(x, y);
            // Clamped to the uv box: texel centres 0.5 .. size - 0.5.
            const double px_ = std::clamp(sharp(t[0], sx), 0.5, im.w - 0.5);
            const double py_ = std::clamp(sharp(t[1], sy), 0.5, im.h - 0.5);
            expect_near(got.at(x, y), im.linear(px_, py_), kTolerance,
                        "sharp " + std::to_string(x) + "," + std::to_string(y));
        }

    set_fmv_filter(3);
    present(px.data(), im.w, im.h, 1, 1);
    got = shown();
    // Catmull-Rom over 4 x 4 texels, computed tap by tap.
    auto weights = [](double f) {
        return std::array<double, 4>{f * (-0.5 + f * (1 - 0.5 * f)), 1 + f * f * (-2.5 + 1.5 * f),
                                     f * (0.5 + f * (2 - 1.5 * f)), f * f * (-0.5 + 0.5 * f)};
    };
    for (int y : ys)
        for (int x : xs) {
            const auto t = coord(x, y);
            const double tx = std::floor(t[0] - 0.5) + 0.5, ty = std::floor(t[1] - 0.5) + 0.5;
            const auto wx = weights(t[0] - tx), wy = weights(t[1] - ty);
            Rgb want{};
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    const Rgb c = im.texel(static_cast<int>(tx - 0.5) - 1 + i, static_cast<int>(ty - 0.5) - 1 + j);
                    for (int k = 0; k < 3; ++k) want[k] += wx[i] * wy[j] * c[k];
                }
            expect_near(got.at(x, y), want, kTolerance, "bicubic " + std::to_string(x) + "," + std::to_string(y));
        }
    set_fmv_filter(0);
}

// A 4x surface shown at half its native size (8 texels a pixel) averages
// through the area resolve; at a ratio of 1.2 the texture's own (nearest)
// filter alone samples.
TEST_F(PresentGl, AreaResolveOnlyWhenShrinkingBeyondOneAndAQuarter) {
    Image im{64, 8, {}};  // 16 x 2 native pixels at scale 4
    for (int y = 0; y < im.h; ++y)
        for (int x = 0; x < im.w; ++x) im.texels.push_back(x % 8 == 3 ? Rgb{1, 1, 1} : Rgb{0, q(40), 0});
    const GLuint tex = im.upload();
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.ClearColor(0, 0, 0, 1);
    gl.Viewport(0, 0, kW, kH);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    present_draw_texture(tex, 16.0f, 2.0f, 0, 0, 16, 2, 0, 0, 0, 8, 1, 1, 0, 4);
    Pixels got = read_framebuffer(0, kW, kH);
    // fp = 8 texels a pixel: 4 x 1 linear samples 2 texels apart (rows: 1 sample).
    const double e = 0.5 / 4;
    for (int x = 0; x < 8; ++x) {
        const double u = ((e + (x + 0.5) / 8 * (16 - 2 * e)) / 16) * im.w;
        const double v = ((e + 0.5 * (2 - 2 * e)) / 2) * im.h;
        Rgb want{};
        for (int i = 0; i < 4; ++i) {
            const double sx = std::clamp(u - 4 + 1 + i * 2, e * 4, im.w - e * 4);
            const double sy = std::clamp(v - 4 + 4, e * 4, im.h - e * 4);
            const Rgb s = im.linear(sx, sy);
            for (int k = 0; k < 3; ++k) want[k] += s[k] / 4;
        }
        expect_near(got.at(x, kH - 1), want, kTolerance, "area " + std::to_string(x));
    }
    // 10 native columns (40 texels) into 33 pixels: plain nearest texels.
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Viewport(0, 0, kW, kH);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    present_draw_texture(tex, 16.0f, 2.0f, 0, 0, 10, 2, 0, 0, 0, 33, 7, 1, 0, 4);
    got = read_framebuffer(0, kW, kH);
    for (int x = 0; x < 33; ++x) {
        const Rgb c = got.at(x, kH - 4);
        EXPECT_TRUE(c[0] == 0.0 || c[0] == 1.0) << x << " " << c[0];
    }
    gl.DeleteTextures(1, &tex);
}

// FMV chroma smoothing of a 24-bit frame: luma from the pixel, chroma
// averaged over its 3 x 3 neighbourhood with weights (2-|i|)(2-|j|).
TEST_F(PresentGl, ChromaSmoothingOfA24BitFrame) {
    fill_screen();
    const Image im = colour_image(5, 4);
    const std::vector<u32> px = im.bgra();
    fmv_chroma(1);
    present_d24(1);
    const u64 frames = fmv_chroma_stats();
    present(px.data(), im.w, im.h, 0, 1);
    EXPECT_EQ(fmv_chroma_stats(), frames + 1);
    const Pixels got = shown();
    for (int ty = 0; ty < im.h; ++ty)
        for (int tx = 0; tx < im.w; ++tx) {
            const int x = tx * kW / im.w + kW / im.w / 2, y = ty * kH / im.h + kH / im.h / 2;
            double cb = 0, cr = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    const Rgb s = im.texel(tx + i, ty + j);
                    const double w = (2 - std::abs(i)) * (2 - std::abs(j)) / 16.0;
                    cb += w * (-0.168736 * s[0] - 0.331264 * s[1] + 0.5 * s[2]);
                    cr += w * (0.5 * s[0] - 0.418688 * s[1] - 0.081312 * s[2]);
                }
            const Rgb c = im.texel(tx, ty);
            const double luma = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
            const Rgb want{std::clamp(luma + 1.402 * cr, 0.0, 1.0),
                           std::clamp(luma - 0.344136 * cb - 0.714136 * cr, 0.0, 1.0),
                           std::clamp(luma + 1.772 * cb, 0.0, 1.0)};
            expect_near(got.at(x, y), want, 2.0 / 255.0, "chroma " + std::to_string(tx) + "," + std::to_string(ty));
        }
    // Without the 24-bit mark the image is shown as it is.
    present_d24(0);
    present(px.data(), im.w, im.h, 0, 1);
    EXPECT_EQ(fmv_chroma_stats(), frames + 1);
    expect_near(shown().at(kW / im.w / 2, kH / im.h / 2), im.texel(0, 0), 1.0 / 255.0, "plain");
}

// Scanlines fade in between one and two output pixels a source line, the
// beam sampled at each output row's leading edge (half a row before its
// centre); the output gamma lifts a quarter to a half.
TEST_F(PresentGl, ScanlineFadeAndGamma) {
    Image white{4, 4, std::vector<Rgb>(16, Rgb{1, 1, 1})};
    const GLuint tex = white.upload();
    set_scanlines(1, 1.0f);
    for (int dst_h : {4, 6, 8}) {
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.Viewport(0, 0, kW, kH);
        gl.ClearColor(0, 0, 0, 1);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        present_draw_texture(tex, 4.0f, 4.0f, 0, 0, 4, 4, 0, 0, 0, 4, dst_h, 1, 1, 1);
        const Pixels got = read_framebuffer(0, kW, kH);
        const double gate = std::clamp(dst_h / 4.0 - 1.0, 0.0, 1.0);
        for (int row = 0; row < dst_h; ++row) {
            const double edge = row / (dst_h / 4.0);  // source lines at the row's edge (nearest: no inset)
            const double p = edge - std::floor(edge);
            const double want = 1.0 - gate * (1.0 - std::sin(M_PI * p));
            EXPECT_NEAR(got.at(1, kH - dst_h + row)[0], want, 2.0 / 255.0) << dst_h << " row " << row;
        }
    }
    set_scanlines(0, 0.5f);

    Image quarter{2, 2, std::vector<Rgb>(4, Rgb{q(64), q(64), q(64)})};
    const GLuint dim = quarter.upload();
    set_post_gamma(2.0f);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    present_draw_texture(dim, 2.0f, 2.0f, 0, 0, 2, 2, 0, 0, 0, 2, 2, 1, 1, 1);
    EXPECT_NEAR(read_framebuffer(0, kW, kH).at(0, kH - 1)[1], std::sqrt(q(64)), 1.0 / 255.0);
    present_draw_texture(dim, 2.0f, 2.0f, 0, 0, 2, 2, 0, 0, 0, 2, 2, 1, 0, 1);  // gamma not applied
    EXPECT_NEAR(read_framebuffer(0, kW, kH).at(0, kH - 1)[1], q(64), 1.0 / 255.0);
    set_post_gamma(1.0f);
    gl.DeleteTextures(1, &tex);
    gl.DeleteTextures(1, &dim);
}

// At every integer scale each source line starts with a dimmed row and the
// rows after it are brighter: at 2x the two rows of a line alternate dark
// and bright, not both dimmed alike.
TEST_F(PresentGl, ScanlineRowsAlternateAtEveryIntegerScale) {
    Image white{4, 4, std::vector<Rgb>(16, Rgb{1, 1, 1})};
    const GLuint tex = white.upload();
    set_scanlines(1, 0.5f);
    for (int k : {2, 3, 4}) {
        SCOPED_TRACE(k);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.Viewport(0, 0, kW, kH);
        gl.ClearColor(0, 0, 0, 1);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        present_draw_texture(tex, 4.0f, 4.0f, 0, 0, 4, 4, 0, 0, 0, 4, 4 * k, 1, 1, 1);
        const Pixels got = read_framebuffer(0, kW, kH);
        for (int line = 0; line < 4; ++line) {
            const int first = kH - 4 * k + line * k;
            EXPECT_NEAR(got.at(1, first)[0], 0.5, 2.0 / 255.0) << "line " << line << ": its first row";
            for (int j = 1; j < k; ++j)
                EXPECT_GT(got.at(1, first + j)[0], 0.8) << "line " << line << " row " << j;
        }
    }
    set_scanlines(0, 0.5f);
    gl.DeleteTextures(1, &tex);
}

// ---- the VRAM present ----

TEST_F(PresentGl, VramPresentShowsTheDisplayAreaAndSkipsUnchangedFrames) {
    EXPECT_EQ(present_hold_last(), 0);  // nothing held yet
    paint(0, 0, 320, 240, 31, 0, 0);
    paint(160, 120, 160, 120, 0, 31, 0);
    take();
    ASSERT_EQ(present_oversize(0, 0, 320, 240, 0, 0), 1);
    const Pixels first = shown();
    expect_near(first.at(10, 10), {q(248), 0, 0}, 0.0, "red");
    expect_near(first.at(200, 200), {0, q(248), 0}, 0.0, "green");
    expect_near(first.at(159, 119), {q(248), 0, 0}, 0.0, "red at the edge");

    struct Step {
        const char* name;
        std::function<void()> before;
        u64 skipped, presented;
    };
    const Step steps[] = {
        {"unchanged", [] {}, 1, 0},
        {"a fill marks tiles", [] { gl_vram_fill(300, 230, 4, 4, 0x7FFF); }, 0, 1},
        {"another rectangle", [] {}, 0, 1},  // the last rectangle differs
        {"back to the first", [] {}, 0, 1},
        {"unchanged again", [] {}, 1, 0},
        {"an overlay is visible", [] { savestate_menu_set(true, 0); }, 0, 1},
        {"overlay gone", [] { savestate_menu_set(false, 0); }, 0, 1},
        {"unchanged after it", [] {}, 1, 0},
        {"a gamma change forces two", [] { set_post_gamma(1.5f); }, 0, 1},
        {"second forced", [] {}, 0, 1},
        {"then skipped", [] {}, 1, 0},
    };
    int i = 0;
    for (const Step& s : steps) {
        s.before();
        take();
        const int x = i == 2 ? 8 : 0;
        ++i;
        present_oversize(x, 0, 320, 240, 0, 0);
        const PresentProbeCounts c = take();
        EXPECT_EQ(c.skipped, s.skipped) << s.name;
        EXPECT_EQ(c.swapped, s.presented) << s.name;
    }
    set_post_gamma(1.0f);

    // The present log holds the present entries and the coherence log the
    // presented rectangle.
    PresentLogEntry e{};
    ASSERT_EQ(pres_get(pres_total() - 1, &e), 1);
    EXPECT_EQ(e.path, PRESENT_PATH_VRAM);
    EXPECT_EQ(e.src[2], 320);
    EXPECT_EQ(e.img[2], kW);
    CohRecord coh{};
    ASSERT_EQ(coh_get(coh_total() - 1, &coh), 1);
    EXPECT_EQ(coh.kind, COH_PRESENT);
    EXPECT_EQ(coh.x1, 319);
    EXPECT_EQ(coh.y1, 239);

    // The present reset forces eight and empties the held image.
    invalidate_present();
    s32 forced = 0;
    present_probe_take(nullptr, nullptr, nullptr, &forced);
    EXPECT_EQ(forced, 8);
    EXPECT_EQ(present_hold_last(), 0);
    present_oversize(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(present_hold_last(), 1);
    const Pixels held = shown();
    expect_near(held.at(200, 200), {0, q(248), 0}, 0.0, "held");
}

// The present image ring takes each composed picture at the next present
// (read back without waiting for the GPU), scaled to 120 rows, the right way
// up and in the right channels; a skipped present, which shows the same
// picture, stores it again for its frame; a picture composed while the ring
// is frozen is not replaced by an older one.
TEST_F(PresentGl, ImageRingTakesTheComposedPictureAtTheNextPresent) {
    env_.unset("PSX_PRESENT_IMAGE_RING");
    present_image_ring_reset();
    paint(0, 0, 160, 120, 31, 0, 0);
    paint(160, 0, 160, 120, 0, 31, 0);
    paint(0, 120, 160, 120, 0, 0, 31);
    paint(160, 120, 160, 120, 31, 31, 31);
    const u64 old_frame = frame_counter;
    take();
    frame_counter = 500;
    present_oversize(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(present_image_ring_frame_range(nullptr, nullptr, nullptr), 0u) << "still being read";
    frame_counter = 501;
    present_oversize(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(take().skipped, 1u);
    u32 oldest = 0, newest = 0;
    EXPECT_EQ(present_image_ring_frame_range(&oldest, &newest, nullptr), 2u);
    EXPECT_EQ(oldest, 500u);
    EXPECT_EQ(newest, 501u);
    for (const int frame : {500, 501}) {
        u8* px = nullptr;
        int w = 0, h = 0;
        ASSERT_EQ(present_image_ring_get_frame(frame, &px, &w, &h), 1);
        EXPECT_EQ(w, 160);  // 320 x 240 at 120 rows
        EXPECT_EQ(h, 120);
        const auto at = [&](int x, int y) {
            const u8* p = px + (static_cast<size_t>(y) * w + x) * 3;
            return std::array<int, 3>{p[0], p[1], p[2]};
        };
        // 5-bit 31 is 248 on the display and through the ring's RGB565.
        EXPECT_EQ(at(40, 30), (std::array<int, 3>{248, 0, 0})) << frame;
        EXPECT_EQ(at(120, 30), (std::array<int, 3>{0, 248, 0})) << frame;
        EXPECT_EQ(at(40, 90), (std::array<int, 3>{0, 0, 248})) << frame;
        EXPECT_EQ(at(120, 90), (std::array<int, 3>{248, 248, 248})) << frame;
        std::free(px);
    }

    present_image_ring_freeze(1);
    gl_vram_fill(0, 0, 16, 16, 0x7FFF);
    frame_counter = 502;
    present_oversize(0, 0, 320, 240, 0, 0);
    present_image_ring_freeze(0);
    frame_counter = 503;
    present_oversize(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(take().skipped, 1u);
    EXPECT_EQ(present_image_ring_frame_range(nullptr, &newest, nullptr), 2u);
    EXPECT_EQ(newest, 501u);
    frame_counter = old_frame;
    present_image_ring_reset();
}

// Each transfer between the CPU copy and the VRAM target, and each present,
// leaves its entry in the coherence log, with its rectangle (wrapped pieces
// apart).
TEST_F(PresentGl, CoherenceLogRecordsTheMirrorsTransfers) {
    gl_readback_vram();  // nothing pending from before
    std::vector<u16> peek(4 * 2);
    struct Step {
        const char* name;
        std::function<void()> op;
        std::vector<std::array<int, 5>> entries;  // kind, x0, y0, x1, y1
    };
    const Step steps[] = {
        {"fill", [] { gl_vram_fill(1020, 8, 8, 4, 0x1F); }, {{COH_FILL, 1020, 8, 1023, 11}, {COH_FILL, 0, 8, 3, 11}}},
        {"copy", [] { gl_vram_copy(0, 0, 100, 200, 16, 8); },
         {{COH_COPY_SRC, 0, 0, 15, 7}, {COH_COPY, 100, 200, 115, 207}}},
        {"upload marked", [] { gl_mark_dirty_wrapped(40, 510, 8, 4); },
         {{COH_UPLOAD, 40, 510, 47, 511}, {COH_UPLOAD, 40, 0, 47, 1}}},
        {"flushed up", [] { gl_upload_dirty_vram(); }, {{COH_FLUSH, 40, 510, 47, 511}, {COH_FLUSH, 40, 0, 47, 1}}},
        {"read back", [] { gl_readback_vram(); }, {{COH_ENSURE, 0, 8, 1023, 207}}},
        {"peek", [&] { gl_fbo_peek_queued(3, 4, 4, 2, peek.data()); }, {{COH_PEEK, 3, 4, 6, 5}}},
        {"present", [] { present_oversize(0, 0, 320, 240, 0, 0); }, {{COH_PRESENT, 0, 0, 319, 239}}},
    };
    for (const Step& s : steps) {
        const u64 before = coh_total();
        s.op();
        ASSERT_EQ(coh_total() - before, s.entries.size()) << s.name;
        for (size_t i = 0; i < s.entries.size(); ++i) {
            CohRecord e{};
            ASSERT_EQ(coh_get(before + i, &e), 1);
            EXPECT_EQ((std::array<int, 5>{e.kind, e.x0, e.y0, e.x1, e.y1}), s.entries[i]) << s.name << " " << i;
        }
    }
}

// The staged-upload counters move only with the performance switch: one
// upload of a write wrapped into two pieces counts both pieces' pixels.
TEST_F(PresentGl, UploadCountersFollowThePerformanceSwitch) {
    gl_upload_dirty_vram();  // nothing pending from before
    for (const char* perf : {"0", "1"}) {
        env_.set("PSX_RUNTIME_PERF_DIAG", perf);
        GlUploadPerfStats before{}, after{};
        gl_upload_perf_stats(&before);
        gl_mark_dirty_wrapped(40, 510, 8, 4);
        gl_upload_dirty_vram();
        gl_upload_dirty_vram();  // nothing staged: not an upload
        gl_upload_perf_stats(&after);
        const bool on = perf[0] == '1';
        EXPECT_EQ(after.uploads - before.uploads, on ? 1u : 0u) << perf;
        EXPECT_EQ(after.rects - before.rects, on ? 2u : 0u) << perf;
        EXPECT_EQ(after.pixels - before.pixels, on ? 32u : 0u) << perf;
        if (!on) EXPECT_EQ(after.draw_ticks, before.draw_ticks);
    }
    gl_upload_perf_stats(nullptr);  // no record asked for: nothing written
}

TEST_F(PresentGl, ProbeLineOncePerLayoutAndTheProbeSwitch) {
    env_.set("PSX_GL_PRESENT_PROBE", "y");
    testing::internal::CaptureStdout();
    paint(0, 0, 64, 64, 0, 0, 31);
    present_oversize(0, 0, 64, 64, 0, 0);
    present_oversize(0, 0, 64, 64, 0, 1);  // same window rectangle: no new line
    present_blank();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "BRASKEL_PRESENT path=0 source=64x64 drawable=320x240 image_rect=0,0,320,240\n"
              "BRASKEL_PRESENT path=3 source=0x0 drawable=320x240 image_rect=0,0,320,240\n");
    PresentLogEntry e{};
    ASSERT_EQ(pres_get(pres_total() - 2, &e), 1);
    EXPECT_EQ(e.source_probe_valid, 0);  // "y" is not "1"

    present_stage_reset();
    env_.set("PSX_GL_PRESENT_PROBE", "1");
    testing::internal::CaptureStdout();
    present_oversize(0, 0, 64, 64, 0, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(pres_get(pres_total() - 1, &e), 1);
    EXPECT_EQ(e.source_probe_valid, 1);
    EXPECT_EQ(e.source_probe[2], 248);
    EXPECT_EQ(e.window_probe[2], 248);
}

// The save-state menu image covers the window: the frame held back for
// frame generation shows what the swap would have shown.
TEST_F(PresentGl, SaveStateMenuCoversTheHeldBackFrame) {
    paint(0, 0, 320, 240, 31, 0, 0);
    savestate_menu_set(true, 3);
    const u32* px = nullptr;
    int w = 0, h = 0;
    ASSERT_TRUE(savestate_menu_render(&px, &w, &h));
    present_defer_next_frame(1);
    present_oversize(0, 0, 320, 240, 0, 0);
    ASSERT_EQ(present_deferred_ready(), 1);
    GLuint fb = 0;
    ASSERT_EQ(gl_check_framebuffer(&fb, present_deferred_texture(), 0), 1);
    const Pixels got = read_framebuffer(fb, kW, kH);
    gl.DeleteFramebuffers(1, &fb);
    // The 640 x 480 image at half size: each window pixel is one of the
    // four image pixels it covers.
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const Rgb g = got.at(x, y);
            bool any = false;
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                    const u32 p = px[static_cast<size_t>(2 * y + j) * w + 2 * x + i];
                    any |= std::lround(g[0] * 255) == ((p >> 16) & 255) && std::lround(g[1] * 255) == ((p >> 8) & 255) &&
                           std::lround(g[2] * 255) == (p & 255);
                }
            wrong += !any;
        }
    EXPECT_EQ(w, 640);
    EXPECT_EQ(wrong, 0);
}

// ---- present screenshots ----

class PresentShot : public PresentGl {
protected:
    void TearDown() override {
        PresentGl::TearDown();
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
    }
    const stdfs::path dir_ = stdfs::temp_directory_path() / ("present_shot_" + std::to_string(::getpid()));
    bool made_ = stdfs::create_directories(dir_);
};

TEST_F(PresentShot, SingleShotEqualsTheWindow) {
    paint(0, 0, 320, 240, 3, 17, 29);
    paint(0, 100, 320, 20, 31, 31, 0);
    const s32 seq = shell_present_shot_seq();
    ASSERT_EQ(shell_request_present_shot((dir_ / "one.png").c_str()), 1);
    present_oversize(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(shell_present_shot_seq(), seq + 1);
    EXPECT_EQ(shell_present_shot_ok(), 1);
    const png_picture::Picture shot = png_picture::load_png(dir_ / "one.png");
    ASSERT_EQ(shot.width, kW);
    ASSERT_EQ(shot.height, kH);
    const Pixels window = shown();
    int differ = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const Rgb w = window.at(x, y);
            const unsigned char* s = &shot.rgb[(static_cast<size_t>(y) * kW + x) * 3];
            for (int k = 0; k < 3; ++k) differ += std::lround(w[k] * 255) != s[k];
        }
    EXPECT_EQ(differ, 0);
}

TEST_F(PresentShot, BurstWritesEveryFrameOrFailsOnAResize) {
    struct Case {
        const char* value;
        int burst;
    };
    for (const Case& c : {Case{"1000", 240}, Case{"-5", 0}, Case{"3", 3}}) {
        env_.set("PSX_PRESENT_SHOT_BURST", c.value);
        present_finish_reset();
        EXPECT_EQ(present_shot_burst(), c.burst) << c.value;
    }
    const s32 seq = shell_present_shot_seq();
    ASSERT_EQ(shell_request_present_shot((dir_ / "b").c_str()), 1);
    present_blank();
    present_blank();
    EXPECT_EQ(shell_present_shot_seq(), seq);  // still collecting
    present_blank();
    EXPECT_EQ(shell_present_shot_seq(), seq + 1);
    EXPECT_EQ(shell_present_shot_ok(), 1);
    for (const char* name : {"b_00_r_f", "b_01_r_f", "b_02_r_f"}) {
        bool found = false;
        for (const auto& f : stdfs::directory_iterator(dir_))
            found |= f.path().filename().string().starts_with(name) &&
                     png_picture::load_png(f.path()).width == kW;
        EXPECT_TRUE(found) << name;
    }

    // A resize after the first frame ends the burst with failure.
    ASSERT_EQ(shell_request_present_shot((dir_ / "r").c_str()), 1);
    present_blank();
    host_set_window_size(window(), 200, 150);
    int w = 0, h = 0;
    present_drawable_size(&w, &h);
    present_blank();
    host_set_window_size(window(), kW, kH);
    ASSERT_NE(w, kW) << "the drawable did not follow the resize";
    EXPECT_EQ(shell_present_shot_seq(), seq + 2);
    EXPECT_EQ(shell_present_shot_ok(), 0);
}

// ---- generated frames and the frame step ----

TEST_F(PresentGl, GeneratedFrameShowsWhatTheVramPresentShows) {
    paint(0, 0, 320, 240, 9, 20, 31);
    paint(40, 30, 100, 50, 31, 8, 2);
    present_oversize(0, 0, 320, 240, 0, 1);
    const Pixels plain = shown();
    FrameGenRecordedFrame frame{};
    frame.display[2] = 320;
    frame.display[3] = 240;
    present_generated_composite(frame, 0, 0, 0, 1);
    const Pixels generated = read_framebuffer(0, kW, kH);
    EXPECT_EQ(generated.rgba, plain.rgba);
}

// A 24-bit display goes through the CPU present after the 24-bit mark.
TEST_F(PresentGl, Depth24FrameTakesTheCpuPresent) {
    ShellHost& host = shell_host();
    host.gl_initialised = true;
    host.renderer = RENDERER_OPENGL;
    gpu_reset(1);
    gpu_write_gp1(0x03000000u);  // display on
    gpu_write_gp1(0x08000011u);  // 320 x 240, 24-bit
    fmv_chroma(1);
    const u64 chroma = fmv_chroma_stats();
    EXPECT_TRUE(present_frame());
    PresentLogEntry e{};
    ASSERT_EQ(pres_get(pres_total() - 1, &e), 1);
    EXPECT_EQ(e.path, PRESENT_PATH_CPU);
    EXPECT_EQ(present_d24_mark(), 1);
    EXPECT_EQ(fmv_chroma_stats(), chroma + 1);
    shell_host_reset_for_tests();
    present_reset_for_tests();
    gpu_reset(1);
}

}  // namespace
}  // namespace present_gl_test

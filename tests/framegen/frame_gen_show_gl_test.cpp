// Generated in-betweens on a real GPU driver (Xvfb, Mesa): a synthetic 3D
// scene (a wall, a floor and two cubes with gradient textures, every
// triangle with its vertex hint and precise vertices) runs through the
// threaded table, flipping every two vblanks on a 60 Hz host while the camera
// turns 0.1 rad and moves 20 units per real frame. A hook on the present
// hands every frame shown to the test. The in-between must match the scene
// drawn with generation off from the halfway camera (computed here from the
// two real cameras), and every real frame the same frame shown without
// generation.
#include "framegen/frame_gen_internal.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "framegen/framegen.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/hd_textures.h"
#include "gl/present/present.h"
#include "gl/present/present_stage.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace frame_gen_show_gl_test {
namespace {

constexpr int kWindowW = 640, kWindowH = 480;
constexpr double kH = 300;                // projection scale
constexpr int kTexX = 640;                // the gradient texture page (15-bit) at x 640, y 0
constexpr u16 kTexPage = 10 | (2 << 7);  // x 640 / 64, 15-bit colour
constexpr u16 kBackground = 0x7C1F;

HostWindow* test_window() {
    static HostWindow* window = gl_test_window_make("frame generation test", kWindowW, kWindowH);
    return window;
}

// ---- the scene ----

struct V3 {
    double x, y, z;
};

struct Camera {
    double yaw;
    V3 pos;
};

// Real frame k: turning 0.1 rad and moving 20 units a frame.
Camera camera_at(int k) { return {-0.25 + 0.1 * k, {0, 0, 20.0 * k}}; }

// World to view space: y down, looking along +z before the turn.
V3 rot_y(V3 p, double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {c * p.x + s * p.z, p.y, -s * p.x + c * p.z};
}
V3 view_of(const Camera& c, V3 w) { return rot_y({w.x - c.pos.x, w.y - c.pos.y, w.z - c.pos.z}, -c.yaw); }

struct Vertex {
    u32 key;
    V3 world;
    int u, v;
};
struct Tri {
    Vertex a, b, c;
};

// A quad of two triangles over `span` x `span` texels of the gradient from
// (u, v).
void quad(std::vector<Tri>* out, u32* key, V3 p00, V3 p10, V3 p01, V3 p11, int u, int v, int span) {
    const int e = span - 1;
    const Vertex a{(*key)++, p00, u, v}, b{(*key)++, p10, u + e, v}, c{(*key)++, p01, u, v + e},
        d{(*key)++, p11, u + e, v + e};
    out->push_back({a, b, c});
    out->push_back({b, d, c});
}

// Large quads whose outer corners lie far outside the display: no vertex
// sits just past an edge of the drawing area, where the camera's motion
// would have the edges filled from the newer frame.
std::vector<Tri> scene() {
    std::vector<Tri> tris;
    u32 key = 1;
    // The wall behind everything.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const double x0 = -4000 + 4000 * i, y0 = -2400 + 2400 * j;
            quad(&tris, &key, {x0, y0, 1600}, {x0 + 4000, y0, 1600}, {x0, y0 + 2400, 1600},
                 {x0 + 4000, y0 + 2400, 1600}, 128 * i, 128 * j, 128);
        }
    // The floor, low enough that its near corners stay well below the display.
    for (int i = 0; i < 2; ++i) {
        const double x0 = -1600 + 1600 * i;
        quad(&tris, &key, {x0, 460, 1600}, {x0 + 1600, 460, 1600}, {x0, 460, 700}, {x0 + 1600, 460, 700}, 0,
             128 * i, 128);
    }
    // Two cubes over the floor, the far one first: top, inner side, front.
    const V3 cubes[2] = {{300, 100, 1200}, {-250, 100, 900}};
    int face = 0;
    for (const V3& c : cubes) {
        const double s = 160;
        const double x0 = c.x, x1 = c.x + s, y0 = c.y, y1 = c.y + s, z0 = c.z, z1 = c.z + s;
        const auto side = [&](V3 a, V3 b, V3 cc, V3 d) {
            quad(&tris, &key, a, b, cc, d, 32 * (face % 8), 32 * (face / 8 + 3), 32);
            ++face;
        };
        side({x0, y0, z1}, {x1, y0, z1}, {x0, y0, z0}, {x1, y0, z0});
        if (c.x > 0)
            side({x0, y0, z1}, {x0, y0, z0}, {x0, y1, z1}, {x0, y1, z0});
        else
            side({x1, y0, z0}, {x1, y0, z1}, {x1, y1, z0}, {x1, y1, z1});
        side({x0, y0, z0}, {x1, y0, z0}, {x0, y1, z0}, {x1, y1, z0});
    }
    return tris;
}

// View-space positions of every vertex of the scene, three a triangle.
using Placement = std::vector<V3>;

Placement place(const std::vector<Tri>& tris, const Camera& c) {
    Placement out;
    for (const Tri& t : tris)
        for (const Vertex* v : {&t.a, &t.b, &t.c}) out.push_back(view_of(c, v->world));
    return out;
}

// The camera halfway between real frames k - 1 and k: with the view-space
// motion P_k = R P_{k-1} + t of the two cameras, the rotation taken half way
// and half the translation.
Placement halfway(const std::vector<Tri>& tris, int k) {
    const Camera a = camera_at(k - 1), b = camera_at(k);
    const V3 d{a.pos.x - b.pos.x, a.pos.y - b.pos.y, a.pos.z - b.pos.z};
    const V3 t = rot_y(d, -b.yaw);
    const double half_turn = -(b.yaw - a.yaw) / 2;
    Placement out = place(tris, a);
    for (V3& p : out) {
        const V3 r = rot_y(p, half_turn);
        p = {r.x + t.x / 2, r.y + t.y / 2, r.z + t.z / 2};
    }
    return out;
}

// The scene at `p` into the display buffer at `buffer_y`, through the current table.
void draw(const std::vector<Tri>& tris, const Placement& p, int buffer_y, bool hints) {
    const RendererBackendOps& o = *render_current_backend();
    o.set_draw_area(0, buffer_y, 319, buffer_y + 239);
    o.fill(0, buffer_y, 320, 240, kBackground);
    for (size_t i = 0; i < tris.size(); ++i) {
        const Vertex* vs[3] = {&tris[i].a, &tris[i].b, &tris[i].c};
        u32 keys[3], h[3];
        s32 xyz[9], xs[3], ys[3], fx[6];
        for (int k = 0; k < 3; ++k) {
            const V3 v = p[3 * i + k];
            const double sx = 160 + kH * v.x / v.z, sy = buffer_y + 120 + kH * v.y / v.z;
            keys[k] = vs[k]->key;
            h[k] = static_cast<u32>(kH);
            xyz[3 * k] = static_cast<s32>(std::lround(v.x));
            xyz[3 * k + 1] = static_cast<s32>(std::lround(v.y));
            xyz[3 * k + 2] = static_cast<s32>(std::lround(v.z));
            xs[k] = static_cast<s32>(std::lround(sx));
            ys[k] = static_cast<s32>(std::lround(sy));
            fx[2 * k] = static_cast<s32>(std::lround(sx * 65536));
            fx[2 * k + 1] = static_cast<s32>(std::lround(sy * 65536));
        }
        if (hints) {
            u8 block[36];
            std::memcpy(block, xyz, sizeof block);
            frame_gen_note_precise_vertices(keys, block, h, xs, ys);
        }
        o.set_subpixel_vertices(1, fx[0], fx[1], fx[2], fx[3], fx[4], fx[5]);
        o.draw_textured_triangle(xs[0], ys[0], vs[0]->u, vs[0]->v, xs[1], ys[1], vs[1]->u, vs[1]->v, xs[2], ys[2],
                                 vs[2]->u, vs[2]->v, 0, 0, kTexPage);
    }
}

// ---- frames handed to the window ----

struct Shown {
    bool generated;
    std::vector<u8> rgba;
};

struct Capture {
    std::mutex lock;
    std::vector<Shown> frames;
};

void capture_frame(void* ctx) {
    auto* c = static_cast<Capture*>(ctx);
    Shown s;
    s.generated = frame_gen_runtime().drawing_generated != 0;
    s.rgba.resize(size_t{kWindowW} * kWindowH * 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.ReadPixels(0, 0, kWindowW, kWindowH, GL_RGBA, GL_UNSIGNED_BYTE, s.rgba.data());
    std::lock_guard<std::mutex> hold(c->lock);
    c->frames.push_back(std::move(s));
}

// Mean absolute difference of the colour channels.
double mean_error(const std::vector<u8>& a, const std::vector<u8>& b) {
    double sum = 0;
    const size_t n = a.size() / 4;
    for (size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < 3; ++ch) sum += std::abs(int(a[4 * i + ch]) - int(b[4 * i + ch]));
    return sum / double(3 * n);
}

// Share of pixels whose channels all lie within `levels` of the expected ones.
double share_within(const std::vector<u8>& a, const std::vector<u8>& b, int levels) {
    size_t good = 0, n = a.size() / 4;
    for (size_t i = 0; i < n; ++i) {
        bool ok = true;
        for (int ch = 0; ch < 3; ++ch) ok = ok && std::abs(int(a[4 * i + ch]) - int(b[4 * i + ch])) <= levels;
        good += ok;
    }
    return double(good) / double(n);
}

std::vector<u16> gradient_vram() {
    std::vector<u16> vram(1024 * 512, 0);
    for (int v = 0; v < 256; ++v)
        for (int u = 0; u < 256; ++u) {
            const int r = u >> 3, g = v >> 3, b = (u + v) >> 4;
            vram[size_t(v) * 1024 + kTexX + u] = static_cast<u16>(r | g << 5 | b << 10);
        }
    return vram;
}

// Frame generation's clock is the test's: it moves one vblank of a 60 Hz
// host at each present, whatever this machine's speed, while the render
// worker's own clock runs on (its ticks come at once and find the time
// frame generation sees).
constexpr u64 kVblankNs = 16666667;
std::atomic<u64> frozen_ns{0};
u64 frozen_clock() { return frozen_ns.load(); }

constexpr int kFrames = 6;

class FrameGenShowGl : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
    std::vector<u16> vram = gradient_vram();
    Capture capture;

    void SetUp() override {
        HostWindow* window = test_window();
        ASSERT_NE(window, nullptr);
        gl_direct_ops()->set_scale(std::get<0>(GetParam()));
        ASSERT_TRUE(gl_test_renderer_start(window));
        render_select_backend(RENDERER_OPENGL);
        gpu_st.display_depth = 0;
        frame_gen_settings_reset_for_tests();
        frame_gen_runtime_reset_for_tests();
        frame_gen_record_reset_for_tests();
        present_set_frame_hook_for_tests(capture_frame, &capture);
    }
    void TearDown() override {
        present_set_frame_hook_for_tests(nullptr, nullptr);
        if (render_threaded_mode()) frame_generation(0);
        gl_renderer_shutdown();
        render_select_backend(RENDERER_SOFTWARE);
        gl_direct_ops()->init(nullptr);
        sw_init(nullptr);
        frame_gen_runtime_reset_for_tests();
        frame_gen_record_reset_for_tests();
        frame_gen_settings_reset_for_tests();
    }
    void start_threaded() {
        vram = gradient_vram();
        const RendererBackendOps& o = *gl_direct_ops();
        o.init(vram.data());
        o.set_draw_offset(0, 0);
        o.set_dither(0);
        o.set_mask_bits(0, 0);
        o.set_semi_transparency(0, 0);
        o.set_texture_window(0);
        o.set_texture_modulation(128, 128, 128, 0);
        gl_mark_dirty_rect(0, 0, 1023, 511);
        ASSERT_EQ(render_thread_start(1), 1);
        render_thread_frame_end();
    }
    // A flip to the buffer at `y`, then the duplicate present of the next
    // vblank, each with its frame end; frame generation's clock moves on by
    // a vblank after each.
    static void flip(int y) {
        present_oversize(0, y, 320, 240, 0, 0);
        render_thread_frame_end();
        render_ring_drain();
        frozen_ns += kVblankNs;
        // The plan ends at the next tick: the pending real frame is shown.
        for (int i = 0; i < 500 && frame_gen_plan().planned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        present_oversize(0, y, 320, 240, 0, 0);
        render_thread_frame_end();
        render_ring_drain();
        frozen_ns += kVblankNs;
    }
    std::vector<Shown> take() {
        std::lock_guard<std::mutex> hold(capture.lock);
        return std::move(capture.frames);
    }
};



TEST_P(FrameGenShowGl, InbetweensMatchTheHalfwayCameraAndRealFramesAreUntouched) {
    const int method = std::get<1>(GetParam());
    const std::vector<Tri> tris = scene();
    for (int k = 0; k < kFrames; ++k) {
        for (const V3& p : place(tris, camera_at(k))) ASSERT_GT(p.z, 100) << "frame " << k;
    }

    // Without generation: the real frames, then the halfway pictures.
    start_threaded();
    std::vector<std::vector<u8>> real_off, halfway_off;
    for (int k = 0; k < kFrames; ++k) {
        draw(tris, place(tris, camera_at(k)), (k & 1) * 256, false);
        present_oversize(0, (k & 1) * 256, 320, 240, 0, 0);
        render_thread_frame_end();
        render_ring_drain();
        auto shown = take();
        ASSERT_EQ(shown.size(), 1u);
        real_off.push_back(std::move(shown[0].rgba));
    }
    for (int k = 1; k < kFrames; ++k) {
        draw(tris, halfway(tris, k), 0, false);
        present_oversize(0, 0, 320, 240, 0, 0);
        render_thread_frame_end();
        render_ring_drain();
        auto shown = take();
        ASSERT_EQ(shown.size(), 1u);
        halfway_off.push_back(std::move(shown[0].rgba));
    }
    render_thread_stop();

    // With generation on a 60 Hz host.
    start_threaded();
    frame_generation_method(method);
    frame_generation(1);
    render_thread_frame_end();
    frame_gen_set_rates(60.0, 60.0);
    frame_gen_settings().forced = 1;  // plan on time alone, whatever the machine's speed
    frozen_ns = render_clock_ns();
    frame_gen_set_clock_for_tests(frozen_clock);
    const FrameGenStats& s = frame_gen_stats();
    int generated = 0, real = 0;
    for (int k = 0; k < kFrames; ++k) {
        SCOPED_TRACE(k);
        draw(tris, place(tris, camera_at(k)), (k & 1) * 256, true);
        flip((k & 1) * 256);
        const std::vector<Shown> shown = take();
        ASSERT_FALSE(shown.empty());
        for (const Shown& f : shown) {
            if (f.generated) {
                ++generated;
                ASSERT_GE(k, 3);  // the first plan needs two closed records
                EXPECT_EQ(s.verdict_ok.load(), 1);
                const std::vector<u8>& expected = halfway_off[size_t(k - 1)];
                if (method == 0)
                    EXPECT_GE(share_within(f.rgba, expected, 4), 0.99) << "in-between " << k - 1 << ".5";
                else
                    EXPECT_LE(mean_error(f.rgba, expected), 4.0) << "in-between " << k - 1 << ".5";
            } else {
                ++real;
                EXPECT_TRUE(f.rgba == real_off[size_t(k)]) << "real frame " << k;
            }
        }
        if (k >= 3) {
            EXPECT_TRUE(shown.front().generated);
        }
    }
    EXPECT_EQ(generated, kFrames - 3);
    EXPECT_EQ(real, kFrames);  // a duplicate present shows nothing new
    EXPECT_EQ(s.generated.load(), u64(generated));
    EXPECT_EQ(s.real.load(), u64(kFrames - 3));
    EXPECT_EQ(s.flips.load(), u64(kFrames));
    EXPECT_EQ(s.reprojected.load(), method ? u64(generated) : 0u);
    EXPECT_EQ(s.reproject_fallback.load(), 0u);
    EXPECT_EQ(s.rejected.load(), 0u);
    frame_generation(0);
    render_thread_stop();
    frame_gen_set_clock_for_tests(nullptr);
}

// HD texture mode keeps the CPU copy of VRAM as the authority: in-betweens
// are pictures the emulation never drew, so none of them may reach it, and
// a switch of the mode drops the recorded frames drawn before it.
class FrameGenHdGl : public FrameGenShowGl {
protected:
    // Generation on a 60 Hz host, planning on time alone.
    void start_generation() {
        frame_generation_method(0);
        frame_generation(1);
        render_thread_frame_end();
        frame_gen_set_rates(60.0, 60.0);
        frame_gen_settings().forced = 1;
        frozen_ns = render_clock_ns();
        frame_gen_set_clock_for_tests(frozen_clock);
    }
    void stop_generation() {
        frame_generation(0);
        frame_gen_set_clock_for_tests(nullptr);
    }
    // Both display buffers as the CPU copy holds them.
    static std::vector<u16> display_buffers() {
        std::vector<u16> out(size_t{1024} * 512);
        render_current_backend()->vram_transfer_out(0, 0, 1024, 512, out.data());
        std::vector<u16> buffers;
        for (int y0 : {0, 256})
            for (int y = y0; y < y0 + 240; ++y)
                buffers.insert(buffers.end(), out.begin() + y * 1024, out.begin() + y * 1024 + 320);
        return buffers;
    }
};

TEST_P(FrameGenHdGl, InbetweensLeaveTheCpuCopyAsTheRealFramesDrewIt) {
    const std::vector<Tri> tris = scene();
    std::vector<u16> without, with;
    for (bool generate : {false, true}) {
        start_threaded();
        set_hd_texture_mode(1);
        if (generate) start_generation();
        for (int k = 0; k < kFrames; ++k) {
            draw(tris, place(tris, camera_at(k)), (k & 1) * 256, generate);
            flip((k & 1) * 256);
            take();
        }
        (generate ? with : without) = display_buffers();
        if (generate) stop_generation();
        render_thread_stop();
        set_hd_texture_mode(0);
    }
    EXPECT_GT(frame_gen_stats().generated.load(), 0u) << "no in-between was drawn";
    size_t differing = 0;
    for (size_t i = 0; i < without.size(); ++i) differing += without[i] != with[i];
    EXPECT_EQ(differing, 0u) << "VRAM words of the display buffers changed by in-betweens";
}

TEST_P(FrameGenHdGl, AModeSwitchDropsTheFramesRecordedBeforeIt) {
    const std::vector<Tri> tris = scene();
    start_threaded();
    start_generation();
    for (int k = 0; k < 3; ++k) {
        draw(tris, place(tris, camera_at(k)), (k & 1) * 256, true);
        flip((k & 1) * 256);
        take();
    }
    // Without the switch the flip of frame 3 shows an in-between first.
    set_hd_texture_mode(1);
    draw(tris, place(tris, camera_at(3)), 256, true);
    flip(256);
    const std::vector<Shown> shown = take();
    ASSERT_FALSE(shown.empty());
    for (const Shown& f : shown) EXPECT_FALSE(f.generated) << "an in-between mixed frames of both modes";
    EXPECT_EQ(frame_gen_stats().generated.load(), 0u);
    stop_generation();
    render_thread_stop();
    set_hd_texture_mode(0);
}

INSTANTIATE_TEST_SUITE_P(Redraw, FrameGenHdGl, ::testing::Values(std::make_tuple(1, 0)));

INSTANTIATE_TEST_SUITE_P(ScalesAndMethods, FrameGenShowGl,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::Values(0, 1)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return std::string(std::get<1>(info.param) ? "Reprojection" : "Redraw") + "Scale" +
                                    std::to_string(std::get<0>(info.param));
                         });

}  // namespace
}  // namespace frame_gen_show_gl_test

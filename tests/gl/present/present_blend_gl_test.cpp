// Temporal blending on the GPU driver with a scripted performance counter:
// 60 Hz guest frames alternating black and white shown on a 144 Hz host.
// Every blended present is read back (the finished window is held back for
// the reading) and checked against mix(previous, current, alpha), the
// weight computed here from the two rates.
#include "gl/dynres/dynres.h"
#include "gl/gl_backend.h"
#include "gl/gl_internal.h"
#include "gl/gl_logs.h"
#include "gl/gl_renderer.h"
#include "gl/present/present.h"
#include "gl/present/present_blend.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_stage.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "platform/host_window.h"
#include "shell/launcher/port_settings.h"
#include "shell/scoped_env.h"

#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace present_blend_gl_test {
namespace {

constexpr int kW = 160, kH = 120;
constexpr u64 kFreq = 1000000;  // a tick a microsecond

HostWindow* window() {
    static HostWindow* w = gl_test_window_make("blend test", kW, kH);
    return w;
}

// The scripted clock: every read moves it one tick, every sleep by its
// length; a read after a new present samples the held-back window.
struct Clock {
    u64 now = 1000000;
    std::vector<u32> sleeps;
    u64 presents_seen = 0;
    std::vector<std::pair<u64, int>> shown;  // (time of the present, red level at the centre)
};
Clock g_clock;
GLuint g_read_fb = 0;

int held_red() {
    if (!g_read_fb) gl.GenFramebuffers(1, &g_read_fb);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_read_fb);
    gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, present_deferred_texture(), 0);
    u8 px[4] = {};
    gl.ReadPixels(kW / 2, kH / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return px[0];
}

u64 scripted_counter() {
    if (gl_blend_counters.presents != g_clock.presents_seen) {
        g_clock.presents_seen = gl_blend_counters.presents;
        g_clock.shown.emplace_back(g_clock.now, held_red());
    }
    return ++g_clock.now;
}
u64 scripted_frequency() { return kFreq; }
void scripted_sleep(u32 us) {
    g_clock.sleeps.push_back(us);
    g_clock.now += us;
}

HostWindowOps g_ops;

// Independently: presents at t0 + j h; the frame holding each runs from
// t0 + k g; its weight is the elapsed fraction of that frame. Pairs of
// (alpha, expected red) for guest frames of the given 5-bit levels.
std::vector<std::pair<double, double>> expected_mixes(u64 t0, const int* levels, int frames) {
    const double g = 1e6 / 60.0, h = 1e6 / 144.0;
    std::vector<std::pair<double, double>> want;
    for (int k = 0; k < frames; ++k)
        for (int j = 1; j < 40; ++j) {
            const double t = static_cast<double>(t0) + j * h;
            if (t <= t0 + k * g || t > t0 + (k + 1) * g + 0.5) continue;
            const double alpha = (t - (t0 + k * g)) / g;
            const double prev = k == 0 ? levels[0] * 8 : levels[k - 1] * 8, curr = levels[k] * 8;
            want.emplace_back(alpha, prev + (curr - prev) * alpha);
        }
    return want;
}

class PresentBlendGl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ready_ = gl_test_renderer_start(window());
        ASSERT_TRUE(ready_);
    }
    static void TearDownTestSuite() {
        if (g_read_fb) gl.DeleteFramebuffers(1, &g_read_fb);
        g_read_fb = 0;
        gl_renderer_shutdown();
        sw_init(nullptr);
    }
    void SetUp() override {
        ASSERT_TRUE(ready_);
        for (const char* name : {"PS1_BRASKEL_FILL_SCREEN", "PS1_BRASKEL_OUTPUT_ASPECT", "PSX_GL_INTERP_DIAG"})
            env_.unset(name);
        shell_port_settings_reset();
        present_stage_reset();
        present_blend_settings_reset();
        gl_direct_ops()->init(vram_.data());
        g_ops = *host_window_sdl_ops();
        g_ops.get_performance_counter = scripted_counter;
        g_ops.get_performance_frequency = scripted_frequency;
        host_window_set_ops(&g_ops);
        present_blend_set_sleep(scripted_sleep);
        g_clock = Clock{};
        present_defer_next_frame(1);  // every finished window is held for reading
    }
    void TearDown() override {
        present_defer_next_frame(0);
        host_window_set_ops(nullptr);
        present_blend_set_sleep(nullptr);
        present_blend_settings_reset();
        present_stage_reset();
        gl_direct_ops()->init(nullptr);
        shell_port_settings_reset();
    }
    static void blend_on(int mode) {
        testing::internal::CaptureStdout();
        set_interpolation(1, 144.0, 0.0, 60.0, mode);
        testing::internal::GetCapturedStdout();
    }
    // One guest frame drawn by a fill (which marks the display as drawn);
    // the loop presents what falls before its end.
    static void frame(int level, int w = 320, int h = 240) {
        gl_vram_fill(0, 0, w, h, static_cast<u16>(level | level << 5 | level << 10));
        ASSERT_EQ(present_oversize(0, 0, w, h, 0, 0), 1);
    }

    static inline bool ready_ = false;
    std::vector<u16> vram_ = std::vector<u16>(1024 * 512, 0);
    ScopedEnv env_;
};

TEST_F(PresentBlendGl, EveryPresentMixesTheTwoLatestFramesByItsWeight) {
    blend_on(0);
    u64 cost_before[6];
    dynres_cost_counters(cost_before);
    const u64 t0 = g_clock.now + 1;  // the first frame's update reads the clock once
    const int levels[6] = {0, 31, 0, 31, 0, 31};
    for (int level : levels) frame(level);
    u64 cost[6];
    dynres_cost_counters(cost);
    for (int i = 0; i < 6; ++i) cost[i] -= cost_before[i];
    const std::vector<std::pair<double, double>> want = expected_mixes(t0, levels, 6);
    ASSERT_EQ(g_clock.shown.size() + 1, want.size() + 1);
    ASSERT_GT(want.size(), 12u);  // 2.4 presents a frame
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(g_clock.shown[i].second, want[i].second, 1.0) << "present " << i << " alpha " << want[i].first;
    EXPECT_EQ(gl_blend_counters.captures, 6u);
    EXPECT_EQ(gl_blend_counters.presents, want.size());
    // Dynamic resolution's presentation costs: the scheduler's ticks hold
    // every wait it slept and the blended presents' ticks; one count a
    // blended present.
    u64 slept = 0;
    for (u32 us : g_clock.sleeps) slept += us;
    EXPECT_EQ(cost[4], want.size());
    EXPECT_GT(cost[2], 0u);
    EXPECT_GE(cost[0], slept + cost[2]);
    // The blended presents carry the interpolated path in the present log.
    PresentLogEntry e{};
    ASSERT_EQ(pres_get(pres_total() - 1, &e), 1);
    EXPECT_EQ(e.path, PRESENT_PATH_INTERP);
}

TEST_F(PresentBlendGl, GammaFinishesEveryBlendedPresent) {
    set_post_gamma(2.0f);
    blend_on(0);
    const u64 t0 = g_clock.now + 1;
    const int levels[4] = {0, 31, 0, 31};
    for (int level : levels) frame(level);
    const std::vector<std::pair<double, double>> want = expected_mixes(t0, levels, 4);
    ASSERT_EQ(g_clock.shown.size(), want.size());
    ASSERT_GT(want.size(), 8u);
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(g_clock.shown[i].second, 255.0 * std::sqrt(want[i].second / 255.0), 1.0)
            << "present " << i << " alpha " << want[i].first;
}

TEST_F(PresentBlendGl, ModesAndTheFirstFrameAfterASizeChange) {
    struct Case {
        const char* name;
        int mode;
        // The red level each present of the second frame may take.
        bool (*ok)(int red);
    };
    const Case cases[] = {
        {"change-adaptive snaps where the frames differ", 1, [](int r) { return r == 0 || r == 248; }},
        {"hold shows the current frame", 2, [](int r) { return r == 248; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        present_blend_settings_reset();
        g_clock = Clock{};
        blend_on(c.mode);
        frame(0);
        const size_t first = g_clock.shown.size();
        frame(31);
        frame(31);
        ASSERT_GT(g_clock.shown.size(), first + 1);
        bool saw_black = false;
        for (size_t i = first; i + 1 < g_clock.shown.size(); ++i) {
            EXPECT_TRUE(c.ok(g_clock.shown[i].second)) << i << ": " << g_clock.shown[i].second;
            saw_black |= g_clock.shown[i].second == 0;
        }
        if (c.mode == 1) EXPECT_TRUE(saw_black);  // early presents of the frame keep the previous one
    }
    // After a size change the single new capture is shown whole.
    present_blend_settings_reset();
    g_clock = Clock{};
    blend_on(0);
    frame(0);
    frame(31, 256, 240);
    frame(31, 256, 240);
    ASSERT_GE(g_clock.shown.size(), 3u);
    EXPECT_EQ(g_clock.shown[2].second, 248);
}

TEST_F(PresentBlendGl, CadenceModeCountsARepeatedFrame) {
    blend_on(0);
    testing::internal::CaptureStdout();
    set_interpolation_source(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvane: GL temporal blending follows guest frame flips (flip-aware source)\n");
    frame(0);
    frame(31);
    const u64 captures = gl_blend_counters.captures;
    ASSERT_EQ(present_oversize(0, 0, 320, 240, 0, 0), 1);  // nothing drawn, same place
    EXPECT_EQ(gl_blend_counters.repeats, 1u);
    EXPECT_EQ(gl_blend_counters.captures, captures);
    InterpolationSourceDiag d{};
    interpolation_source_diag(&d);
    EXPECT_EQ(d.flip_source, 1);
    EXPECT_EQ(d.duplicates, 1u);
}

TEST_F(PresentBlendGl, HoldShowsTheLastImageAndNearDeadlinesArePolled) {
    blend_on(0);
    frame(31);
    present_set_blend_hold(1);
    EXPECT_EQ(present_blend_allowed(), 0);
    present_defer_next_frame(0);
    EXPECT_EQ(present_hold_last(), 1);  // the captured display image
    // Closer than 301 us: polled; farther: one sleep to 200 us before.
    g_clock.sleeps.clear();
    present_blend_wait_until(g_clock.now + 300);
    EXPECT_TRUE(g_clock.sleeps.empty());
    present_blend_wait_until(g_clock.now + 1000);
    ASSERT_EQ(g_clock.sleeps.size(), 1u);
    EXPECT_NEAR(g_clock.sleeps[0], 800u, 2u);
}

}  // namespace
}  // namespace present_blend_gl_test

// In-between presents from pass images through the real blended present
// loop (Xvfb, Mesa) with a scripted performance counter: a 30 Hz guest on a
// 199 Hz host (no present falls on a frame's edge), a generation of three flat-colour images (phases 0, 1/3, 2/3)
// drawn by plain passes and promoted at the next guest frame. Every present
// is read back (the finished window is held back for the reading) and
// checked against the images that bracket its time, mixed linearly; the
// planner's phases and budget read what the same loop did.
#include "framegen/pass_plan.h"
#include "gl/gl_backend.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/pass/pass_internal.h"
#include "gl/present/present.h"
#include "gl/present/present_blend.h"
#include "gl/present/present_inbetween.h"
#include "gl/present/present_stage.h"
#include "gl/pass/render_pass_gl.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "platform/host_window.h"
#include "shell/launcher/port_settings.h"
#include "shell/scoped_env.h"

#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace pass_present_gl_test {
namespace {

constexpr int kW = 160, kH = 120;
constexpr u64 kFreq = 1000000;  // a tick a microsecond
constexpr double kGuestHz = 30.0, kHostHz = 199.0;
constexpr double kFrame = kFreq / kGuestHz, kPeriod = kFreq / kHostHz;

// Phases of the pass images (16.16) and their colours (5-bit levels).
constexpr u32 kThird = 21845, kTwoThirds = 43691;
using Rgb = std::array<int, 3>;
constexpr Rgb kFirst = {2, 6, 2};      // the frame the passes start from
constexpr Rgb kShown = {4, 28, 10};    // the next frame: image 0 at promotion
constexpr Rgb kAtThird = {20, 12, 26};
constexpr Rgb kAtTwoThirds = {30, 2, 16};

HostWindow* window() {
    static HostWindow* w = gl_test_window_make("pass present test", kW, kH);
    return w;
}

// The scripted clock: every read moves it one tick, every sleep by its
// length; a read after a new present samples the held-back window.
struct Shown {
    u64 time;
    Rgb rgb;
};
struct Clock {
    u64 now = 1000000;
    u64 presents_seen = 0;
    std::vector<Shown> shown;
};
Clock g_clock;
GLuint g_read_fb = 0;

Rgb held_rgb() {
    if (!g_read_fb) gl.GenFramebuffers(1, &g_read_fb);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_read_fb);
    gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, present_deferred_texture(), 0);
    u8 px[4] = {};
    gl.ReadPixels(kW / 2, kH / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return {px[0], px[1], px[2]};
}

u64 scripted_counter() {
    if (gl_blend_counters.presents != g_clock.presents_seen) {
        g_clock.presents_seen = gl_blend_counters.presents;
        g_clock.shown.push_back({g_clock.now, held_rgb()});
    }
    return ++g_clock.now;
}
u64 scripted_frequency() { return kFreq; }
void scripted_sleep(u32 us) { g_clock.now += us; }

HostWindowOps g_ops;

u16 colour(const Rgb& c) { return static_cast<u16>(c[0] | c[1] << 5 | c[2] << 10); }
Rgb level8(const Rgb& c) { return {c[0] * 8, c[1] * 8, c[2] * 8}; }
u32 q16(double phase) { return static_cast<u32>(std::floor(phase * 65536.0 + 0.5)); }

// The phases (frames) of the host presents at t0 + j x period (j >= 1) that
// fall inside the frame starting at `start`, at or above 1/64.
std::vector<double> present_phases(double t0, double start) {
    std::vector<double> out;
    for (int j = 1;; ++j) {
        const double t = t0 + j * kPeriod;
        if (t <= start) continue;
        const double phase = (t - start) / kFrame;
        if (phase >= 1.0) return out;
        if (phase >= 1.0 / 64.0) out.push_back(phase);
    }
}

class PassPresentGl : public ::testing::Test {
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
        for (const char* name : {"PS1_BRASKEL_FILL_SCREEN", "PS1_BRASKEL_OUTPUT_ASPECT", "PSX_GL_INTERP_DIAG",
                                 "PSX_RENDER_PASS_BUDGET", "PSX_RENDER_PASS_REFUSE", "PSX_RENDER_PASS_VERIFY"})
            env_.unset(name);
        shell_port_settings_reset();
        present_stage_reset();
        present_blend_settings_reset();
        pass_gl_reset();
        pass_present_reset();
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
        pass_gl_reset();
        pass_present_reset();
        present_blend_settings_reset();
        present_stage_reset();
        gl_direct_ops()->init(nullptr);
        shell_port_settings_reset();
    }
    // Blending following the guest's flips in the given mode (0 linear,
    // 2 hold).
    static void blend_on(int mode) {
        testing::internal::CaptureStdout();
        set_interpolation(1, kHostHz, 0.0, kGuestHz, mode);
        set_interpolation_source(1);
        testing::internal::GetCapturedStdout();
    }
    // One guest frame: drawn by a fill when a colour is given (the display
    // then counts as drawn), else a repeat of the last one.
    static void frame(const Rgb* c) {
        if (c) gl_vram_fill(0, 0, 320, 240, colour(*c));
        ASSERT_EQ(present_oversize(0, 0, 320, 240, 0, 0), 1);
    }
    // A plain pass that draws a flat colour over the display and stores its
    // picture at `alpha`.
    static void pass(const Rgb& c, u32 alpha, int open_generation) {
        ASSERT_EQ(pass_begin(0, 0, 320, 240, open_generation, 1, 0), 1);
        gl_vram_fill(0, 0, 320, 240, colour(c));
        pass_end(alpha, 1);
    }
    // Frame 1, two passes filling a generation from it, then frame 2, which
    // promotes the generation. Answers the start of frame 1 (ticks).
    static double promoted_generation() {
        frame(&kFirst);
        const double t0 = gl_blend_history.schedule.frame_start;
        EXPECT_EQ(pass_unavailable(), 0);
        pass(kAtThird, kThird, 1);
        pass(kAtTwoThirds, kTwoThirds, 0);
        frame(&kShown);
        return t0;
    }

    static inline bool ready_ = false;
    std::vector<u16> vram_ = std::vector<u16>(1024 * 512, 0);
    ScopedEnv env_;
};

// What a present at `phase` (frames after the promotion) shows: the images
// around it mixed by where the phase lies between them; hold shows the lower
// one. Past the last image, the last one. `blended`: two images were mixed
// (the phase more than 1/256 of the gap away from both).
Rgb expected(double phase, bool hold, bool* blended) {
    const double t = phase * 65536.0;
    const double at[3] = {0.0, kThird, kTwoThirds};
    const Rgb image[3] = {level8(kShown), level8(kAtThird), level8(kAtTwoThirds)};
    *blended = false;
    for (int i = 1; i < 3; ++i) {
        if (t >= at[i]) continue;
        const double f = hold ? 0.0 : (t - at[i - 1]) / (at[i] - at[i - 1]);
        *blended = f > 1.0 / 256.0 && f < 255.0 / 256.0;
        Rgb out{};
        for (int k = 0; k < 3; ++k)
            out[k] = static_cast<int>(std::lround(image[i - 1][k] + (image[i][k] - image[i - 1][k]) * f));
        return out;
    }
    return image[2];
}

TEST_F(PassPresentGl, PresentsShowThePassImagesAroundTheirTimeUntilFourFramesPass) {
    struct Case {
        const char* name;
        int mode;
        bool hold;
    };
    const Case cases[] = {{"linear blending", 0, false}, {"hold mode", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        present_blend_settings_reset();
        pass_gl_reset();
        pass_present_reset();
        g_clock = Clock{};
        blend_on(c.mode);
        frame(&kFirst);
        const double t0 = gl_blend_history.schedule.frame_start;
        const size_t first_frame_presents = g_clock.shown.size();
        pass(kAtThird, kThird, 1);
        pass(kAtTwoThirds, kTwoThirds, 0);
        frame(&kShown);
        const int g = pass_generation_shown();
        ASSERT_GE(g, 0);
        const PassGeneration* gen = pass_generation(g);
        ASSERT_EQ(gen->count, 3);
        EXPECT_DOUBLE_EQ(gen->base_time, t0 + kFrame);
        for (int repeat = 0; repeat < 4; ++repeat) frame(nullptr);  // frames 3 to 6

        // Independently: presents at t0 + j x period; frame 2 starts at
        // t0 + one guest frame, and the generation lasts four frames from it.
        struct Want {
            double phase;
        };
        std::vector<Want> want;
        for (int j = 1;; ++j) {
            const double t = t0 + j * kPeriod;
            if (t <= t0 + kFrame) continue;
            if (t > t0 + 6 * kFrame + 0.5) break;
            want.push_back({(t - (t0 + kFrame)) / kFrame});
        }
        u64 pass_presents = 0, blended = 0, late = 0;
        ASSERT_EQ(g_clock.shown.size(), first_frame_presents + want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i].phase > 4.0) continue;  // the generation has expired
            bool mixed = false;
            const Rgb got = g_clock.shown[first_frame_presents + i].rgb, ok = expected(want[i].phase, c.hold, &mixed);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(got[k], ok[k], 1) << "present " << i << " phase " << want[i].phase << " channel " << k;
            ++pass_presents;
            blended += mixed;
            late += want[i].phase > 1.015625;
        }
        if (!c.hold) EXPECT_GE(blended, 4u);
        EXPECT_GE(late, 10u);
        PassDiag d{};
        pass_diag(&d);
        EXPECT_EQ(d.promotions, 1u);
        EXPECT_EQ(d.pass_presents, pass_presents);
        EXPECT_EQ(d.blended_presents, blended);
        EXPECT_EQ(d.late_presents, late);
        EXPECT_EQ(d.expired, 1u) << "the first present past 4 frames";
        EXPECT_EQ(d.unmatched_flips, 0u);
        EXPECT_EQ(d.frame_images, 3u);
        EXPECT_EQ(pass_generation(g)->valid, 0);
        // Past the generation the loop blends its own captures again: the
        // present after the expiry shows the latest frame in hold mode.
        if (c.hold) {
            const Rgb last = g_clock.shown.back().rgb;
            for (int k = 0; k < 3; ++k) EXPECT_EQ(last[k], level8(kShown)[k]);
        }
    }
}

TEST_F(PassPresentGl, PresentsDueAfterAPassAreMadeEarly) {
    blend_on(0);
    const double t0 = promoted_generation();
    const u64 pass_presents = [] {
        PassDiag d{};
        pass_diag(&d);
        return d.pass_presents;
    }();
    // The guest runs on past the next two present times (frame 3 is
    // late): the latest one due is made, the one before it dropped.
    g_clock.now = static_cast<u64>(t0 + 2 * kFrame) + 10000;
    const size_t before = g_clock.shown.size();
    pass_service_presents();
    PassDiag d{};
    pass_diag(&d);
    EXPECT_EQ(d.early_presents, 1u);
    EXPECT_EQ(d.pass_presents, pass_presents + 1);
    EXPECT_EQ(d.late_presents, 1u);
    scripted_counter();  // samples the last present
    ASSERT_EQ(g_clock.shown.size(), before + 1);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(g_clock.shown.back().rgb[k], level8(kAtTwoThirds)[k]);
    // Nothing more is due until a period later.
    pass_service_presents();
    pass_diag(&d);
    EXPECT_EQ(d.early_presents, 1u);
    g_clock.now += static_cast<u64>(kPeriod);
    pass_service_presents();
    pass_diag(&d);
    EXPECT_EQ(d.early_presents, 2u);
    EXPECT_EQ(d.pass_presents, pass_presents + 2);
    // A pass under way presents nothing.
    g_clock.now += static_cast<u64>(kPeriod);
    ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
    pass_service_presents();
    pass_end(0, 0);
    pass_diag(&d);
    EXPECT_EQ(d.early_presents, 2u);
}

TEST_F(PassPresentGl, PlansThePresentsOfTheNextFrameWithinTheBudget) {
    blend_on(0);
    u32 out[16] = {};
    u32 candidates = 99;
    EXPECT_EQ(pass_plan(1, 0, out, 16, &candidates), 0u) << "no frame yet";
    EXPECT_EQ(candidates, 0u);
    frame(&kFirst);
    const double t0 = gl_blend_history.schedule.frame_start;
    // Cost unknown: one probing pass at the middle present of the next frame.
    std::vector<double> next = present_phases(t0, t0 + kFrame);
    ASSERT_EQ(next.size(), 7u);
    ASSERT_EQ(pass_plan(1, 0, out, 16, &candidates), 1u);
    EXPECT_EQ(candidates, 7u);
    EXPECT_EQ(out[0], q16(next[3]));
    PassPlanStats s{};
    pass_cost_stats(&s);
    EXPECT_EQ(s.plans, 1u);
    EXPECT_EQ(s.wanted, 7u);
    EXPECT_EQ(s.planned, 1u);
    EXPECT_NEAR(s.frame_ms, 1000.0 / kGuestHz, 1e-9);
    // The loop waited out nearly the whole frame; its presents took a few
    // ticks each.
    EXPECT_NEAR(s.idle_ms, 1000.0 / kGuestHz, 0.2);
    EXPECT_GT(s.present_ms, 0.0);
    EXPECT_LT(s.present_ms, 0.2);
    EXPECT_GT(s.present_reserve_ms, 0.0);
    EXPECT_NEAR(s.spare_ms, s.idle_ms + s.present_ms - s.present_reserve_ms, 1e-9);
    EXPECT_NEAR(s.budget_ms, 0.8 * s.spare_ms, 1e-9);
    EXPECT_EQ(s.cost_ms, 0.0);
    EXPECT_EQ(pass_plan(1, 0, out, 16, &candidates), 0u) << "no present since the last plan";

    // Passes of 1 ms: the budget pays for all; capacity 3 spreads them over
    // the frame after next.
    for (int i = 0; i < 3; ++i) pass_note_cost(1000.0);
    frame(&kFirst);
    next = present_phases(t0, t0 + 3 * kFrame);
    ASSERT_EQ(next.size(), 6u);  // the present at t0 + 20 periods lies below 1/64
    ASSERT_EQ(pass_plan(1, 1, out, 3, &candidates), 3u);
    EXPECT_EQ(candidates, 6u);
    EXPECT_EQ(out[0], q16(next[1]));
    EXPECT_EQ(out[1], q16(next[3]));
    EXPECT_EQ(out[2], q16(next[5]));
    pass_cost_stats(&s);
    EXPECT_EQ(s.plans, 2u);
    EXPECT_NEAR(s.cost_ms, 1.0, 1e-12);
    // Two frames: every present of both, at phases of the two.
    frame(&kFirst);
    std::vector<double> two;
    for (int j = 1; t0 + j * kPeriod < t0 + 5 * kFrame; ++j)
        if (t0 + j * kPeriod > t0 + 3 * kFrame && (j * kPeriod - 3 * kFrame) / (2 * kFrame) >= 1.0 / 64.0)
            two.push_back((j * kPeriod - 3 * kFrame) / (2 * kFrame));
    ASSERT_EQ(pass_plan(2, 0, out, 16, &candidates), two.size());
    for (size_t i = 0; i < two.size(); ++i) EXPECT_EQ(out[i], q16(two[i])) << i;

    // Passes of 10 ms: about 26 ms of budget pays for two.
    pass_present_reset();
    for (int i = 0; i < 3; ++i) pass_note_cost(10000.0);
    PassDiag d{};
    pass_diag(&d);
    EXPECT_EQ(d.cost_us, 10000u);
    frame(&kFirst);
    pass_plan(1, 0, out, 16, &candidates);  // takes the passes' time as spare
    frame(&kFirst);
    next = present_phases(t0, t0 + 5 * kFrame);
    const size_t k = next.size();
    ASSERT_EQ(pass_plan(1, 0, out, 16, &candidates), 2u);
    EXPECT_EQ(candidates, k);
    EXPECT_EQ(out[0], q16(next[k / 4]));          // the middle of the first half
    EXPECT_EQ(out[1], q16(next[(3 * k) / 4]));    // and of the second

    // PSX_RENDER_PASS_BUDGET 5: 5 % of a frame pays for no 10 ms pass.
    env_.set("PSX_RENDER_PASS_BUDGET", std::optional<std::string>("5"));
    pass_present_reset();
    for (int i = 0; i < 3; ++i) pass_note_cost(10000.0);
    frame(&kFirst);
    EXPECT_EQ(pass_plan(1, 0, out, 16, &candidates), 0u);
    EXPECT_GT(candidates, 0u);
    pass_cost_stats(&s);
    EXPECT_NEAR(s.prior_pass_ms, 30.0, 1e-9);
    EXPECT_NEAR(s.budget_ms, 0.05 * (s.spare_ms + s.prior_pass_ms), 1e-9);
    EXPECT_EQ(s.zero_credit_refusals, 0u) << "there was a budget, just too small";
    // Refused passes plan nothing.
    frame(&kFirst);
    pass_force_refuse(1);
    EXPECT_EQ(pass_plan(1, 0, out, 16, &candidates), 0u);
    EXPECT_EQ(candidates, 0u);
    pass_force_refuse(0);
}

TEST_F(PassPresentGl, PassesThatMadeGlObjectsAreLeftOutOfTheCost) {
    blend_on(0);
    frame(&kFirst);
    PassDiag d{};
    // Every pass here made GL objects: eight are left out, the ninth used;
    // so three samples take 27 passes.
    pass_state.fbo_creations = pass_fbo_creations_at_begin() + 1;
    for (int i = 1; i <= 27; ++i) {
        pass_note_cost(i == 9 || i == 18 || i == 27 ? 2000.0 : 90000.0);
        pass_diag(&d);
        EXPECT_EQ(d.cost_us, i < 27 ? 0u : 2000u) << i;
    }
    // A new capture size starts the tracker over.
    pass_state.fbo_creations = pass_fbo_creations_at_begin();
    gl_blend_history.source_w += 2;
    for (int i = 0; i < 2; ++i) pass_note_cost(500.0);
    pass_diag(&d);
    EXPECT_EQ(d.cost_us, 0u);
    pass_note_cost(500.0);
    pass_diag(&d);
    EXPECT_EQ(d.cost_us, 500u);
    gl_blend_history.source_w -= 2;
}

}  // namespace
}  // namespace pass_present_gl_test

// The present stage without a GL context: the aspect fit of every present
// path, the settings' clamps, the aspect narrowing of wide windows, the two
// ring logs, the scale report's maximum, the overlay placement, and the
// queued present record.
#include "gl/gl_backend.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/present/present.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_probe.h"
#include "gl/present/present_stage.h"
#include "gl/gl_scale_info.h"
#include "shell/osd/osd.h"
#include "shell/launcher/port_settings.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace present_stage_test {
namespace {

// The settings, the present stage and gl_r outlive a test, so each one starts and ends with both
// variables unset and the state reset. The variables go first because the next settings snapshot
// reads them.
class PresentStage : public ::testing::Test {
protected:
    void SetUp() override {
        env_.unset("PS1_BRASKEL_FILL_SCREEN");
        env_.unset("PS1_BRASKEL_OUTPUT_ASPECT");
        shell_port_settings_reset();
        present_stage_reset();
    }
    void TearDown() override {
        present_stage_reset();
        // Dirty bits that a setter marked in the global gl_r would otherwise reach the next test
        // in this process.
        std::fill(std::begin(gl_r.present_dirty_tiles), std::end(gl_r.present_dirty_tiles), 0ull);
        env_.unset("PS1_BRASKEL_FILL_SCREEN");
        env_.unset("PS1_BRASKEL_OUTPUT_ASPECT");
        shell_port_settings_reset();
    }
    ScopedEnv env_;
};

TEST_F(PresentStage, AspectFitOfEveryPath) {
    struct Case {
        const char* name;
        int w, h, num, den;
        const char* fill;
        const char* output_aspect;
        PresentRect expected;
    };
    // The free side is rounded down and the spare space halved. 1000x20 at 4:3 gives 20 * 4 / 3 =
    // 26 columns and x = (1000 - 26) / 2 = 487; at 21:9, 1920 * 9 / 21 = 822 lines and y = (1080 -
    // 822) / 2 = 129.
    const Case cases[] = {
        {"1000x20 pillarbox", 1000, 20, 4, 3, nullptr, nullptr, {487, 0, 26, 20}},
        {"1920x1080 fixed 4:3", 1920, 1080, 4, 3, nullptr, nullptr, {240, 0, 1440, 1080}},
        {"16:9 output", 1920, 1080, 4, 3, nullptr, "16:9", {0, 0, 1920, 1080}},
        {"16:10 output changes nothing", 1920, 1080, 4, 3, nullptr, "16:10", {240, 0, 1440, 1080}},
        {"21:9 output letterboxes", 1920, 1080, 4, 3, nullptr, "21:9", {0, 129, 1920, 822}},
        {"fill screen", 1920, 1080, 4, 3, "1", nullptr, {0, 0, 1920, 1080}},
        {"fill screen 0 keeps 4:3", 1920, 1080, 4, 3, "0", nullptr, {240, 0, 1440, 1080}},
        {"1000x1000 letterbox", 1000, 1000, 4, 3, nullptr, nullptr, {0, 125, 1000, 750}},
        {"no aspect fills", 800, 600, 0, 3, nullptr, nullptr, {0, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are written in every row, null included, so that the fill screen row does
        // not inherit 21:9 from the row before it.
        env_.set("PS1_BRASKEL_FILL_SCREEN", c.fill ? std::optional<std::string>(c.fill) : std::nullopt);
        env_.set("PS1_BRASKEL_OUTPUT_ASPECT",
                 c.output_aspect ? std::optional<std::string>(c.output_aspect) : std::nullopt);
        shell_port_settings_reset();  // the next present takes a fresh snapshot
        EXPECT_EQ(present_fit(c.w, c.h, c.num, c.den), c.expected);
        // No expected rectangle holds -1, so an output left unwritten fails the comparison.
        s32 x = -1, y = -1, w = -1, h = -1;
        present_output_aspect(c.w, c.h, c.num, c.den, &x, &y, &w, &h);
        EXPECT_EQ((PresentRect{x, y, w, h}), c.expected);
    }
}

TEST_F(PresentStage, SettersClampAndKeep) {
    post_aa(2);
    EXPECT_EQ(get_post_aa(), 2);
    post_aa(5);
    EXPECT_EQ(get_post_aa(), 0);

    set_fmv_filter(3);
    set_fmv_filter(7);
    EXPECT_EQ(get_fmv_filter(), 3u);

    int num = 0, den = 0;
    EXPECT_EQ(set_display_aspect(16, 9), 16);
    // A zero denominator replaces the stored 16:9 by 4:3 rather than keeping it, and the return
    // value is the numerator now in effect.
    EXPECT_EQ(set_display_aspect(16, 0), 4);
    present_display_aspect(&num, &den);
    EXPECT_EQ(num, 4);
    EXPECT_EQ(den, 3);

    struct Scan {
        float in, stored;
    };
    for (const Scan& s : {Scan{1.5f, 1.0f}, Scan{-0.2f, 0.0f}, Scan{0.25f, 0.25f}}) {
        EXPECT_EQ(set_scanlines(1, s.in), 1);
        float strength = -1.0f;
        EXPECT_EQ(get_scanlines(&strength), 1);
        EXPECT_EQ(strength, s.stored) << s.in;
    }
}

TEST_F(PresentStage, GammaClampsAndForcesTwoPresentsOncePerChange) {
    struct Case {
        float in, stored;
    };
    // Finite values are held to 0.5..3.0, while infinity and NaN give 1.0 and not a limit. 1.003
    // shows that a value very close to 1 snaps to it.
    const Case cases[] = {{1.003f, 1.0f}, {0.2f, 0.5f}, {std::numeric_limits<float>::infinity(), 1.0f},
                          {std::nanf(""), 1.0f}, {9.0f, 3.0f}};
    for (const Case& c : cases) {
        set_post_gamma(c.in);
        EXPECT_EQ(get_post_gamma(), c.stored) << c.in;
    }
    // A change: every tile dirty and two forced presents; the same value
    // again changes nothing.
    set_post_gamma(1.0f);
    // Going from the last row's 3.0 to 1.0 was itself a change, so its dirty marks have to go
    // first.
    std::fill(std::begin(gl_r.present_dirty_tiles), std::end(gl_r.present_dirty_tiles), 0ull);
    set_post_gamma(2.0f);
    s32 forced = 0;
    // Several changes came before this with no present between them, yet the count is 2: a change
    // sets it to two and does not add two more.
    present_probe_take(nullptr, nullptr, nullptr, &forced);
    EXPECT_EQ(forced, 2);
    EXPECT_EQ(gl_r.present_dirty_tiles[31], ~0ull);
    std::fill(std::begin(gl_r.present_dirty_tiles), std::end(gl_r.present_dirty_tiles), 0ull);
    set_post_gamma(2.0f);
    EXPECT_EQ(gl_r.present_dirty_tiles[0], 0ull);
}

TEST_F(PresentStage, WideAspectNarrowsToWhatTheSizeLimitHolds) {
    struct Case {
        s32 limit, scale;
        int width, num, den;
        int result, out_num, out_den;
    };
    // F is limit / scale. With 2048 / 4 = 512 the 854 columns of 32:9 do not fit, so the aspect
    // becomes F - 1 = 511 over 240 lines and the result is 1. Where F leaves no room to widen, the
    // fallback is 4:3. A result of 0 leaves num and den as passed.
    const Case cases[] = {
        {8192, 4, 320, 64, 27, 0, 64, 27},   // needs 568 of 2048
        {2048, 4, 320, 32, 9, 1, 511, 240},  // needs 854 of 512: 2044:960
        {0, 4, 320, 32, 9, 0, 32, 9},        // unknown limit
        {4096, 8, 600, 32, 9, 1, 4, 3},      // F = 512 is not above the width + 1
        {2048, 4, 320, 4, 3, 0, 4, 3},       // 4:3 needs its own width
    };
    for (const Case& c : cases) {
        int num = c.num, den = c.den;
        EXPECT_EQ(gl_hires_window_aspect_for(c.limit, c.scale, c.width, &num, &den), c.result) << c.limit;
        EXPECT_EQ(num, c.out_num) << c.limit;
        EXPECT_EQ(den, c.out_den) << c.limit;
    }
}

TEST_F(PresentStage, LogsAnswerOnlyEntriesStillHeld) {
    const u64 start = coh_total();
    // One append more than the log holds overwrites exactly the first. x0 carries the loop index,
    // so the oldest entry still held, at start + 1, can be told by its 1.
    for (u64 i = 0; i < kCoherenceLogSize + 1; ++i) coh_append(COH_DRAW, static_cast<int>(i & 1023), 0, 0, 0);
    const u64 count = coh_total();
    EXPECT_EQ(count, start + kCoherenceLogSize + 1);
    CohRecord e{};
    EXPECT_EQ(coh_get(count - kCoherenceLogSize - 1, &e), 0);
    ASSERT_EQ(coh_get(count - kCoherenceLogSize, &e), 1);
    EXPECT_EQ(e.kind, COH_DRAW);
    EXPECT_EQ(e.x0, 1);  // the second append of this test is the oldest held
    EXPECT_EQ(coh_get(count, &e), 0);

    PresentLogEntry p{};
    p.path = PRESENT_PATH_BLANK;
    pres_append(p);
    EXPECT_EQ(pres_get(pres_total(), &p), 0);
    ASSERT_EQ(pres_get(pres_total() - 1, &p), 1);
    EXPECT_EQ(p.path, PRESENT_PATH_BLANK);
}

TEST_F(PresentStage, MaximumScaleFromTheSizeLimitOrTheBudget) {
    constexpr u64 kMiB = 1024ull * 1024ull;
    struct Case {
        s32 limit;
        u64 budget;
        s32 expected;
    };
    // The budget decides only in rows whose limit is 0. Memory grows with the square of the scale,
    // so four times the budget, 4096 against 1024 MiB, only doubles the scale from 16 to 32. With
    // neither known the answer is 32.
    const Case cases[] = {{16384, 0, 32}, {8192, 0, 16}, {800, 0, 1}, {0, 1024 * kMiB, 16},
                          {0, 0, 32}, {0, 4096 * kMiB, 32}};
    for (const Case& c : cases) EXPECT_EQ(scale_info_max_scale(c.limit, c.budget), c.expected) << c.limit;
    ScaleInfo info{};
    EXPECT_EQ(scale_info(&info), 0);  // GL is off
    EXPECT_EQ(scale_info(nullptr), 0);
}

TEST_F(PresentStage, OverlayPlacement) {
    struct Case {
        const char* name;
        PresentOverlayLayer layer;
        int w, h, dw, dh;
        float slide;
        PresentRect expected;
    };
    // Sizes scale by drawable height / 480, but not below 1. The bar's 12 lines become 12 * 1080 /
    // 480 = 27 with the top at 1080 - 27 = 1053; at 240 lines they stay 12, and slide 0.5 shows
    // half, from 240 - 6 = 234. The corner layer sits at 640 - 50 - 8 = 582, or at 8 when too
    // wide.
    const Case cases[] = {
        {"bar 12 lines in 1080", PresentOverlayLayer::Bar, 640, 12, 1920, 1080, 1.0f, {0, 1053, 1920, 27}},
        {"bar 12 lines in 240", PresentOverlayLayer::Bar, 640, 12, 320, 240, 0.5f, {0, 234, 320, 12}},
        {"text at scale 2", PresentOverlayLayer::Text, 100, 10, 1280, 960, 0.0f, {16, 16, 200, 20}},
        {"corner centred on the right", PresentOverlayLayer::Corner, 50, 20, 640, 480, 0.0f, {582, 230, 50, 20}},
        {"corner too wide", PresentOverlayLayer::Corner, 700, 20, 640, 480, 0.0f, {8, 230, 700, 20}},
        {"menu covers", PresentOverlayLayer::Menu, 320, 240, 1920, 1080, 0.0f, {0, 0, 1920, 1080}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(present_overlay_place(c.layer, c.w, c.h, c.dw, c.dh, c.slide), c.expected) << c.name;
    // 300 x 40 at x 1800 on a 1920-wide drawable: 120 wide.
    EXPECT_EQ(present_overlay_clip({1800, 10, 300, 40}, 1920, 1080), (PresentRect{1800, 10, 120, 40}));
}

// The fixture never starts the renderer, so these queries have to answer 0 even for a rectangle
// covering all of VRAM.
TEST_F(PresentStage, WithoutGlNothingIsHeldOrDirty) {
    EXPECT_EQ(present_hold_last(), 0);
    EXPECT_EQ(present_rect_dirty(0, 0, 1024, 512), 0);
    EXPECT_EQ(gl_vram_readable(), 0);
}

}  // namespace
}  // namespace present_stage_test

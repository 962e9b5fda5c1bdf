// Widescreen settings and geometry: extra columns, surface and margins, the
// projection squash ratio, the local-viewport geometry and the 2D decision.
#include "ws_fixture.h"

namespace {

// A value of -1 in override_px means no override, while 0 is a real override that forces the
// margin to zero. The last four fields are the expected results: columns added per side, total
// surface width, cull margin, and that margin plus the activation guard.
struct MarginCase {
    const char* name;
    int num, den, mode, guard, act_guard, override_px;
    bool own_view;
    int extra, surface, margin, activation;
};

class WsMargins : public WsTest, public ::testing::WithParamInterface<MarginCase> {};

TEST_P(WsMargins, WorkedNumbers) {
    const MarginCase& c = GetParam();
    gpu_ws_set_full_2d(true);
    gpu_ws_set_cull_guard_pixels(c.guard);
    gpu_ws_set_cull_activation_guard_pixels(c.act_guard);
    gpu_ws_set_cull_margin_override(c.override_px);
    gpu_ws_set_own_view(c.own_view);
    gpu_ws_set_display_aspect(c.num, c.den, 0, 0, c.mode);
    EXPECT_EQ(gpu_ws_extra_columns(), c.extra);
    EXPECT_EQ(gpu_ws_surface_width(), c.surface);
    EXPECT_EQ(gpu_ws_cull_x_margin(), c.margin);
    EXPECT_EQ(gpu_ws_bias_amount(), c.activation);
}

// At 16:9 a 320 line grows to (320*48 + 18)/36 = 427, and the 107 new columns halve to 53 per
// side, so the surface is 320 + 106 = 426. Projection mode keeps 320 columns but still needs the
// cull margin: at 21:9 that is (560 - 320)/2 = 120, plus guard 5. Guards are added only where
// there is widening, so 4:3 with guard 8 stays 0. An override of 10 drops the cull guard but keeps
// the activation guard, giving 14.
INSTANTIATE_TEST_SUITE_P(
    Table, WsMargins,
    ::testing::Values(
        MarginCase{"NativeWide169", 16, 9, 2, 0, 0, -1, false, 53, 426, 53, 53},
        MarginCase{"NativeWide169Guards", 16, 9, 2, 8, 4, -1, false, 53, 426, 61, 65},
        MarginCase{"Projection169", 16, 9, 1, 0, 0, -1, false, 0, 320, 53, 53},
        MarginCase{"Projection219", 21, 9, 1, 5, 0, -1, false, 0, 320, 125, 125},
        MarginCase{"Projection43IsOneToOne", 4, 3, 1, 8, 0, -1, false, 0, 320, 0, 0},
        MarginCase{"NativeWideNarrowFallsThrough", 4, 3, 2, 8, 0, -1, false, 0, 320, 0, 0},
        MarginCase{"OverrideZeroWins", 16, 9, 2, 8, 4, 0, false, 53, 426, 0, 0},
        MarginCase{"OverrideSkipsGuard", 16, 9, 2, 8, 4, 10, false, 53, 426, 10, 14},
        MarginCase{"OwnViewZeroes", 16, 9, 2, 0, 0, -1, true, 53, 426, 0, 0},
        MarginCase{"ModeOff", 16, 9, 0, 8, 0, -1, false, 0, 320, 0, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// Unusable aspect numbers such as 0 and -5 must end in a 1:1 squash, never in a division by zero
// or a negative ratio.
TEST_F(WsTest, AspectDefaultsAndSquashReduction) {
    gpu_ws_set_display_aspect(0, -5, 0, 0, 1);
    int n, d;
    gpu_ws_squash_ratio(&n, &d);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(d, 1);
    gpu_ws_set_display_aspect(21, 9, 0, 0, 1);  // 63:36 reduces to 7:4
    gpu_ws_squash_ratio(&n, &d);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(d, 4);
    gpu_ws_set_display_aspect(21, 9, 0, 0, 2);  // squash is 1:1 outside projection
    gpu_ws_squash_ratio(&n, &d);
    EXPECT_EQ(n, 1);
}

// The game's own view takes the 53 margin away, and the local view pass brings it back without the
// own-view setting being cleared.
TEST_F(WsTest, OwnViewMarginReturnsDuringLocalViewPass) {
    gpu_ws_set_full_2d(true);
    native_wide_169();
    gpu_ws_set_own_view(true);
    EXPECT_EQ(gpu_ws_cull_x_margin(), 0);
    gpu_ws_set_local_view_pass(true);
    EXPECT_EQ(gpu_ws_cull_x_margin(), 53);
}

TEST_F(WsTest, LocalViewportGeometryNeedsSplitAgesAndEvenWidth) {
    gpu_ws_set_full_2d(true);
    gpu_write_gp1(0x08000003);  // 640 wide
    native_wide_169();
    gpu_ws_set_native_wide_policy(true, 1);
    int o, hw, span, e;
    EXPECT_EQ(gpu_ws_wide_geometry(&o, &hw, &span, &e), 0);  // ages never set
    // The ages are written straight into the core because nothing is drawn here; they stand for a
    // split display seen recently.
    gpu_core.left_age = gpu_core.right_age = 2;
    ASSERT_EQ(gpu_ws_wide_geometry(&o, &hw, &span, &e), 1);
    // w = 640: e = (640*48 + 18)/36 = 853, minus the half width 320 -> 533.
    EXPECT_EQ(o, 320);
    EXPECT_EQ(hw, 320);
    // The odd 533 is cut to 2 * 266 = 532 so that both sides get the same number of columns.
    EXPECT_EQ(span, 320 + 532);
    EXPECT_EQ(e, 266);
    EXPECT_EQ(gpu_ws_extra_columns(), 266);
    EXPECT_EQ(gpu_ws_draw_base_width(), 320);
    // A 24-bit display falls back to the display width.
    gpu_write_gp1(0x08000013);
    // The ages are still 2 at this point, so the refusal comes from the colour depth bit alone.
    EXPECT_EQ(gpu_ws_wide_geometry(&o, &hw, &span, &e), 0);
    EXPECT_EQ(gpu_ws_draw_base_width(), 640);
}

// Full 2D widening normally makes the decision answer 0, yet a 24-bit display still wins over it.
// The extra width is the total of both sides, 2 * 53 = 106, and drops to 0 with the decision.
TEST_F(WsTest, TwentyFourBitDisplayIsTwoDWithoutSceneHook) {
    gpu_ws_set_full_2d(true);
    native_wide_169();
    EXPECT_EQ(gpu_ws_is_2d_scene(), 0);
    EXPECT_EQ(gpu_ws_extra_width(), 106);
    frame_counter = 1;  // the blank-frame test is cached per frame
    gpu_write_gp1(0x08000011);
    EXPECT_EQ(gpu_ws_is_2d_scene(), 1);
    EXPECT_EQ(gpu_ws_extra_width(), 0);
    EXPECT_EQ(gpu_ws_extra_columns(), 53);  // does not consult the decision
}

// The 24-bit display is the same one that counts as 2D when a widescreen mode is on, so the 0 here
// comes from the mode check.
TEST_F(WsTest, ModeOffIsNeverTwoD) {
    gpu_write_gp1(0x08000011);
    EXPECT_EQ(gpu_ws_is_2d_scene(), 0);
}

TEST_F(WsTest, GameplaySignsHoldWideningAndLapse) {
    native_wide_169();
    EXPECT_EQ(gpu_ws_is_2d_scene(), 1);  // no gameplay signs at all
    gpu_ws_set_gte_game_mode(true);
    gpu_ws_note_gameplay_frame(3);
    EXPECT_EQ(gpu_ws_gameplay_state_check(), 1);
    EXPECT_EQ(gpu_ws_is_2d_scene(), 0);  // gte_game_mode forces raw 0
    // The GTE game mode is still set here. Once the noted frame is too old, the mode alone no
    // longer keeps the scene out of 2D.
    frame_counter = 46;
    EXPECT_EQ(gpu_ws_gameplay_state_check(), 0);
    EXPECT_EQ(gpu_ws_is_2d_scene(), 1);
}

TEST_F(WsTest, GameplayProbeReadsGuestWord) {
    native_wide_169();
    // The guest word may match either entry; writing 9 proves that the search goes past the first
    // one.
    const u32 values[2] = {7, 9};
    gpu_ws_set_gameplay_state(static_cast<int>(0x80010000u), values, 2);
    mem_write32(0x80010000u, 9);
    EXPECT_EQ(gpu_ws_gameplay_state_check(), 1);
    mem_write32(0x80010000u, 8);
    EXPECT_EQ(gpu_ws_gameplay_state_check(), 0);
}

// The hook takes no argument, so its answer has to live at file scope. It keeps its last value, so
// a test must set it before use.
int scene_answer = 0;
int scene_hook() { return scene_answer; }

// The second check is the one that proves the latch: hook answer and raw decision have both
// changed by then, and the result is still the old 0.
TEST_F(WsTest, SceneHookLatchHoldsWhileDisplayStartStays) {
    native_wide_169();
    gpu_ws_set_scene_hook(scene_hook);
    gpu_ws_set_full_2d(true);  // raw 0
    scene_answer = 1;
    EXPECT_EQ(gpu_ws_is_2d_scene(), 0);  // latch empty: latched raw 0
    gpu_ws_set_full_2d(false);           // raw now 1 (no gameplay)
    scene_answer = 2;
    EXPECT_EQ(gpu_ws_is_2d_scene(), 0);  // held: same display start
    gpu_write_gp1(0x05000140);           // display start moves to x 320
    EXPECT_EQ(gpu_ws_is_2d_scene(), 1);  // hold dropped, raw latched
    gpu_ws_set_scene_hook(nullptr);
}

// The reported count is the 48 noted before the counter moved to 1, not the 30 + 30 of the current
// frame, while the world stamp already reads 1.
TEST_F(WsTest, GteBookkeepingStampsBusyAndWorldFrames) {
    gpu_ws_note_gameplay_frame(48);
    frame_counter = 1;
    gpu_ws_note_gameplay_frame(30);
    gpu_ws_note_gameplay_frame(30);
    WidescreenState s;
    gpu_ws_get_state(&s);
    EXPECT_EQ(s.gte_verts, 48u);
    EXPECT_EQ(s.last_world3d_frame, 1u);
}

}  // namespace

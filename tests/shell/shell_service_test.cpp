// The shell's service interface: the mod setters' acceptance rules, lines and
// effects as one table, the display geometry with its boot hold, the present
// shot, the load-transition ring's window, the save-state notices, what a
// state load stops and the dynamic-resolution glue while dynamic resolution
// is off.
#include "shell/shell_service.h"

#include "core/gte/gte.h"
#include "core/gte/gte_view.h"
#include "core/interp/game_entry.h"
#include "framegen/gte_interp.h"
#include "gpu/ws.h"
#include "shell/launcher/cli_flags.h"
#include "shell/frame/frame.h"
#include "shell/netplay/netplay.h"
#include "shell/osd/osd.h"
#include "shell/present/present.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace shell_service_test {
namespace {

// Calls the shell's service functions in this process, without a window or a guest, and checks
// return values, exact output lines and the state read back. A setter checks its arguments, stores
// them and prints to standard output, or returns 0 and leaves the state alone; accessors such as
// shell_display_aspect, shell_mod_load_values and shell_pacing_values show what was stored.
// Display options travel further, through shell_update_display_geometry to the GPU's widescreen
// mode and the GTE's projection. This state belongs to the process, so the fixture resets it
// around each test, and tests that touch netplay, the toast observer or the GPU aspect put those
// back themselves.
class ShellService : public ::testing::Test {
protected:
    void SetUp() override {
        shell_service_reset();
        frame_reset_for_tests();
        game_entry_reset();
    }
    void TearDown() override {
        shell_service_reset();
        game_entry_reset();
        shell_headless = false;
    }
};

// A std::function lets setters with different parameters share one table. An empty out or err is
// an expectation as well: that stream must stay silent.
struct SetterCase {
    const char* name;
    std::function<s32()> call;
    s32 result;
    const char* out;  // expected standard output ("" none)
    const char* err;  // expected standard error ("" none)
};

void run_setter_cases(const std::vector<SetterCase>& cases) {
    for (const SetterCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Both streams are captured around this one call, so a line printed on the wrong stream
        // fails its own row and cannot count for the next.
        const s32 result = c.call();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

// Rows run in order on shared state with no reset between them. The adaptive rows print "initial
// 4:3" because the last accepted fixed aspect was 4:3; moving the 16:9 row below it would change
// their lines. 100:50 is a ratio of 2.0, between the accepted 16:9 and 21:9, so it is refused for
// its terms and not for its width. The last two rows are refused without a message.
TEST_F(ShellService, SettersAcceptAnnounceOrRefuseAsTheirRulesSay) {
    run_setter_cases({
        {"16:9", [] { return shell_set_fixed_aspect(16, 9); }, 1,
         "kelvane: mod selected fixed display aspect 16:9\n", ""},
        {"4:3", [] { return shell_set_fixed_aspect(4, 3); }, 1, "kelvane: mod selected fixed display aspect 4:3\n",
         ""},
        {"5:4 narrower than 4:3", [] { return shell_set_fixed_aspect(5, 4); }, 0, "",
         "kelvane: mod rejected invalid display aspect 5:4\n"},
        {"100:50", [] { return shell_set_fixed_aspect(100, 50); }, 0, "",
         "kelvane: mod rejected invalid display aspect 100:50\n"},
        {"adaptive 0:0", [] { return shell_set_adaptive_aspect(0, 0); }, 1,
         "kelvane: mod selected adaptive display aspect (initial 4:3, fit to window, no upper aspect limit)\n", ""},
        {"adaptive 21:9", [] { return shell_set_adaptive_aspect(21, 9); }, 1,
         "kelvane: mod selected adaptive display aspect (initial 4:3, range 4:3 through 21:9)\n", ""},
        {"adaptive 0:9", [] { return shell_set_adaptive_aspect(0, 9); }, 0, "",
         "kelvane: mod rejected invalid adaptive display aspect 0:9\n"},
        {"vblank 59", [] { return shell_set_native_vblank_rate(59); }, 0, "",
         "kelvane: mod rejected invalid native VBlank rate 59 FPS\n"},
        {"vblank 1001", [] { return shell_set_native_vblank_rate(1001); }, 0, "",
         "kelvane: mod rejected invalid native VBlank rate 1001 FPS\n"},
        {"blend 2", [] { return shell_set_interpolation_blend(2); }, 1,
         "kelvane: frame-interpolation blend = hold (render passes supply in-between frames)\n", ""},
        {"blend 3", [] { return shell_set_interpolation_blend(3); }, 0, "",
         "kelvane: mod rejected invalid frame-interpolation blend 3\n"},
        {"source 1", [] { return shell_set_interpolation_source(1); }, 1,
         "kelvane: frame-interpolation source = guest frame flips\n", ""},
        {"source 2", [] { return shell_set_interpolation_source(2); }, 0, "",
         "kelvane: mod rejected invalid frame-interpolation source 2\n"},
        {"interpolation 59", [] { return shell_set_interpolation_rate(59); }, 0, "",
         "kelvane: mod rejected invalid interpolated frame rate 59 FPS\n"},
        {"interpolation 0", [] { return shell_set_interpolation_rate(0); }, 1,
         "kelvane: mod selected display-refresh presentation-only temporal blending; guest timing remains stock (no "
         "motion vectors)\n",
         ""},
        {"auto skip 1", [] { return shell_set_auto_fmv_skip(1); }, 1, "kelvane: mod enabled automatic FMV skipping\n",
         ""},
        {"auto skip 2", [] { return shell_set_auto_fmv_skip(2); }, 0, "",
         "kelvane: mod rejected invalid auto-skip-FMV value 2\n"},
        {"bezel empty", [] { return shell_set_bezel(""); }, 0, "", "kelvane: mod rejected empty bezel artwork path\n"},
        {"bezel null", [] { return shell_set_bezel(nullptr); }, 0, "",
         "kelvane: mod rejected empty bezel artwork path\n"},
        {"bezel", [] { return shell_set_bezel("art/frame.png"); }, 1,
         "kelvane: mod selected bezel artwork art/frame.png\n", ""},
        {"load accel 1025", [] { return shell_set_load_acceleration(1025, 6); }, 0, "",
         "kelvane: mod rejected load acceleration (multiplier 1025, release frames 6)\n"},
        {"load accel 8, 61", [] { return shell_set_load_acceleration(8, 61); }, 0, "",
         "kelvane: mod rejected load acceleration (multiplier 8, release frames 61)\n"},
        {"disc 0,0", [] { return shell_set_disc_speed(0, 0); }, 0, "",
         "kelvane: mod rejected disc speed (divisor 0, instant budget 0)\n"},
        {"disc 0,257", [] { return shell_set_disc_speed(0, 257); }, 0, "",
         "kelvane: mod rejected disc speed (divisor 0, instant budget 257)\n"},
        {"disc 1025,0", [] { return shell_set_disc_speed(1025, 0); }, 0, "",
         "kelvane: mod rejected disc speed (divisor 1025, instant budget 0)\n"},
        {"rumble port 2", [] { return shell_pad_rumble_pulse(2, 1, 255); }, 0, "", ""},
        {"shortcut 4", [] { return shell_enable_pad_shortcut(4); }, 0, "", ""},
    });
}

TEST_F(ShellService, RefusedSettersChangeNothing) {
    // Accepted values go in first, different from the defaults, so that a refused call which
    // stored or reset something would show below.
    ASSERT_EQ(shell_set_fixed_aspect(16, 9), 1);
    ASSERT_EQ(shell_set_disc_speed(0, 256), 1);
    ASSERT_EQ(shell_set_load_acceleration(8, 12), 1);
    testing::internal::CaptureStderr();
    // Each call has a value its setter refuses. The messages are captured only to keep them out of
    // the test log; their texts are checked in the table test.
    shell_set_fixed_aspect(5, 4);
    shell_set_disc_speed(0, 257);
    shell_set_load_acceleration(2000, 1);
    shell_set_native_vblank_rate(59);
    testing::internal::GetCapturedStderr();
    u32 num = 0, den = 0;
    shell_display_aspect(&num, &den, nullptr);
    EXPECT_EQ(num, 16u);
    EXPECT_EQ(den, 9u);
    s32 mult, release, divisor, budget;
    shell_mod_load_values(&mult, &release, &divisor, &budget);
    EXPECT_EQ(mult, 8);
    EXPECT_EQ(release, 12);
    EXPECT_EQ(divisor, 0);
    EXPECT_EQ(budget, 256);
    // No accepted rate was set in this test, so pacing must still be free: the refused 59 may not
    // switch it to fixed.
    EXPECT_FALSE(shell_pacing_values().fixed);

    ASSERT_EQ(shell_set_disc_speed(1024, 0), 1);
    // Null output pointers are allowed, so a caller can ask for only the values it wants.
    shell_mod_load_values(nullptr, nullptr, &divisor, &budget);
    EXPECT_EQ(divisor, 1024);
    EXPECT_EQ(budget, -1);  // the budget goes with a divisor of 0 only
}

// The period is 1000 / fps in milliseconds: 60 gives 16.6667 and 61 gives 16.3934. A rate of 0
// means uncapped, with a period of 0, yet it still counts as a fixed choice and turns vsync off.
TEST_F(ShellService, NativeVblankRateSetsThePeriodAndDropsVsyncAbove60) {
    const struct {
        u32 fps;
        double period_ms;
        s32 vsync;
        const char* line;
    } cases[] = {
        {60, 1000.0 / 60, 1, "kelvane: mod selected native guest VBlank pacing at 60 FPS (16.6667 ms/frame)\n"},
        {61, 1000.0 / 61, 0, "kelvane: mod selected native guest VBlank pacing at 61 FPS (16.3934 ms/frame)\n"},
        {0, 0.0, 0, "kelvane: mod selected uncapped native guest VBlank pacing\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        // Each rate starts from reset state, so the vsync value of one row cannot carry over into
        // the next.
        shell_service_reset();
        testing::internal::CaptureStdout();
        EXPECT_EQ(shell_set_native_vblank_rate(c.fps), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        const ShellPacingValues& p = shell_pacing_values();
        EXPECT_TRUE(p.fixed);
        EXPECT_DOUBLE_EQ(p.pacing_period_ms, c.period_ms);
        // The mod's rate sets the guest's period together with the pacing period; the two must
        // stay equal here.
        EXPECT_DOUBLE_EQ(p.guest_period_ms, c.period_ms);
        EXPECT_EQ(p.vsync, c.vsync);
    }
}

TEST_F(ShellService, ScanlinesKeepTheirStrengthWhenTheNewOneIsOutOfRange) {
    float strength = 0;
    shell_set_scanlines(1, 0.25f);
    // The switch and the strength are judged separately: 1.5 is out of range and leaves 0.25 in
    // place, while the 1 beside it still counts. Below, -0.1 is ignored in the same way but its 0
    // turns the scanlines off.
    shell_set_scanlines(1, 1.5f);
    EXPECT_EQ(shell_scanlines(&strength), 1);
    EXPECT_FLOAT_EQ(strength, 0.25f);
    shell_set_scanlines(0, -0.1f);
    EXPECT_EQ(shell_scanlines(&strength), 0);
    EXPECT_FLOAT_EQ(strength, 0.25f);
    // Takes 7 as a valid value, unlike shell_set_auto_fmv_skip, which refuses anything like 2.
    EXPECT_EQ(shell_set_smooth_60fps(7), 1);
}

TEST_F(ShellService, RumblePulseStoresTheClampedLevelAndTheRumbleFrame) {
    // The small motor is on or off, so 5 is stored as 1; the large one is a level up to 255, so
    // 300 is cut to 255.
    ASSERT_EQ(shell_pad_rumble_pulse(1, 5, 300), 1);
    const RumblePulse* pulse = shell_rumble_pulse(1);
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->small_on, 1);
    EXPECT_EQ(pulse->large, 255);
    EXPECT_TRUE(pulse->active);
    // Nothing advances the rumble counter between the pulse and this check, so the stored frame
    // must equal the current one.
    EXPECT_EQ(pulse->frame, frame_rumble_counter());
    // A pulse belongs to its port: the one on port 1 leaves port 0 inactive.
    EXPECT_FALSE(shell_rumble_pulse(0)->active);
}

// Type 3 prints two lines because it goes through both setters: the fixed one puts 16:9 in place,
// which the adaptive one then reports as its initial aspect. Types 1 and 4 end in the same 16:9.
TEST_F(ShellService, SplitViewAspectTypesReachTheAspectSetters) {
    const struct {
        int type;
        u32 num, den;
        bool adaptive;
        const char* line;
    } cases[] = {
        {1, 16, 9, false, "kelvane: mod selected fixed display aspect 16:9\n"},
        {2, 21, 9, false, "kelvane: mod selected fixed display aspect 21:9\n"},
        {3, 16, 9, true,
         "kelvane: mod selected fixed display aspect 16:9\nkelvane: mod selected adaptive display aspect (initial "
         "16:9, range 4:3 through 21:9)\n"},
        {4, 16, 9, false, "kelvane: mod selected fixed display aspect 16:9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        shell_service_reset();
        // The type is stored with netplay first; netplay_split_view_aspect takes it from there and
        // is only told to apply it.
        netplay_set_split_view(NetplaySplitView{true, c.type});
        testing::internal::CaptureStdout();
        netplay_split_view_aspect(1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        u32 num = 0, den = 0;
        bool adaptive = false;
        shell_display_aspect(&num, &den, &adaptive);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(den, c.den);
        EXPECT_EQ(adaptive, c.adaptive);
    }
    // Undoes the aspect while the view is still configured, then clears the view, so later tests
    // do not start with type 4.
    netplay_split_view_aspect(0);
    netplay_set_split_view(NetplaySplitView{false, 0});
}

TEST_F(ShellService, DisplayGeometryHoldsFourThirdsUntilTheGameIsEntered) {
    shell_set_display_options(16, 9, 0, false, 1.5, false);
    // The entry address is known but not yet reached, and this is the state in which the boot hold
    // applies.
    game_entry_set_pc(0x80010000);
    shell_update_display_geometry();
    EXPECT_TRUE(shell_boot_hold());
    EXPECT_EQ(gpu_ws_mode(), 0);
    s32 mode = 0;
    shell_display_geometry(&mode, nullptr, nullptr);
    EXPECT_EQ(mode, -1);  // nothing chosen while the hold stands
    // The field-of-view scale is handed on during the hold too: 1000:1500.
    EXPECT_EQ(gte_effective_h(300), 200u);

    game_entry_set_reached(true);
    shell_clear_boot_hold();
    // Marks the geometry as stale before the update, so that it is chosen again now that the entry
    // is reached and the hold is gone.
    shell_invalidate_display_geometry();
    shell_update_display_geometry();
    s32 num = 0, den = 0;
    shell_display_geometry(&mode, &num, &den);
    EXPECT_EQ(mode, 1);  // wider than 4:3 without native presentation: projection
    EXPECT_EQ(num, 16);
    EXPECT_EQ(den, 9);
    EXPECT_EQ(gpu_ws_mode(), 1);

    // Takes effect without another shell_update_display_geometry call: the mode read next has
    // already gone from 1 to 2. The aspect setter below works the same way and brings it to 0.
    shell_set_native_wide(true);
    shell_display_geometry(&mode, nullptr, nullptr);
    EXPECT_EQ(mode, 2);
    testing::internal::CaptureStdout();
    ASSERT_EQ(shell_set_display_aspect(4, 3, false), 1);
    testing::internal::GetCapturedStdout();
    shell_display_geometry(&mode, &num, &den);
    // At 4:3 there is nothing to widen, so the mode is 0 even with native wide still on.
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(num, 4);

    // This setter only stores the options, so the update after it is needed before the scale of
    // 1.0 reaches the GTE and 300 comes back unchanged.
    shell_set_display_options(16, 9, 0, false, 1.0, false);
    shell_update_display_geometry();
    EXPECT_EQ(gte_effective_h(300), 300u);
    // Leaves native wide off and the GPU at 4:3, so the wide picture does not carry over into
    // later tests.
    shell_set_native_wide(false);
    gpu_ws_set_display_aspect(4, 3, 0, 0, 0);
}

TEST_F(ShellService, PresentShotIsTakenOnceAndRefusedHeadless) {
    char path[16] = {};
    EXPECT_EQ(shell_take_present_shot(path, sizeof path), 0);
    EXPECT_EQ(shell_request_present_shot(""), 0);
    EXPECT_EQ(shell_request_present_shot(nullptr), 0);
    ASSERT_EQ(shell_request_present_shot("first.png"), 1);
    ASSERT_EQ(shell_request_present_shot("/tmp/a-long-shot-name.png"), 1);  // replaces the first
    // A call with no room or no buffer returns 0 and must not use up the request; the proper call
    // after these two still gets it.
    EXPECT_EQ(shell_take_present_shot(path, 0), 0);
    EXPECT_EQ(shell_take_present_shot(nullptr, 16), 0);
    EXPECT_EQ(shell_take_present_shot(path, sizeof path), 1);
    // 16 bytes hold 15 characters of the path and the terminator. The request counts as taken
    // although its path was cut, as the next call shows.
    EXPECT_STREQ(path, "/tmp/a-long-sho");  // cut to the caller's buffer
    EXPECT_EQ(shell_take_present_shot(path, sizeof path), 0);

    // The sequence number is compared with a value read just before, since it need not start at 0.
    // It tells a waiting caller that a shot has finished, and shell_present_shot_ok whether it
    // worked.
    const s32 seq = shell_present_shot_seq();
    shell_present_shot_done(true);
    EXPECT_EQ(shell_present_shot_seq(), seq + 1);
    EXPECT_EQ(shell_present_shot_ok(), 1);
    shell_present_shot_done(false);
    EXPECT_EQ(shell_present_shot_ok(), 0);

    // Set directly on the global; TearDown clears it, so later tests may request shots again.
    shell_headless = true;
    EXPECT_EQ(shell_request_present_shot("shot.png"), 0);
}

TEST_F(ShellService, SaveStateNoticesShowTheirTexts) {
    // Static because the observer is a lambda without captures. It keeps its contents if the test
    // is repeated in one process, hence the clear.
    static std::vector<std::pair<std::string, u32>> shown;
    shown.clear();
    osd_set_toast_observer([](const char* text, u32 ms) { shown.emplace_back(text, ms); });
    // Slots are numbered from 0 in the calls and from 1 in the texts, so slot 9 reads "slot 10".
    // The first argument chooses load over save, the last success over failure.
    shell_savestate_result_notice(false, 0, true);
    shell_savestate_result_notice(true, 2, true);
    shell_savestate_result_notice(false, 9, false);
    shell_savestate_result_notice(true, 11, false);
    // The refusal's text is shown as given, and its duration of 3 seconds reaches the toast as
    // 3000 ms.
    shell_savestate_refusal_notice(1, 3, "Save states are off for this title");
    // Removed before the comparison, so toasts of later tests are no longer added to the list.
    osd_set_toast_observer(nullptr);
    const std::vector<std::pair<std::string, u32>> expected = {{"Saved slot 1", 2000},
                                                               {"Loaded slot 3", 2000},
                                                               {"Save failed slot 10", 2000},
                                                               {"Load failed slot 12", 2000},
                                                               {"Save states are off for this title", 3000}};
    EXPECT_EQ(shown, expected);
}

TEST_F(ShellService, AStateLoadStopsTransformInterpolation) {
    GteInterpSession* session = gte_interp_create(16);
    ASSERT_NE(session, nullptr);
    gte_interp_begin_record(session);
    // Makes sure that recording put its hook into the GTE; without this the null check after the
    // load would pass for nothing.
    ASSERT_EQ(gte_pre_command_hook(), gte_interp_rtp_hook);
    shell_after_state_load();
    EXPECT_EQ(gte_pre_command_hook(), nullptr) << "a recording from before the load must not go on";
    // The load only takes the hook away. The session still belongs to the test, which has to free
    // it.
    gte_interp_destroy(session);
}

TEST_F(ShellService, FrameCallbacksRunInRegistrationOrderAndNullIsIgnored) {
    static std::string calls;
    calls.clear();
    shell_register_frame_callback([] { calls += 'a'; });
    shell_register_frame_callback(nullptr);
    shell_register_frame_callback([] { calls += 'b'; });
    // Run twice to show that callbacks stay registered after a run: the result is "abab" and not
    // "ab".
    shell_run_frame_callbacks();
    shell_run_frame_callbacks();
    EXPECT_EQ(calls, "abab");
}

TEST_F(ShellService, LoadTransitionAccessorRefusesSequencesOutsideItsWindow) {
    // With no transition recorded the window is empty, so even sequence 0 lies outside it.
    EXPECT_EQ(shell_load_transition_count(), 0u);
    LoadTransitionRecord r{};
    EXPECT_EQ(shell_load_transition(0, &r), 0);
    EXPECT_EQ(shell_load_transition(0, nullptr), 0);
    char text[64];
    // The return value of 0 comes with a reason in the buffer, so the text can be shown as it is.
    // A null buffer of size 0 is accepted and only gives the 0.
    EXPECT_EQ(shell_debug_key_text(5, text, sizeof text), 0);
    EXPECT_STREQ(text, "unavailable (debug tools not built)");
    EXPECT_EQ(shell_debug_key_text(5, nullptr, 0), 0);
}

TEST_F(ShellService, PresentRingKeepsTheLast4096) {
    // Records of earlier tests may already be counted, so sequence numbers are worked out from
    // this base and not from 0.
    const u64 base = shell_present_ring_count();
    PresentRecord r{};
    // The bound is inclusive, so one record more than the ring holds is written, frames 0 to
    // PRESENT_RING, and exactly the record of frame 0 is pushed out.
    for (u32 i = 0; i <= PRESENT_RING; ++i) {
        r.frame = i;
        present_ring_append(r);
    }
    const u64 total = base + PRESENT_RING + 1;
    EXPECT_EQ(shell_present_ring_count(), total);
    PresentRecord out{};
    EXPECT_EQ(shell_present_ring_entry(total - PRESENT_RING - 1, &out), 0);  // overwritten
    // The oldest sequence still kept is total - PRESENT_RING, which equals base + 1 and so holds
    // frame 1.
    ASSERT_EQ(shell_present_ring_entry(total - PRESENT_RING, &out), 1);
    EXPECT_EQ(out.frame, 1u);
    ASSERT_EQ(shell_present_ring_entry(total - 1, &out), 1);
    EXPECT_EQ(out.frame, PRESENT_RING);
    EXPECT_EQ(shell_present_ring_entry(total, &out), 0);  // not written yet
}

TEST_F(ShellService, StackProfileListsTheNewest512SamplesOldestFirst) {
    // Frames are multiples of the stride of 128, so each call stores a sample. The sizes cycle
    // from 100 to 106, which gives the max_kb of 106 below.
    for (u32 i = 0; i < 1000; ++i) shell_stack_profile_sample(i * 128, 100 + i % 7);
    // 127999 is not a multiple of 128: it changes "now" but adds no sample, and its 64 does not
    // lower the maximum.
    shell_stack_profile_sample(127999, 64);  // a frame between strides: no sample
    std::vector<char> buffer(32768);
    const s32 n = shell_stack_profile_json(buffer.data(), static_cast<s32>(buffer.size()));
    const std::string text(buffer.data());
    EXPECT_EQ(n, static_cast<s32>(text.size()));
    // rfind with position 0 only tests the start of the text, so the header and the first sample
    // must stand exactly there.
    EXPECT_EQ(text.rfind("{\"now\":{\"f\":127999,\"kb\":64},\"max_kb\":106,\"stride\":128,\"count\":512,"
                         "\"samples\":[{\"f\":62464,\"kb\":",
                         0),
              0u)
        << text.substr(0, 200);  // 62464 = 488 x 128, the oldest of the newest 512
    const std::string last = "{\"f\":127872,\"kb\":105}]}";  // 999 x 128, 100 + 999 % 7
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    size_t samples = 0;
    // Stepping one past each hit keeps the search from finding the same one again.
    for (size_t at = 0; (at = text.find("{\"f\":", at)) != std::string::npos; ++at) ++samples;
    EXPECT_EQ(samples, 513u);  // "now" and 512 samples

    char small[100];
    // The header takes 77 characters, as in the full text above, and leaves 23 of the 100 bytes.
    // No sample is written then, but the closing brackets still are, so a short buffer yields
    // complete JSON.
    shell_stack_profile_json(small, sizeof small);
    EXPECT_EQ(std::string(small).find("{\"f\":62464"), std::string::npos);  // under 48 bytes left: cut
    EXPECT_EQ(std::string(small).substr(std::string(small).size() - 2), "]}");
}

// With dynamic resolution off, forcing a level is refused with -1 and applying one records no
// step, so the step count in the status text stays 0.
TEST_F(ShellService, DynamicResolutionGlueWhileItIsOff) {
    EXPECT_EQ(dynres_force_level(2), -1);
    dynres_apply_level(1);  // GL is off: no switch is made
    EXPECT_FALSE(dynres_last_step().stepped);
    EXPECT_EQ(dynres_last_step().steps, 0u);
    char json[2048];
    const s32 n = dynres_status_json(json, sizeof json);
    EXPECT_GT(n, 0);
    const std::string text(json);
    // The text starts with a key and no opening brace: it is a run of members and not a JSON
    // object by itself.
    EXPECT_EQ(text.rfind("\"enabled\":0,", 0), 0u) << text;
    EXPECT_NE(text.find("\"floor\":0,\"level\":0,"), std::string::npos) << text;  // 0 without GL
    EXPECT_NE(text.find("\"steps\":0,"), std::string::npos) << text;
    // Starts at -1, a value the call should not leave behind, so the zeros below prove that it
    // wrote its outputs.
    s32 dynamic = -1, level = -1, floor = -1, ceiling = -1;
    shell_render_thread_info(&dynamic, &level, &floor, &ceiling);
    EXPECT_EQ(dynamic, 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(floor, 0);
}

}  // namespace
}  // namespace shell_service_test

// Presentation pacing and refresh on the scripted window layer: the match of
// the guest's rate against the panel's, the swap interval and cadence lines
// that follow, the initial window size, the fullscreen switch with a
// requested refresh, and the 60 FPS smoothing of the CPU picture.
#include "shell/frame/pacing.h"

#include "core/clock/clock.h"
#include "platform/host_window_double.h"
#include "shell/host/host_state.h"
#include "shell/present/present_window.h"
#include "shell/shell_service.h"
#include "tests/shell/scoped_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pacing_test {
namespace {

// Scripts a display and a window, feeds the pacing code a guest period and checks the period, swap
// interval and printed lines that come out. open_window() sets the panel's rate, match() sets the
// guest period and vsync mode and forces a comparison, and cadence() then reports the outcome, so
// they have to run in that order. Pacing values, host state and the smoothing switch outlive a
// test, which is why the fixture resets them before and after it. Tests that loop over rows with a
// window call TearDown() and SetUp() themselves to start each row afresh.
constexpr double kNtscMs = 1000.0 / 59.94;

HostDisplayMode mode(int w, int h, float hz) { return HostDisplayMode{0, HOST_PIXELFORMAT_ARGB8888, w, h, 1.0f, hz}; }

class Pacing : public ::testing::Test {
protected:
    void SetUp() override {
        // A refresh rate set in the environment takes the place of the scripted panel's, so one
        // left by the caller or by an earlier row would change the results.
        for (const char* name : {"PSX_HOST_REFRESH_HZ", "PSX_HOST_REFRESH_MAX_HZ", "PS1_BRASKEL_REFRESH_HZ"})
            env_.unset(name);
        shell_host_reset_for_tests();
        pacing_reset_for_tests();
        present_reset_window_state();
        shell_set_smooth_60fps(0);
    }
    void TearDown() override {
        // The window is destroyed while shell_host() still holds its pointer; the host state is
        // reset after that.
        if (shell_host().window) host_destroy_window(shell_host().window);
        shell_host_reset_for_tests();
        pacing_reset_for_tests();
        present_reset_window_state();
        shell_set_smooth_60fps(0);
        // SetUp() does not touch the clock's video standard, so a test that switched to PAL is
        // undone here.
        clock_set_video_standard(0);
    }
    // A window on a display whose current mode runs at `hz` (0: unknown).
    void open_window(float hz) {
        HostWindowDoubleDisplay& d = windows_->displays[0];
        d.current = d.desktop = mode(1920, 1080, hz);
        // The desktop mode is the single fullscreen mode to begin with; a test that needs other
        // rates adds them after this call.
        d.fullscreen_modes = {d.current};
        ASSERT_TRUE(host_video_init());
        shell_host().window = host_create_window("t", 640, 480, HOST_WINDOW_RESIZABLE);
        host_delay(5);  // the refresh check's clock never starts at 0
    }
    // A forced refresh check at the guest period `period_ms`; its output.
    std::string match(double period_ms, int vsync = 1) {
        // Both periods start at the guest's value, so a paced period that differs afterwards was
        // set by the match.
        shell_pacing_values().guest_period_ms = shell_pacing_values().pacing_period_ms = period_ms;
        shell_pacing_values().vsync = vsync;
        testing::internal::CaptureStdout();
        pacing_match_host_refresh(true, true);
        return testing::internal::GetCapturedStdout();
    }
    std::string cadence() {
        testing::internal::CaptureStdout();
        present_set_cadence();
        return testing::internal::GetCapturedStdout();
    }

    ScopedEnv env_;
    HostWindowDoubleScope windows_;
};

TEST_F(Pacing, GuestRateMatchesPanelsWithinTwoPercent) {
    struct Case {
        const char* name;
        double period_ms;
        float panel_hz;
        const char* host_env;  // PSX_HOST_REFRESH_HZ, null: unset
        // 59.94f is a float slightly below 59.94, so its period is about 0.0000004 ms longer than
        // kNtscMs. With a tolerance of 1e-9 the first row can tell pacing to the panel from merely
        // keeping the guest's rate.
        double paced_ms;
        // 1 where the rates agree, as 60 Hz against 59.94 (0.1 percent apart); 0 where they do
        // not, as 75 against 59.94 (25 percent) or 60 against 50 (20 percent).
        int interval;
        const char* line;
    } cases[] = {
        {"NtscOn5994", kNtscMs, 59.94f, nullptr, 1000.0 / 59.94f, 1,
         "kelvane: sync-to-host-refresh: pacing to 59.9 Hz panel (16.6834 ms/frame)\n"},
        {"NtscOn60", kNtscMs, 60.0f, nullptr, 1000.0 / 60.0, 1,
         "kelvane: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n"},
        {"NtscOn75", kNtscMs, 75.0f, nullptr, kNtscMs, 0,
         "kelvane: host panel 75.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n"},
        {"PalOn50", 20.0, 50.0f, nullptr, 20.0, 1,
         "kelvane: sync-to-host-refresh: pacing to 50.0 Hz panel (20.0000 ms/frame)\n"},
        {"PalOn60", 20.0, 60.0f, nullptr, 20.0, 0,
         "kelvane: host panel 60.0 Hz does not match guest cadence; keeping 50.00 Hz pacing\n"},
        {"Forced144Ntsc", kNtscMs, 60.0f, "144", kNtscMs, 0,
         "kelvane: host panel 144.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n"},
        {"Forced144Pal", 20.0, 50.0f, "144", 20.0, 0,
         "kelvane: host panel 144.0 Hz does not match guest cadence; keeping 50.00 Hz pacing\n"},
        {"Unknown", kNtscMs, 0.0f, nullptr, kNtscMs, 0, "kelvane: host refresh unknown; keeping 59.94 Hz pacing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // env_ lives through the whole table: without the unset in SetUp() the last row would
        // still see the forced 144 Hz and not an unknown refresh. On the first row no window is
        // open yet, which the null check in TearDown() allows for.
        TearDown();
        SetUp();
        if (c.host_env) env_.set("PSX_HOST_REFRESH_HZ", std::string(c.host_env));
        open_window(c.panel_hz);
        EXPECT_EQ(match(c.period_ms), c.line);
        EXPECT_NEAR(pacing_period_ms(), c.paced_ms, 1e-9);
        EXPECT_EQ(present_vsync_interval(), c.interval);
        // Pacing stays on in the mismatched rows too, at the guest's own period; a swap interval
        // of 0 does not mean uncapped.
        EXPECT_TRUE(pacing_enabled());
    }
    // 144 Hz with vsync mode 1: the wall-clock pacer at the guest's rate.
    TearDown();
    SetUp();
    env_.set("PSX_HOST_REFRESH_HZ", std::string("144"));
    open_window(60.0f);
    match(kNtscMs, 1);
    EXPECT_EQ(cadence(), "kelvane: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 144 "
                         "Hz panel\n");
}

TEST_F(Pacing, CadenceLines) {
    struct Case {
        const char* name;
        float panel_hz;
        int vsync;
        bool uncapped;
        const char* line;
    } cases[] = {
        {"DriverVsync", 60.0f, 1, false,
         "kelvane: present cadence: driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)\n"},
        {"Uncapped", 60.0f, 1, true, "kelvane: present cadence: uncapped (no pacer, no vsync)\n"},
        {"VsyncOff", 60.0f, 0, false, "kelvane: present cadence: wall-clock pacer (16.6667 ms/frame)\n"},
        {"PanelMismatch", 144.0f, 1, false,
         "kelvane: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 144 Hz panel\n"},
        {"RefreshUnknown", 0.0f, 1, false,
         "kelvane: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off (host refresh unknown)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        open_window(c.panel_hz);
        // The panel decides the period even with vsync off: the 60 Hz rows are paced at 16.6667
        // ms, the 144 Hz and unknown ones at the guest's 16.6834 ms.
        match(kNtscMs, c.vsync);
        // This has to follow match(), which writes the period. Zero means no pacer, and the line
        // then reports no vsync either, although the panel matches.
        if (c.uncapped) shell_pacing_values().pacing_period_ms = 0;
        EXPECT_EQ(cadence(), c.line);
    }
}

TEST_F(Pacing, VsyncMatchesGuestOnlyNearItsRateAndNeverInVariableMode) {
    struct Case {
        float panel_hz;
        int vsync;
        // On the same 60 Hz panel, modes 1 and 3 count as matching and modes 0 and 2 do not, so
        // the answer depends on the mode as well as the rate.
        bool matches;
    } cases[] = {{60.0f, 1, true}, {144.0f, 1, false}, {60.0f, 2, false}, {60.0f, 0, false}, {60.0f, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.panel_hz << " Hz, vsync " << c.vsync);
        TearDown();
        SetUp();
        open_window(c.panel_hz);
        match(kNtscMs, c.vsync);
        EXPECT_EQ(present_vsync_matches_guest(), c.matches);
    }
    // Slow presents turn it off for good.
    present_disable_vsync();
    // The last row left a matching state (60 Hz, mode 3), so the false here comes from the
    // disabling alone.
    EXPECT_FALSE(present_vsync_matches_guest());
    EXPECT_EQ(present_vsync_interval(), 0);
}

TEST_F(Pacing, VideoStandardChangeRepacesAndRematches) {
    open_window(50.0f);
    match(kNtscMs);
    // Moves the clock past the one-second limit on refresh checks, so that limit cannot hold back
    // the second line expected below.
    host_delay(1000);
    testing::internal::CaptureStdout();
    clock_set_video_standard(1);
    // Takes no argument: the new standard comes from the clock, which must be switched first. PAL
    // gives 1000 / 50 = 20 ms, which now fits the 50 Hz panel that did not fit 59.94 Hz.
    pacing_set_video_standard();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "kelvane: guest video standard PAL: pacing 50.00 Hz\n"
                   "kelvane: sync-to-host-refresh: pacing to 50.0 Hz panel (20.0000 ms/frame)\n");
    EXPECT_DOUBLE_EQ(shell_pacing_values().guest_period_ms, 20.0);
    // A mod's fixed rate keeps the periods through later changes.
    shell_pacing_values().fixed = true;
    clock_set_video_standard(0);
    pacing_set_video_standard();
    // Without the fixed flag the return to NTSC would have moved this to about 16.68 ms.
    EXPECT_DOUBLE_EQ(shell_pacing_values().guest_period_ms, 20.0);
}

TEST_F(Pacing, RefreshIsReadAtMostOncePerSecond) {
    open_window(60.0f);
    match(kNtscMs);
    // The panel changes behind the pacing code's back, so the new rate can become known only
    // through another read of the display.
    windows_->displays[0].current = mode(1920, 1080, 75.0f);
    testing::internal::CaptureStdout();
    pacing_match_host_refresh(false, false);  // within the second: not re-read
    EXPECT_DOUBLE_EQ(pacing_host_refresh_hz(), 60.0);
    host_delay(1000);
    pacing_match_host_refresh(false, false);
    // The capture spans both calls, so this single line also proves that the call within the
    // second printed nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvane: host panel 75.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n");
    EXPECT_DOUBLE_EQ(pacing_host_refresh_hz(), 75.0);
}

TEST_F(Pacing, WindowSizeFollowsTheUsableArea) {
    struct Case {
        const char* name;
        // Rows without a request get two thirds of the usable height: 1080 gives 720 lines and 720
        // * 4 / 3 = 960 columns, or 1280 at 16:9. A request of 700 gives 700 * 3 / 4 = 525 lines,
        // while 300 is raised to 640x480. A request of 2000 on 600 usable lines is cut to 600 high
        // and 600 * 4 / 3 = 800 wide.
        HostRect usable;
        int requested, aspect_w, aspect_h;
        int w, h;
    } cases[] = {
        {"1080Lines", {0, 0, 1920, 1080}, 0, 4, 3, 960, 720},
        {"720Lines", {0, 0, 1280, 720}, 0, 4, 3, 640, 480},
        {"Requested", {0, 0, 1920, 1080}, 700, 4, 3, 700, 525},
        {"RequestedSmall", {0, 0, 1920, 1080}, 300, 4, 3, 640, 480},
        {"Wide1080", {0, 0, 1920, 1080}, 0, 16, 9, 1280, 720},
        {"ClampedToHeight", {0, 0, 1920, 600}, 2000, 4, 3, 800, 600},
        {"NoUsableHeight", {0, 0, 1920, 0}, 0, 4, 3, 640, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windows_->displays[0].usable_bounds = c.usable;
        // The width goes in as the request, with 0 for none, and comes back as the result.
        int w = c.requested, h = 0;
        shell_window_size(&w, &h, c.aspect_w, c.aspect_h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
    // With no display to ask, the size falls back to 640x480, the same as for a usable height of
    // 0.
    windows_->displays.clear();
    int w = 0, h = 0;
    shell_window_size(&w, &h, 4, 3);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
}

TEST_F(Pacing, FullscreenModesSwitchAndComeBack) {
    open_window(60.0f);
    HostWindow* window = shell_host().window;
    // A reference to the double's own record, so the checks after each switch see the window's
    // present state. It must not be used once the window is destroyed.
    HostWindowDoubleWindow& w = *host_window_double_window(window);
    host_set_window_position(window, 100, 50);

    // An unknown mode number and a null window are refused with -1, whereas asking for the mode
    // already in use succeeds with 0.
    EXPECT_EQ(present_select_fullscreen_mode(window, 3), -1);
    EXPECT_EQ(present_select_fullscreen_mode(nullptr, 1), -1);
    EXPECT_EQ(present_select_fullscreen_mode(window, 0), 0);  // already windowed

    ASSERT_EQ(present_select_fullscreen_mode(window, 1), 0);
    EXPECT_TRUE(w.flags & HOST_WINDOW_BORDERLESS);
    EXPECT_FALSE(w.flags & HOST_WINDOW_RESIZABLE);
    EXPECT_EQ(w.w, 1920);
    EXPECT_EQ(w.h, 1080);
    EXPECT_FALSE(windows_->cursor_shown);

    // Goes from borderless straight to exclusive fullscreen, without a windowed step between. The
    // geometry to come back to must therefore still be the one from before the first switch, not
    // the 1920x1080 of the borderless window.
    ASSERT_EQ(present_select_fullscreen_mode(window, 2), 0);
    EXPECT_TRUE(w.flags & HOST_WINDOW_FULLSCREEN);
    ASSERT_TRUE(w.fullscreen_mode.has_value());
    EXPECT_EQ(w.fullscreen_mode->w, 1920);
    EXPECT_EQ(present_fullscreen_mode(), 2);

    ASSERT_EQ(present_select_fullscreen_mode(window, 0), 0);
    EXPECT_FALSE(w.flags & (HOST_WINDOW_FULLSCREEN | HOST_WINDOW_BORDERLESS));
    EXPECT_TRUE(w.flags & HOST_WINDOW_RESIZABLE);
    EXPECT_EQ(w.w, 640);
    EXPECT_EQ(w.h, 480);
    EXPECT_EQ(w.x, 100);
    EXPECT_FALSE(w.fullscreen_mode.has_value());
    EXPECT_TRUE(windows_->cursor_shown);
}

TEST_F(Pacing, RequestedRefreshForExclusiveFullscreen) {
    struct Case {
        const char* name;
        std::vector<float> modes;
        const char* requested;
        // A request need not be met exactly: "120" takes the 119.88 Hz mode, 0.12 Hz away. With 60
        // Hz alone on offer, "100" has nothing near it and the desktop rate is kept.
        float chosen_hz;
        const char* line;
    } cases[] = {
        {"Accepted", {60.0f, 119.88f}, "120", 119.88f, "Tollhaven: requested refresh 120 Hz accepted at 1920x1080\n"},
        {"Unsupported", {60.0f}, "100", 60.0f,
         "Tollhaven: refresh 100 Hz unsupported at 1920x1080; using desktop 60.00 Hz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        open_window(60.0f);
        // open_window() has already listed the 60 Hz mode, so only the other rates are added.
        for (float hz : c.modes)
            if (hz != 60.0f) windows_->displays[0].fullscreen_modes.push_back(mode(1920, 1080, hz));
        // Set after SetUp(), which unsets this variable, and before the switch that reads it.
        env_.set("PS1_BRASKEL_REFRESH_HZ", std::string(c.requested));
        testing::internal::CaptureStdout();
        EXPECT_EQ(present_select_fullscreen_mode(shell_host().window, 2), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        const HostWindowDoubleWindow& w = *host_window_double_window(shell_host().window);
        ASSERT_TRUE(w.fullscreen_mode.has_value());
        EXPECT_FLOAT_EQ(w.fullscreen_mode->refresh_rate, c.chosen_hz);
    }
}

// 60 FPS smoothing over 64 x 64 pictures of one colour each.
class Smoothing : public Pacing {
protected:
    std::vector<u32> picture(u32 argb) { return std::vector<u32>(64 * 64, argb); }
    // Passes one picture through the smoothing, which works in place, and returns its colour. The
    // buffer is gone on return, so calls are linked only by the history the pacing code keeps; the
    // order of calls in a test is therefore part of its input.
    u32 smooth(u32 argb) {
        std::vector<u32> p = picture(argb);
        pacing_smooth_60fps(p.data(), 64, 64, true);
        for (u32 v : p)
            if (v != p[0]) ADD_FAILURE() << "picture not uniform";
        return p[0];
    }
};

TEST_F(Smoothing, BlendsOnlyTheFirstNewPictureAfterADuplicate) {
    shell_set_smooth_60fps(1);
    // A new picture every frame: untouched.
    EXPECT_EQ(smooth(0xFF102030), 0xFF102030u);
    EXPECT_EQ(smooth(0xFF203040), 0xFF203040u);
    EXPECT_EQ(smooth(0xFF304050), 0xFF304050u);
    // Shown twice, then a new one: the average of the two.
    EXPECT_EQ(smooth(0xFF304050), 0xFF304050u);
    testing::internal::CaptureStdout();
    // Per channel (0x30 + 0x50) / 2 = 0x40, (0x40 + 0x60) / 2 = 0x50 and (0x50 + 0x70) / 2 = 0x60.
    // The message comes with this first blend and not with the switch, which was set before the
    // capture began.
    EXPECT_EQ(smooth(0xFF506070), 0xFF405060u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvane: 60 FPS smoothing active (guest timing preserved)\n");
    // The next new picture (no duplicate before it) is untouched again.
    EXPECT_EQ(smooth(0xFF607080), 0xFF607080u);
    // A scene cut after a duplicate (every sample differs by more than 320
    // and on average by more than 360): not blended.
    EXPECT_EQ(smooth(0xFF607080), 0xFF607080u);
    // The channels differ by 159, 143 and 127, together 429, which is above both limits. The
    // blended step earlier differed by 3 * 32 = 96.
    EXPECT_EQ(smooth(0xFFFFFFFF), 0xFFFFFFFFu);
    // Switched off: nothing is touched and the history is dropped.
    shell_set_smooth_60fps(0);
    EXPECT_EQ(smooth(0xFF000000), 0xFF000000u);
}

}  // namespace
}  // namespace pacing_test

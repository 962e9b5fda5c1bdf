// The windowed host bring-up on the scripted window and input layers (audio
// on SDL's dummy driver): the window's title and size, the software
// presentation after the OpenGL request falls back, the probe line and the
// audio device with tap 2 at its rate.
#include "shell/host/host_bringup.h"

#include "config/game_config.h"
#include "gl/gl_renderer.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "media/audio_output.h"
#include "media/audio_taps.h"
#include "platform/host_input_double.h"
#include "platform/host_window_double.h"
#include "shell/launcher/cli_flags.h"
#include "shell/launcher/port_settings.h"
#include "shell/menus/menus.h"
#include "shell/host/host_state.h"
#include "shell/host/renderer_choice.h"
#include "shell/present/present.h"
#include "shell/startup/resolution.h"
#include "shell/startup/shutdown.h"
#include "shell/startup/startup_config.h"
#include "tests/shell/scoped_env.h"
#include "tests/shell/app_folder.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_pgxp.h"
#include "input/gamepad_slots.h"
#include "shell/shell_service.h"

#include <fstream>

#include <gtest/gtest.h>

#include <string>

namespace host_bringup_test {
namespace {

class HostBringUp : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("SDL_AUDIODRIVER", std::string("dummy"));
        env_.unset("PS1_BRASKEL_WINDOW_WIDTH");
        env_.unset("PS1_BRASKEL_WINDOW_HEIGHT");
        env_.unset("PS1_BRASKEL_HD_TEXTURE_ROOT");
        reset();
    }
    void TearDown() override {
        shell_teardown();
        reset();
        gl_renderer_shutdown();  // a failed GL start-up withdrew the backend table
        render_select_backend(RENDERER_SOFTWARE);
    }
    static void reset() {
        shell_resolution() = ShellResolution{};
        shell_host_reset_for_tests();
        shell_headless = shell_hidden_gl_context = shell_hidden_window = false;
        shell_screen_mode = 0;  // the video configuration copies the fullscreen mode there
        input_slots_reset();
    }
    // The OpenGL request, the video configuration and the bring-up; standard
    // output and standard error together.
    std::string bring_up(const GameConfig* game = nullptr, const char* window_title = nullptr, bool* ok = nullptr) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ShellRendererRequest request;
        request.renderer = RENDERER_OPENGL;
        shell_choose_renderer(request);
        shell_configure_video(config_, game, false);
        ShellBringUp b;
        b.config = &config_;
        b.game = game;
        b.window_title = window_title;
        const bool result = shell_host_bring_up(b);
        if (ok) *ok = result;
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
    const HostWindowDoubleWindow& window() { return *host_window_double_window(shell_host().window); }

    ScopedEnv env_;
    HostWindowDoubleScope windows_;
    HostInputDoubleScope input_;
    ShellStartupConfig config_;
};

// The double offers no GL entry point: the GL start-up fails and the front
// falls back to the software presentation with its line.
TEST_F(HostBringUp, OpenGlRequestEndsOnTheSoftwarePresentation) {
    bool ok = false;
    const std::string out = bring_up(nullptr, nullptr, &ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("kelvane: renderer backend requested: opengl\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kelvane: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to software\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("BRASKEL_DISPLAY renderer=0 requested_scale=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BRASKEL_RENDERER geometry=0 perspective=0 cpu_tracking=0 color=0 lod=0 aniso=1 hd_active=0 "
                       "replacements=0 dump=0 replacement_count=0\n"),
              std::string::npos)
        << out;
    const ShellHost& host = shell_host();
    EXPECT_FALSE(host.gl_initialised);
    EXPECT_TRUE(host.forced_cpu_present);
    EXPECT_EQ(render_backend_kind(), RENDERER_SOFTWARE);
    EXPECT_EQ(window().title, "Burrowjack 3 - Tempest");
    EXPECT_TRUE(window().flags & HOST_WINDOW_OPENGL) << "the window was made for the OpenGL request";
    EXPECT_TRUE(window().flags & HOST_WINDOW_RESIZABLE);
    const HostWindowDoubleRenderer* r = host_window_double_renderer(host.renderer2d);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->logical_w, 640);
    EXPECT_EQ(r->logical_h, 480);
    EXPECT_NE(host.texture, nullptr);
    EXPECT_EQ(host.texture_w, 640);
    EXPECT_EQ(host.texture_h, 576);
    EXPECT_EQ(host.present_buffer.size(), 640u * 576u);
    EXPECT_EQ(windows_->hints["SDL_RENDER_DRIVER"], "opengl");
    EXPECT_EQ(windows_->hints["SDL_JOYSTICK_HIDAPI"], "1");
    EXPECT_EQ(windows_->hints["SDL_JOYSTICK_RAWINPUT"], "0");
    // SDL's dummy driver grants what is asked: 44100 Hz here.
    EXPECT_NE(host.audio_device, 0u);
    EXPECT_NE(audio_output_resampler(), nullptr);
    EXPECT_EQ(audio_tap_rate(2), 44100u);
}

TEST_F(HostBringUp, WindowTitleAndSizeFollowTheirSources) {
    env_.set("SDL_AUDIODRIVER", std::string("unknown-driver"));  // no device: quicker, and not looked at here
    GameConfig game;
    game.runtime.has_window_title = true;
    game.runtime.window_title = "Kelvane Demo";
    bring_up(&game);
    EXPECT_EQ(window().title, "Kelvane Demo");
    shell_teardown();

    bring_up(&game, "From The Command Line");
    EXPECT_EQ(window().title, "From The Command Line");
    const int default_w = window().w, default_h = window().h;
    shell_teardown();

    // The double's display has a usable area of 1920 x 1040: a larger size is
    // shrunk to fit it with its proportions kept (7680 x 4320 by 1040 / 4320).
    struct Case {
        const char* width;
        const char* height;
        bool taken;
        int fitted_w = 0, fitted_h = 0;  // 0: as asked
    };
    const Case cases[] = {
        {"1280", "720", true},  {"640", "480", true},     {"7680", "4320", true, 1848, 1040}, {"600", "480", false},
        {"1280", nullptr, false}, {nullptr, "720", false}, {"7681", "720", false},          {"1280", "4321", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.width ? c.width : "-") + "x" + (c.height ? c.height : "-"));
        env_.set("PS1_BRASKEL_WINDOW_WIDTH", c.width ? std::optional<std::string>(c.width) : std::nullopt);
        env_.set("PS1_BRASKEL_WINDOW_HEIGHT", c.height ? std::optional<std::string>(c.height) : std::nullopt);
        bring_up();
        EXPECT_EQ(window().w, !c.taken ? default_w : c.fitted_w ? c.fitted_w : std::stoi(c.width));
        EXPECT_EQ(window().h, !c.taken ? default_h : c.fitted_h ? c.fitted_h : std::stoi(c.height));
        shell_teardown();
    }
}

// The values start-up handed on reach the windowed bring-up: the mapping
// file's deadzone gives way to player 1's, the probe line carries the
// rasterizer's colour, LOD and anisotropy, and a mod's bezel is reported
// (here without the OpenGL renderer to draw it).
TEST_F(HostBringUp, StartUpValuesReachTheProbeLineTheDeadzoneAndTheBezel) {
    env_.set("SDL_AUDIODRIVER", std::string("unknown-driver"));
    env_.set("PSX_TEXTURE_LOD", std::string("1"));
    env_.set("PSX_ANISO", std::string("8"));
    env_.set("PSX_PGXP_COLOR", std::string("1"));
    AppFolder app;
    app.enter("kelvane_bringup_values");
    std::ofstream(app.exe / "input.ini") << "[controller]\ndeadzone = 1000\n";
    config_.players[0].deadzone = 5000;
    shell_apply_controller_ports(config_, false);
    ASSERT_EQ(shell_set_bezel("bezel.png"), 1);

    const std::string out = bring_up();
    EXPECT_NE(out.find("BRASKEL_RENDERER geometry=0 perspective=0 cpu_tracking=0 color=1 lod=1 aniso=8 "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("kelvane: bezel artwork not loaded: the OpenGL renderer is not running\n"), std::string::npos)
        << out;
    EXPECT_EQ(input_global_deadzone(), 5000);

    shell_teardown();
    shell_service_reset();
    gl_options_reset();
    input_slots_reset();
    shell_exe_dir_set_for_tests({});
    app.leave();
}

// The "1440p 21:9" preset on a 1280 x 960 screen (usable 1280 x 930 below a
// panel): the window opens inside the usable area, 21:9 kept (1280 x
// 1440 * 1280 / 3440 = 535), and says so. Its first picture (the GPU's 4:3
// display) keeps the picture's aspect, borders beside it, where the start-up
// default alone would have stretched it across the window: 4:3 in 535 rows
// is 713 columns, the preset's 21:9 is 1248. A fill the player chose stays,
// and a window of the same size that fits is filled by default as before.
TEST_F(HostBringUp, AWindowLargerThanTheDisplayIsClampedAndKeepsThePicturesAspect) {
    const struct {
        const char* name;
        const char* width;
        const char* height;
        const char* aspect;  // PS1_BRASKEL_OUTPUT_ASPECT, null: unset
        const char* fill;    // PS1_BRASKEL_FILL_SCREEN before start-up, null: unset
        HostRect picture;
    } cases[] = {
        {"FourThreePillarboxed", "3440", "1440", nullptr, nullptr, {283, 0, 713, 535}},
        {"PresetAspectPillarboxed", "3440", "1440", "21:9", nullptr, {16, 0, 1248, 535}},
        {"ChosenFillFills", "3440", "1440", nullptr, "1", {0, 0, 1280, 535}},
        {"UnclampedFilledByDefault", "1280", "535", nullptr, nullptr, {0, 0, 1280, 535}},
    };
    env_.set("SDL_AUDIODRIVER", std::string("unknown-driver"));
    windows_->displays[0].bounds = HostRect{0, 0, 1280, 960};
    windows_->displays[0].usable_bounds = HostRect{0, 30, 1280, 930};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("PS1_BRASKEL_WINDOW_WIDTH", std::string(c.width));
        env_.set("PS1_BRASKEL_WINDOW_HEIGHT", std::string(c.height));
        env_.set("PS1_BRASKEL_OUTPUT_ASPECT", c.aspect ? std::optional<std::string>(c.aspect) : std::nullopt);
        env_.set("PS1_BRASKEL_FILL_SCREEN", c.fill ? std::optional<std::string>(c.fill) : std::nullopt);
        shell_port_settings_reset();
        shell_port_ini_to_env();  // start-up, with no port file
        const std::string out = bring_up();
        EXPECT_EQ(window().w, 1280);
        EXPECT_EQ(window().h, 535);
        const bool clamped = std::string(c.width) == "3440";
        EXPECT_EQ(out.find("kelvane: window 3440x1440 does not fit the display; opened at 1280x535\n") !=
                      std::string::npos,
                  clamped)
            << out;
        gpu_reset(1);
        gpu_write_gp1(0x03000000u);  // display on
        gpu_write_gp1(0x08000001u);  // 320 x 240 NTSC
        ASSERT_TRUE(present_frame());
        HostRect dst{};
        ASSERT_TRUE(present_last_rects(nullptr, &dst));
        EXPECT_EQ(dst.x, c.picture.x);
        EXPECT_EQ(dst.y, c.picture.y);
        EXPECT_EQ(dst.w, c.picture.w);
        EXPECT_EQ(dst.h, c.picture.h);
        shell_teardown();
        reset();
        present_reset_for_tests();
    }
    shell_port_settings_reset();
}

TEST_F(HostBringUp, HiddenWindowAndRefusedWindow) {
    env_.set("SDL_AUDIODRIVER", std::string("unknown-driver"));
    shell_hidden_window = true;
    config_.video.fullscreen = 2;
    bring_up();
    EXPECT_TRUE(window().flags & HOST_WINDOW_HIDDEN);
    EXPECT_EQ(shell_host().fullscreen, 0);
    shell_teardown();
    shell_hidden_window = false;

    windows_->renderer_fails = true;
    bool ok = true;
    const std::string out = bring_up(nullptr, nullptr, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("SDL_CreateRenderer failed: Couldn't find matching render driver\n"), std::string::npos) << out;
}

// Video that came up where nothing is shown (no display server answered)
// opens no window, unless the window was asked to be hidden.
TEST_F(HostBringUp, VideoWithoutADisplayOpensNoWindow) {
    windows_->video_without_display = true;
    bool ok = true;
    const std::string out = bring_up(nullptr, nullptr, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("kelvane: no display could be opened (no X11 or Wayland display answered); pass --headless "
                       "to run without a window\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(shell_host().window, nullptr);
    shell_teardown();
    reset();

    shell_hidden_window = true;
    bring_up(nullptr, nullptr, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(window().flags & HOST_WINDOW_HIDDEN);
}

}  // namespace
}  // namespace host_bringup_test

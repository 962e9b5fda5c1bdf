// The renderer choice and the video configuration: the backend actually
// selected with its line, the supersampling clamp, the switches' refusal
// lines and the internal-resolution, widescreen and screen-colour lines.
#include "shell/host/renderer_choice.h"

#include "config/game_config.h"
#include "gpu/renderer.h"
#include "shell/launcher/cli_flags.h"
#include "shell/host/host_state.h"
#include "shell/startup/resolution.h"
#include "shell/shell_service.h"
#include "shell/startup/startup_config.h"
#include "tests/shell/scoped_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace renderer_choice_test {
namespace {

// Checks what the renderer choice and the video configuration do with their input by reading the
// lines they print and the state they leave behind. Each case clears the shared shell state, sets
// its variables, flags or overrides, then goes through run(), which makes the choice, applies the
// configuration and hands back the captured output. The shell's resolution, host state and flags,
// the selected backend and the environment outlive a single run, so a case has to undo or replace
// what the one before it set.
class RendererChoice : public ::testing::Test {
protected:
    void SetUp() override {
        // Values from the caller's shell would change the printed lines, so every test starts with
        // these unset. This happens once per test; a loop that sets one of them has to clear or
        // replace it itself.
        for (const char* name : {"PSX_INTERNAL_RESOLUTION", "PSX_SUPERSAMPLE", "PSX_AA_MODE", "PSX_DYNRES",
                                 "PSX_DYNRES_MIN", "PSX_TEXTURE_FILTER", "PSX_GEOMETRY_CORRECTION",
                                 "PSX_PERSPECTIVE_TEXTURING", "PSX_PGXP_CPU_MODE", "PSX_PGXP_CULLING"})
            env_.unset(name);
        reset();
    }
    void TearDown() override {
        reset();
        // The backend selection is global too, and a test may end on OpenGL; later tests get
        // software back.
        render_select_backend(RENDERER_SOFTWARE);
    }
    // Static and free of environment changes, so tests also call it between cases. It clears
    // shell_headless, hence a case sets that flag after this call, and it leaves a mod's texture
    // filter to shell_service_reset().
    static void reset() {
        shell_resolution() = ShellResolution{};
        shell_host_reset_for_tests();
        shell_headless = shell_hidden_gl_context = shell_hidden_window = false;
    }
    // The choice and the configuration; their standard output.
    std::string run(int renderer, const ShellStartupConfig& config, const GameConfig* game = nullptr) {
        // Only one capture of standard output can be open at a time, so nothing between here and
        // the return may leave early. The check below is an EXPECT because ASSERT needs a function
        // returning void.
        testing::internal::CaptureStdout();
        ShellRendererRequest request;
        request.renderer = renderer;
        EXPECT_TRUE(shell_choose_renderer(request));
        shell_configure_video(config, game, false);
        return testing::internal::GetCapturedStdout();
    }
    // The added newline pins the end of the line: "requested: software" does not match "requested:
    // software (headless)". The start is not pinned, so text before the match goes unnoticed.
    static bool has(const std::string& text, const std::string& line) {
        return text.find(line + "\n") != std::string::npos;
    }

    ScopedEnv env_;
};

TEST_F(RendererChoice, BackendLineNamesTheKindSelected) {
    struct Case {
        int renderer;
        bool headless;
        const char* line;
        int kind;
    };
    const Case cases[] = {
        {RENDERER_SOFTWARE, false, "kelvane: renderer backend requested: software", RENDERER_SOFTWARE},
        {RENDERER_SOFTWARE, true, "kelvane: renderer backend requested: software", RENDERER_SOFTWARE},
        {RENDERER_OPENGL, true, "kelvane: renderer backend requested: software (headless)", RENDERER_SOFTWARE},
        // A window takes the OpenGL backend; its start-up comes later.
        {RENDERER_OPENGL, false, "kelvane: renderer backend requested: opengl", RENDERER_OPENGL},
    };
    // The headless OpenGL request is the case where request and result differ: it must end on
    // software both in the host state and in the backend itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        reset();
        shell_headless = c.headless;
        const std::string out = run(c.renderer, ShellStartupConfig{});
        EXPECT_TRUE(has(out, c.line)) << out;
        EXPECT_EQ(shell_host().renderer, c.kind);
        EXPECT_EQ(render_backend_kind(), c.kind);
    }
    reset();
    const std::string vulkan = run(RENDERER_VULKAN, ShellStartupConfig{});
    EXPECT_TRUE(has(vulkan, "kelvane: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using "
                            "OpenGL instead."))
        << vulkan;
}

TEST_F(RendererChoice, SupersamplingIsClampedToTheRenderersMaximum) {
    struct Case {
        int renderer, supersampling, expected;
        const char* line;
    };
    // 5 on software is just past the limit, while 4 and 32 sit exactly on theirs and must pass
    // without a clamp line.
    const Case cases[] = {
        {RENDERER_OPENGL, 64, 32, "kelvane: supersampling 64x clamped to 32x (opengl maximum)"},
        {RENDERER_SOFTWARE, 64, 4, "kelvane: supersampling 64x clamped to 4x (software maximum)"},
        {RENDERER_SOFTWARE, 5, 4, "kelvane: supersampling 5x clamped to 4x (software maximum)"},
        {RENDERER_SOFTWARE, 4, 4, nullptr},
        {RENDERER_OPENGL, 32, 32, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.supersampling);
        reset();
        ShellStartupConfig config;
        config.video.supersampling = c.supersampling;
        const std::string out = run(c.renderer, config);
        EXPECT_EQ(shell_resolution().internal_scale, c.expected);
        if (c.line)
            EXPECT_TRUE(has(out, c.line)) << out;
        else
            EXPECT_EQ(out.find("clamped"), std::string::npos) << out;
        // The summary line carries the value after clamping: 64 asked of software prints 4x here.
        EXPECT_TRUE(has(out, "kelvane: supersampling " + std::to_string(c.expected) +
                                 "x (antialiasing on, texture filter nearest)"))
            << out;
    }
}

// The backend's texture filter: a mod's override when its plan set one, else
// the player's (PSX_TEXTURE_FILTER replacing the settings); a later
// activation's mod-owned step forgets the override and hands the player's.
TEST_F(RendererChoice, TextureFilterIsTheModsOverrideElseThePlayers) {
    struct Case {
        const char* name;
        s32 player;
        std::optional<std::string> variable;
        s32 mod;
        int expected;
    };
    // -1 stands for no override. The last case shows that 0 is a real one: player and variable
    // both say 1, yet the mod's 0 wins.
    const Case cases[] = {
        {"the player's", 1, {}, -1, 1},
        {"the variable replaces it", 1, "0", -1, 0},
        {"a mod's bilinear", 0, {}, 1, 1},
        {"a mod's nearest over the variable", 1, "1", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        shell_service_reset();
        // An empty optional unsets the variable, so the value of the previous case does not
        // linger.
        env_.set("PSX_TEXTURE_FILTER", c.variable);
        // Has to come before run(), whose configuration passes the resulting filter to the
        // backend.
        if (c.mod >= 0) shell_set_texture_filter(c.mod);
        ShellStartupConfig config;
        config.video.texture_filtering = c.player;
        run(RENDERER_SOFTWARE, config);
        EXPECT_EQ(backend_get_texture_filter(), c.expected);
        // The player's value comes from the config, not from the variable: in the second case the
        // backend goes from 0 to 1 here.
        shell_reset_mod_owned_state(&config);
        EXPECT_EQ(shell_texture_filter(), -1);
        EXPECT_EQ(backend_get_texture_filter(), c.player);
    }
    shell_service_reset();
}

TEST_F(RendererChoice, UnderstoodAndRefusedSwitches) {
    struct Case {
        const char* name;
        const char* value;
        const char* line;  // null: accepted silently
    };
    // A line is not always a refusal: 1.5 is accepted and reported. A plain number can still be
    // refused, as 1 is for the internal resolution.
    const Case cases[] = {
        {"PSX_INTERNAL_RESOLUTION", "huge",
         "kelvane: PSX_INTERNAL_RESOLUTION=huge not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or "
         "lines)"},
        {"PSX_INTERNAL_RESOLUTION", "1", "kelvane: PSX_INTERNAL_RESOLUTION=1 not understood (native, 720p, 1080p, "
                                         "1440p, 4k, 5k, 8k, display, or lines)"},
        {"PSX_SUPERSAMPLE", "4.5", "kelvane: PSX_SUPERSAMPLE=4.5 not understood (1.0..4.0)"},
        {"PSX_SUPERSAMPLE", "1.5", "kelvane: supersample 1.5x on the internal-resolution target"},
        {"PSX_AA_MODE", "smaa", "kelvane: PSX_AA_MODE=smaa not understood (off, fxaa, fxaa_hq)"},
        {"PSX_AA_MODE", "fxaa_hq", nullptr},
        {"PSX_DYNRES_MIN", "tiny",
         "kelvane: PSX_DYNRES_MIN=tiny not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or lines)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        reset();
        env_.set(c.name, std::string(c.value));
        const std::string out = run(RENDERER_SOFTWARE, ShellStartupConfig{});
        if (c.line)
            EXPECT_TRUE(has(out, c.line)) << out;
        else
            EXPECT_EQ(out.find(c.name), std::string::npos) << out;
        env_.unset(c.name);
    }
    // Silence alone could also mean the value was ignored, so the stored mode is checked: fxaa_hq
    // is 2, counting from off as 0.
    reset();
    env_.set("PSX_AA_MODE", std::string("fxaa_hq"));
    run(RENDERER_SOFTWARE, ShellStartupConfig{});
    EXPECT_EQ(shell_host().post_aa, 2);
}

TEST_F(RendererChoice, InternalResolutionWidescreenAndScreenColourLines) {
    ShellStartupConfig config;
    // 1080 / 240 is 4.5; the 4x printed is also the most the software renderer takes.
    config.video.internal_resolution = 1080;
    std::string out = run(RENDERER_SOFTWARE, config);
    EXPECT_TRUE(has(out, "kelvane: internal resolution 1080p (reference 240 lines): 4x requested")) << out;

    reset();
    // Match display has no factor yet, since no window exists to measure.
    config.video.internal_resolution = -1;
    out = run(RENDERER_SOFTWARE, config);
    EXPECT_TRUE(has(out, "kelvane: internal resolution Match display (reference 240 lines): measured when the game "
                         "window opens"))
        << out;

    reset();
    config.video.internal_resolution = 0;
    // With the setting at 0 the 600 can only come from the variable; 600 / 240 is 2.5, requested
    // as 3x.
    env_.set("PSX_INTERNAL_RESOLUTION", std::string("600"));
    out = run(RENDERER_OPENGL, config);
    EXPECT_TRUE(has(out, "kelvane: internal resolution 600 lines (reference 240 lines): 3x requested")) << out;
    env_.unset("PSX_INTERNAL_RESOLUTION");

    reset();
    config.video.aspect_w = 16;
    config.video.aspect_h = 9;
    config.video.crt_filter = 2;
    GameConfig game;
    out = run(RENDERER_SOFTWARE, config, &game);
    EXPECT_TRUE(has(out, "kelvane: widescreen 16:9 (native-wide, present 1:1; engages at game entry)")) << out;
    EXPECT_TRUE(has(out, "kelvane: screen-colour model composite")) << out;
    EXPECT_TRUE(shell_host().widescreen);

    reset();
    // Without native-wide the line lists the squash path, and its last two parts come from the tag
    // function and the HUD flag set here.
    game.native_wide = false;
    game.hud_sprt_squash = true;
    game.sprite_tag_funcs = {0x80010000u};
    config.video.crt_filter = 0;
    out = run(RENDERER_SOFTWARE, config, &game);
    EXPECT_TRUE(has(out, "kelvane: widescreen 16:9 (GTE X-squash + stretched present + sprite tags + HUD squash; "
                         "engages at game entry)"))
        << out;
    EXPECT_EQ(out.find("screen-colour"), std::string::npos) << out;

    reset();
    // A fresh configuration, because config still holds 16:9.
    out = run(RENDERER_SOFTWARE, ShellStartupConfig{});
    EXPECT_EQ(out.find("widescreen"), std::string::npos) << "4:3 writes no widescreen line";
    EXPECT_TRUE(has(out, "BRASKEL_PRECISION geometry=0 perspective=0 cpu_tracking=0 culling=0")) << out;
}

}  // namespace
}  // namespace renderer_choice_test

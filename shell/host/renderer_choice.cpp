// The renderer choice and the video configuration (see renderer_choice.h).
#include "shell/host/renderer_choice.h"

#include "config/env_switch.h"
#include "config/game_config.h"
#include "core/pgxp/pgxp.h"
#include "gl/gl_frame.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_pgxp.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "mods/mod_presentation.h"
#include "shell/launcher/cli_flags.h"
#include "shell/host/host_state.h"
#include "shell/menus/menus.h"
#include "shell/launcher/port_settings.h"
#include "shell/present/present.h"
#include "shell/startup/resolution.h"
#include "shell/shell_service.h"
#include "shell/startup/startup_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Ceilings for the internal scale. shell_configure_video applies the first when the resolution's
// renderer_backend is OpenGL and the second for any other backend.
constexpr int kMaxScaleOpenGL = 32;
constexpr int kMaxScaleOther = 4;

// A kind that is neither OpenGL nor Vulkan is named "software", so the result is never null and
// can go straight into a log line.
const char* kind_name(int kind) {
    switch (kind) {
        case RENDERER_OPENGL: return "opengl";
        case RENDERER_VULKAN: return "vulkan";
        default: return "software";
    }
}

// An environment switch that is set and not empty.
const char* env_text(const char* name) {
    // An empty variable counts as unset here, so it neither replaces a setting nor triggers a "not
    // understood" line in the callers.
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// An on/off switch of the rasterizer options: on when non-empty and not
// beginning with '0'; nullopt when the variable is absent.
std::optional<bool> env_on_off(const char* name) {
    const std::optional<std::string> raw = env_raw(name);
    // Absent has to stay distinct from off: on nullopt the callers keep the merged value, while a
    // variable that is set but empty turns the option off.
    if (!raw) return std::nullopt;
    return env_rule_apply(EnvRule::OnUnlessEmptyOrLeadingZero, raw);
}

// Step 12: the GL rasterizer's options, each from its environment switch
// when set; the merge already handed the game description's values over.
void rasterizer_switches() {
    if (const auto on = env_on_off("PSX_PGXP_DEPTH")) set_pgxp_depth(*on ? 1 : 0);
    if (const auto on = env_on_off("PSX_PGXP_COLOR")) set_pgxp_color_perspective(*on ? 1 : 0);
    // The current value is handed over as the default, so the description's choice is what the
    // reader has to fall back on.
    if (env_present("PSX_PGXP_SEAM")) set_pgxp_seam(static_cast<int>(env_int("PSX_PGXP_SEAM", get_pgxp_seam())));
    // One call sets both values, so either variable triggers it and the other value comes from its
    // getter. With only PSX_ANISO set, the texture LOD is passed back as it already was.
    if (env_present("PSX_TEXTURE_LOD") || env_present("PSX_ANISO"))
        texture_lod(static_cast<int>(env_int("PSX_TEXTURE_LOD", get_texture_lod())),
                    static_cast<int>(env_int("PSX_ANISO", get_texture_aniso())));
    if (const auto on = env_on_off("PSX_ACCURATE_BLENDING")) accurate_blending(*on ? 1 : 0);
    if (env_present("PSX_PGXP_DEPTH_THRESHOLD"))
        set_pgxp_depth_threshold(
            static_cast<float>(env_double("PSX_PGXP_DEPTH_THRESHOLD", get_pgxp_depth_threshold())));
    if (const auto on = env_on_off("PSX_GL_TEXWIN_BATCH")) set_texture_window_batching(*on ? 1 : 0);
}

// Step 13: the frame-generation method, the game description's unless
// PSX_FRAME_GEN_METHOD names one.
int frame_generation_method_choice(const RuntimeConfig& r) {
    const char* v = env_text("PSX_FRAME_GEN_METHOD");
    if (!v) return r.frame_generation_method;
    // Both names are compared exactly, with case. Any other text is reported and the description's
    // method stays.
    if (!std::strcmp(v, "reprojection")) return 1;
    if (!std::strcmp(v, "redraw")) return 0;
    std::fprintf(stderr, "kelvane: PSX_FRAME_GEN_METHOD=%s ignored (redraw|reprojection)\n", v);
    return r.frame_generation_method;
}

// Step 14: scanlines and their strength, PSX_SCANLINES (on/off) and
// PSX_SCANLINE_STRENGTH (taken from 0 to 1) over the merged values.
void apply_scanlines(const ShellVideoValues& video) {
    bool on = video.scanlines != 0;
    float strength = video.scanline_strength;
    if (const auto env = env_on_off("PSX_SCANLINES")) on = *env;
    if (env_present("PSX_SCANLINE_STRENGTH")) {
        // The default of -1.0 lies outside the accepted range, so it can never become a strength.
        // A value such as 1.5 is dropped without a message and the merged strength stays, rather
        // than being clamped to 1.
        const double v = env_double("PSX_SCANLINE_STRENGTH", -1.0);
        if (v >= 0.0 && v <= 1.0) strength = static_cast<float>(v);
    }
    shell_set_scanlines(on ? 1 : 0, strength);
}

}  // namespace

// Copies the merged video values and the description's PGXP values into one input record and lets
// pgxp_configure fill the result. It changes nothing in ShellHost; the caller stores the decision
// there.
PgxpConfigResult shell_configure_precision(const ShellVideoValues& video, const RuntimeConfig* description,
                                           bool netplay) {
    // Stands in for a missing description, so the copies below need no null checks and read
    // value-initialised fields.
    const RuntimeConfig none{};
    const RuntimeConfig& r = description ? *description : none;
    PgxpConfigInput input{};
    input.geometry = video.geometry_correction;
    input.perspective = video.perspective_texturing;
    input.cpu = r.pgxp_cpu_mode;
    input.tolerance = static_cast<float>(r.pgxp_tolerance);
    input.fallback = r.pgxp_position_fallback;
    input.tolerance_present = r.has_pgxp_tolerance;
    input.fallback_present = r.has_pgxp_position_fallback;
    input.preserve = r.pgxp_preserve_projection;
    input.mod_only = r.pgxp_mod_only;
    input.netplay = netplay;
    PgxpConfigResult decided{};
    pgxp_configure(&decided, &input, nullptr);
    // Prints the decided values, not the requested ones, so the line can differ from the settings.
    std::printf("BRASKEL_PRECISION geometry=%d perspective=%d cpu_tracking=%d culling=%d\n",
                static_cast<int>(decided.geometry), static_cast<int>(decided.perspective),
                static_cast<int>(decided.cpu), static_cast<int>(decided.culling));
    // Pushes the probe line out at once, since stdout may be fully buffered when it goes to a pipe
    // or a file.
    std::fflush(stdout);
    return decided;
}

// Settles the renderer in a fixed order: the hidden context overrides the request, a refusing
// netplay profile stops the start-up, Vulkan becomes OpenGL, and only then is a backend selected.
// The refusal returns before the host record or the backend is touched. shell_configure_video
// relies on the flags and the renderer_backend left here, so this has to run first.
bool shell_choose_renderer(const ShellRendererRequest& request) {
    ShellHost& host = shell_host();
    int renderer = request.renderer;
    // The hidden context is an OpenGL one, so it wins over whatever renderer was configured.
    if (shell_hidden_gl_context) renderer = RENDERER_OPENGL;
    if (request.netplay && !request.profile_accepts) {
        std::fputs("kelvane: this title's netplay profile requires OpenGL retained textures; select the OpenGL "
                   "renderer\n",
                   stdout);
        return false;
    }
    if (renderer == RENDERER_VULKAN) {
        std::fputs("kelvane: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL "
                   "instead.\n",
                   stdout);
        renderer = RENDERER_OPENGL;
    }
    // Cleared on each successful path, so an offline choice after a netplay one does not keep the
    // netplay scale rules.
    host.netplay_dual_raster = host.netplay_sw_authority = host.netplay_presentation = false;
    // Records the renderer before a headless run falls back to software below. A headless run that
    // asked for OpenGL therefore still gets the OpenGL scale ceiling in shell_configure_video.
    shell_resolution().renderer_backend = renderer;

    if (!request.netplay) {
        // A headless run without the hidden context has no OpenGL context to draw with, so it
        // draws in software whatever was requested.
        const int kind = shell_headless && !shell_hidden_gl_context ? RENDERER_SOFTWARE : renderer;
        render_select_backend(kind);
        // Read back instead of copied from the request, so the record and the log line name the
        // kind the backend layer reports.
        host.renderer = render_backend_kind();
        const char* suffix = "";
        // The hidden context is tested first because --headless-opengl sets both flags; the other
        // order would label such a run "(headless)".
        if (shell_hidden_gl_context)
            suffix = " (hidden context)";
        else if (shell_headless && renderer != RENDERER_SOFTWARE)
            suffix = " (headless)";
        std::printf("kelvane: renderer backend requested: %s%s\n", kind_name(host.renderer), suffix);
        return true;
    }
    // Set for both netplay variants, while the dual-raster flag is added for OpenGL alone. Code
    // that tells the two apart must therefore test netplay_dual_raster first, as
    // shell_configure_video does.
    host.netplay_sw_authority = true;
    if (renderer == RENDERER_OPENGL) {
        host.netplay_dual_raster = true;
        host.forced_cpu_present = false;
        render_select_backend(RENDERER_OPENGL);
        host.renderer = render_backend_kind();
        std::fputs("kelvane: netplay \xE2\x80\x94 dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO "
                   "readback)\n",
                   stdout);
        std::fputs("kelvane: renderer backend requested: opengl (netplay dual-raster)\n", stdout);
    } else {
        if (renderer == RENDERER_VULKAN)
            std::fputs("kelvane: netplay \xE2\x80\x94 Vulkan present not yet CPU-auth; using software window (was "
                       "vulkan)\n",
                       stdout);
        render_select_backend(RENDERER_SOFTWARE);
        host.renderer = RENDERER_SOFTWARE;
        std::fputs("kelvane: renderer backend requested: software (netplay sim)\n", stdout);
    }
    return true;
}

// Works through the settings in an order that matters: the resolution inputs come first, then the
// scale derived from them, its clamp, the backend's scale, and last the texture filter, precise
// geometry and log lines. In most steps an environment variable goes over the merged setting, and
// text that is not understood is logged and leaves the value alone.
void shell_configure_video(const ShellStartupConfig& config, const GameConfig* game, bool netplay) {
    ShellHost& host = shell_host();
    ShellResolution& res = shell_resolution();
    const ShellVideoValues& video = config.video;

    // The port settings file goes over the merged value, and the result is forced into 0..2, so a
    // stored 5 becomes 2.
    host.fullscreen = std::clamp(kv_get_int(port_settings, "fullscreen", video.fullscreen), 0, 2);
    shell_screen_mode = host.fullscreen;
    gpu_power_on();
    // What the pacing and the presenter read from the merged settings.
    shell_pacing_values().vsync = video.vsync;
    shell_set_smooth_60fps(video.smooth_60fps ? 1 : 0);
    present_set_depth24_margin(game ? static_cast<int>(game->runtime.depth24_trailing_margin) : 8);

    res.configured_resolution = video.internal_resolution;
    if (game) res.reference_lines = static_cast<int>(game->runtime.resolution_reference_lines);
    // Raises a zero or negative setting to 1, so the scale never starts below native.
    res.internal_scale = std::max(1, video.supersampling);
    if (const char* v = env_text("PSX_INTERNAL_RESOLUTION")) {
        int lines = 0;
        if (shell_parse_resolution(v, &lines))
            res.resolution_override = lines;
        else
            std::printf("kelvane: PSX_INTERNAL_RESOLUTION=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, "
                        "8k, display, or lines)\n",
                        v);
    }
    if (const char* v = env_text("PSX_SUPERSAMPLE")) {
        // The factor is held in thousandths, so 1500 is logged as 1.5x and 1000 means no extra
        // supersampling. A result of zero or less marks text that could not be read.
        const int permille = shell_parse_supersample(v);
        if (permille > 0)
            res.supersample = permille;
        else
            std::printf("kelvane: PSX_SUPERSAMPLE=%s not understood (1.0..4.0)\n", v);
    }
    // The merged setting only says on or off, so it yields 0 or 1. The higher-quality mode 2 is
    // reached through PSX_AA_MODE alone.
    host.post_aa = video.antialiasing ? 1 : 0;
    if (const char* v = env_text("PSX_AA_MODE")) {
        if (!std::strcmp(v, "off"))
            host.post_aa = 0;
        else if (!std::strcmp(v, "fxaa"))
            host.post_aa = 1;
        else if (!std::strcmp(v, "fxaa_hq"))
            host.post_aa = 2;
        else
            std::printf("kelvane: PSX_AA_MODE=%s not understood (off, fxaa, fxaa_hq)\n", v);
    }
    if (res.supersample != 1000)
        std::printf("kelvane: supersample %.3gx on the internal-resolution target\n", res.supersample / 1000.0);
    // Has to come after the resolution, reference and supersample fields are set and before factor
    // is read from internal_scale. Without a host video subsystem there is no display to ask, so 0
    // lines are passed.
    shell_update_internal_scale(host.sdl_video ? shell_display_lines(nullptr) : 0);

    int factor = std::max(1, res.internal_scale);
    host.dynamic_resolution = video.dynamic_resolution;
    // Uses getenv directly, so a variable that is set but empty switches dynamic resolution off;
    // env_text would have ignored it.
    if (const char* v = std::getenv("PSX_DYNRES")) host.dynamic_resolution = *v && *v != '0';
    res.dynres_min_lines = video.dynamic_resolution_min;
    if (const char* v = env_text("PSX_DYNRES_MIN")) {
        int lines = 0;
        if (shell_parse_resolution(v, &lines))
            res.dynres_min_lines = lines;
        else
            std::printf("kelvane: PSX_DYNRES_MIN=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, "
                        "display, or lines)\n",
                        v);
    }
    const bool opengl = res.renderer_backend == RENDERER_OPENGL;
    const int maximum = opengl ? kMaxScaleOpenGL : kMaxScaleOther;
    // A factor of 40 is cut to 32 with OpenGL, and a factor of 8 is cut to 4 with software.
    if (factor > maximum) {
        std::printf("kelvane: supersampling %dx clamped to %dx (%s maximum)\n", factor, maximum,
                    opengl ? "opengl" : "software");
        factor = maximum;
    }
    // Written back so that other readers of the shared resolution record see the clamped factor
    // too.
    res.internal_scale = factor;

    // The order of the tests matters because both flags are set in dual-raster netplay. There the
    // OpenGL side takes the full factor; testing the authority flag first would hold it at 1.
    if (netplay && host.netplay_dual_raster) {
        backend_set_scale(factor);
        if (factor > 1) std::printf("kelvane: netplay GL present supersampling %dx (SW authority stays 1x)\n", factor);
    } else if (netplay && host.netplay_sw_authority) {
        // The simulation stays at 1x here, but internal_scale keeps the configured factor. With 4
        // configured, the backend gets 1 and the resolution record still says 4.
        backend_set_scale(1);
        if (factor > 1)
            std::printf("kelvane: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n", factor);
    } else {
        backend_set_scale(factor);
    }
    host.internal_scaling = !netplay || host.netplay_dual_raster;
    // Has to follow the backend_set_scale calls, since it records the scale the backend reports
    // rather than the one asked for.
    host.effective_scale = backend_get_scale();

    host.texture_filter = video.texture_filtering;
    // Text that is not a number reads as 0, which is nearest filtering.
    if (const char* v = env_text("PSX_TEXTURE_FILTER")) host.texture_filter = std::atoi(v);
    // A mod's override, set when its plan was activated, wins.
    const int filter = shell_texture_filter() >= 0 ? shell_texture_filter() : host.texture_filter;
    // Takes the effective filter, with a mod's override applied, while host.texture_filter keeps
    // the user's own choice.
    backend_texture_filter(filter);
    // The presenter smooths the VRAM image with the same choice.
    present_set_bilinear(filter != 0);

    const RuntimeConfig description = game ? game->runtime : RuntimeConfig{};
    // Whether a mod forces precise geometry (the configuration clears it).
    const bool mod_precision = pgxp_mod_policy(nullptr, nullptr);
    const PgxpConfigResult decided = shell_configure_precision(video, game ? &game->runtime : nullptr, netplay);
    host.geometry = static_cast<int>(decided.geometry);
    host.perspective = static_cast<int>(decided.perspective);
    host.cpu_tracking = static_cast<int>(decided.cpu);
    host.culling = static_cast<int>(decided.culling);

    rasterizer_switches();
    host.frame_generation_method = frame_generation_method_choice(description);
    apply_scanlines(video);

    if (decided.geometry || decided.perspective)
        std::printf("kelvane: geometry correction %s, perspective texturing %s%s%s%s\n", decided.geometry ? "on" : "off",
                    decided.perspective ? "on" : "off", decided.culling ? ", precise culling" : "",
                    mod_precision ? " (PGXP mod)" : "",
                    decided.geometry && factor < 2 ? " (needs [video] supersampling >= 2 to be visible)" : "");

    // Compares the ratio with 4:3 by cross-multiplying, which avoids division and rounding. For
    // 16:9 it compares 48 with 36 and finds widescreen; for 8:6 both sides are 24, so it does not.
    host.widescreen = !(video.aspect_w * 3 == video.aspect_h * 4);
    if (host.widescreen) {
        const bool native_wide = game ? game->native_wide : true;
        std::printf("kelvane: widescreen %d:%d (%s%s%s; engages at game entry)\n", video.aspect_w, video.aspect_h,
                    native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                    game && !game->sprite_tag_funcs.empty() ? " + sprite tags" : "",
                    game && game->hud_sprt_squash ? " + HUD squash" : "");
    }

    // Zero means "no choice" at each level: the environment's override comes first, then a mod's
    // lines, then the configured value. With no override, 1080 from a mod and 720 configured, the
    // result is 1080.
    int lines = res.resolution_override;
    if (lines == 0) lines = mod_output_lines();
    if (lines == 0) lines = res.configured_resolution;
    host.internal_lines = lines;
    // Falls back to 240 when no positive reference was given, so readers of the host record do not
    // see zero.
    host.reference_lines = res.reference_lines > 0 ? res.reference_lines : 240;
    if (lines != 0) {
        char name[32];
        if (const char* preset = shell_resolution_name(lines))
            std::snprintf(name, sizeof name, "%s", preset);
        else
            std::snprintf(name, sizeof name, "%d lines", lines);
        // A choice of -1 follows the display. While the factor is still 1, the line announces a
        // later measurement instead of a factor.
        if (factor < 2 && lines == -1)
            std::printf("kelvane: internal resolution %s (reference %d lines): measured when the game window opens\n",
                        name, host.reference_lines);
        else
            std::printf("kelvane: internal resolution %s (reference %d lines): %dx requested\n", name,
                        host.reference_lines, factor);
    }
    if (factor > 1 || host.texture_filter)
        std::printf("kelvane: supersampling %dx (antialiasing %s, texture filter %s)\n", factor,
                    host.post_aa ? "on" : "off", host.texture_filter ? "bilinear" : "nearest");
    gpu_set_screen_mode(video.crt_filter);
    static const char* const kColourModels[] = {"", "crt", "composite", "trinitron"};
    // The range test also guards the index into the four-entry table. A filter of 0 prints
    // nothing, and gpu_set_screen_mode has already received the value as it is.
    if (video.crt_filter >= 1 && video.crt_filter <= 3)
        std::printf("kelvane: screen-colour model %s\n", kColourModels[video.crt_filter]);
}

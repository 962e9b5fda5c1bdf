// The host bring-up (see host_bringup.h).
#include "shell/host/host_bringup.h"

#include "config/env_switch.h"
#include "config/game_config.h"
#include "core/cpu/vblank.h"
#include "diag/shell_diag.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_pgxp.h"
#include "gl/gl_renderer.h"
#include "gl/gl_scale_info.h"
#include "gl/present/present_stage.h"
#include "gpu/renderer.h"
#include "input/gamepad_slots.h"
#include "input/input_mapping.h"
#include "media/audio_output.h"
#include "media/audio_taps.h"
#include "media/spu.h"
#include "platform/host_input.h"
#include "platform/host_window.h"
#include "shell/launcher/cli_flags.h"
#include "shell/launcher/port_settings.h"
#include "shell/frame/dynres.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/startup/module_defaults.h"
#include "shell/frame/pacing.h"
#include "shell/present/present.h"
#include "shell/present/present_window.h"
#include "shell/startup/resolution.h"
#include "shell/shell_service.h"
#include "shell/startup/startup_config.h"
#include "shell/startup/startup_utils.h"
#include "textures/hd_image.h"
#include "textures/hd_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Brings up video, input, audio, the window and a renderer in the order they depend on each other,
// recording each result in the shared ShellHost. shell_host_bring_up sends headless runs to
// headless_bring_up, which needs no window unless a hidden OpenGL context was asked for and then
// accepts no substitute. The windowed path instead falls back to a 2D renderer when OpenGL does
// not start, so later steps look at host.gl_initialised and not at the backend that was requested.
// Presentation buffers come last, because their size depends on the final scale and netplay modes.
constexpr const char* kDefaultTitle = "Burrowjack 3 - Tempest";
constexpr const char* kHiddenTitle = "kelvane hidden OpenGL validation";
constexpr int kHiddenW = 640, kHiddenH = 480;
// Pixels in one picture at scale 1. The staging buffer needs this many times the square of its
// scale.
constexpr size_t kPresentUnitPixels = 640 * 576;
constexpr double kNtscHz = 59.94;

// Headless: the clock's audio callback renders the SPU and drops the samples.
void headless_audio_pump() { audio_pump(true); }

// A window size from PS1_BRASKEL_WINDOW_WIDTH and PS1_BRASKEL_WINDOW_HEIGHT:
// both set and within 640..7680 by 480..4320.
bool env_window_size(int* w, int* h) {
    // On failure w and h are left alone, so the caller can ignore the result and keep the size it
    // had. atoi gives 0 for text that is not a number, which the lower limits reject.
    const char* ws = std::getenv("PS1_BRASKEL_WINDOW_WIDTH");
    const char* hs = std::getenv("PS1_BRASKEL_WINDOW_HEIGHT");
    if (!ws || !hs) return false;
    const int width = std::atoi(ws), height = std::atoi(hs);
    if (width < 640 || width > 7680 || height < 480 || height > 4320) return false;
    *w = width;
    *h = height;
    return true;
}

// Post anti-aliasing, bloom and the post-processing preset, before the GL
// renderer starts.
void post_effects(const ShellBringUp& request) {
    // Without a game the defaults are no bloom, an empty preset, no chroma smoothing and dithering
    // 1.
    post_aa(shell_host().post_aa);
    set_bloom(request.game ? request.game->runtime.bloom : 0.0f);
    post_shader(request.game ? request.game->runtime.post_shader.c_str() : "");
    // FMV chroma smoothing and dithering: the environment switch when set,
    // else the game description.
    const auto chroma = env_raw("PSX_FMV_CHROMA");
    // A variable that is set wins even when it says off, so 0 disables smoothing that the game
    // description turns on.
    fmv_chroma(chroma ? env_rule_apply(EnvRule::OnUnlessEmptyOrLeadingZero, chroma)
                      : request.game && request.game->runtime.fmv_chroma_smoothing);
    const auto mode = env_raw("PSX_DITHERING");
    // atoi reads a set variable that is not a number as 0; the game's value is not consulted in
    // that case.
    dithering(mode ? std::atoi(mode->c_str()) : request.game ? request.game->runtime.dithering : 1);
}

bool headless_bring_up(const ShellBringUp& request) {
    ShellHost& host = shell_host();
    // The audio side is set up before the OpenGL question, so a headless run has its SPU pump and
    // output gate with or without a context. The direct call runs the pump once without waiting
    // for the clock.
    audio_taps_reset();
    clock_set_audio_callback(headless_audio_pump);
    spu_set_output_gate(shell_audio_output_gate);
    headless_audio_pump();
    // Without a request for a hidden context this is a complete bring-up, and SDL video is not
    // started here.
    if (!shell_hidden_gl_context) {
        std::puts("kelvane: headless frontend enabled");
        return true;
    }
    if (!host_video_init()) {
        std::printf("kelvane: hidden OpenGL SDL init failed: %s\n", host_get_error());
        return false;
    }
    host.sdl_video = true;
    // SDL takes the context attributes into account when it creates an OpenGL window, so they have
    // to be set first.
    shell_gl_attributes();
    host.hidden_window = host_create_window(kHiddenTitle, kHiddenW, kHiddenH, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN);
    if (!host.hidden_window) {
        std::printf("kelvane: hidden OpenGL window failed: %s\n", host_get_error());
        return false;
    }
    host_gl_set_swap_interval(0);
    post_effects(request);
    host.gl_initialised = gl_renderer_init(host.hidden_window) != 0;
    const bool hidden = (host_get_window_flags(host.hidden_window) & HOST_WINDOW_HIDDEN) != 0;
    // A started renderer is not enough: the active backend must be OpenGL and the window must
    // really be hidden. Otherwise the run would be validating something else.
    if (host.gl_initialised && render_backend_kind() == RENDERER_OPENGL && hidden) {
        // A netplay run skips the scale, interpolation and latency setup but still counts as a
        // success.
        if (!request.netplay) {
            host.effective_scale = backend_get_scale();
            set_interpolation(0, 0.0, 0.0, kNtscHz, 0);
            dbg_latency_set_backend("opengl");
            dbg_latency_set_present_mode(0);
            std::puts("kelvane: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)");
        }
        return true;
    }
    std::fputs("kelvane: hidden OpenGL validation unavailable; refusing fallback\n", stderr);
    // Undone in reverse order, renderer before window before video, with each field in host
    // cleared so that nothing later uses or frees what is gone.
    if (host.gl_initialised) gl_renderer_shutdown();
    host.gl_initialised = false;
    host_destroy_window(host.hidden_window);
    host.hidden_window = nullptr;
    host_video_quit();
    host.sdl_video = false;
    return false;
}

// The bezel artwork a mod chose, beside the executable unless absolute,
// decoded with the size limits of pack images (PNG, JPEG or WebP) and handed
// to the compositor.
void load_bezel(const char* argv0, bool gl_initialised) {
    // A missing or unusable picture is reported and the run goes on. The error string decides the
    // outcome: each failing step must leave a reason in it, because an empty one is reported as
    // success.
    const std::string& configured = shell_bezel_path();
    if (configured.empty()) return;
    const std::filesystem::path given = configured;
    const std::string path = (given.is_absolute() ? given : shell_exe_dir(argv0) / given).string();
    Image image;
    std::string error;
    if (!gl_initialised) {
        error = "the OpenGL renderer is not running";
    } else {
        std::vector<u8> bytes;
        // The empty branch is the read failure, where shell_read_file has been given error to
        // fill. The byte limit applies to the encoded file and the decode budget to the picture
        // made from it.
        if (!shell_read_file(path, kHdImageMaxEncodedBytes, &bytes, &error)) {
        } else if (!hd_image_decode(bytes.data(), bytes.size(), kHdImageDefaultBudget, &image, &error)) {
            error = path + ": " + error;
        } else if (!set_bezel(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height))) {
            error = "the compositor could not take " + path;
        }
    }
    if (error.empty())
        std::printf("kelvane: bezel artwork %ux%u from %s\n", image.width, image.height, path.c_str());
    else
        std::fprintf(stderr, "kelvane: bezel artwork not loaded: %s\n", error.c_str());
}

void windowed_audio(const ShellBringUp& request) {
    ShellHost& host = shell_host();
    const u32 buffer_ms = request.game ? request.game->runtime.buffer_ms : 180;
    // Opens the device (the settings' frequency, 16-bit stereo, 1024-frame
    // buffers), creates the resampler, sets tap 2's rate, resumes the device
    // and runs the first pump.
    host.audio_device = audio_output_startup(request.config->video.audio_frequency, buffer_ms, false);
    host.audio_started = true;
    // Installed after the startup call, so the clock's pumping begins once the device has been set
    // up.
    clock_set_audio_callback(shell_audio_pump_callback);
    spu_set_output_gate(shell_audio_output_gate);
}

}  // namespace

// Returns false at the first step the run cannot do without. On the windowed path what was already
// made stays recorded in ShellHost and is not torn down here. request.config must be set for a
// windowed run; the headless path does not read it.
bool shell_host_bring_up(const ShellBringUp& request) {
    ShellHost& host = shell_host();
    if (shell_headless) return headless_bring_up(request);

    const ShellVideoValues& video = request.config->video;
    // The joystick hints must precede host_input_init, since SDL consults them when it starts its
    // joystick drivers.
    host_set_hint("SDL_RENDER_SCALE_QUALITY", host.post_aa ? "1" : "0");
    host_set_hint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    host_set_hint("SDL_JOYSTICK_HIDAPI", "1");
    host_set_hint("SDL_JOYSTICK_RAWINPUT", "0");
    host_set_hint_override("SDL_JOYSTICK_ENHANCED_REPORTS", "1");
    host_set_hint("SDL_JOYSTICK_HIDAPI_XBOX", "1");
    // If video is already marked as up, both init calls are skipped, input included.
    if (!host.sdl_video) {
        if (!host_video_init() || !host_input_init()) {
            std::fprintf(stderr, "SDL_Init failed: %s\n", host_get_error());
            return false;
        }
        host.sdl_video = true;
    }
    // A window nobody can see would leave the run without input or an end.
    if (!shell_hidden_window && host_video_without_display()) {
        std::fputs("kelvane: no display could be opened (no X11 or Wayland display answered); pass --headless to run "
                   "without a window\n",
                   stderr);
        return false;
    }

    input_load_mapping(request.argv0);
    // The mapping file's deadzone gives way to player 1's.
    input_set_global_deadzone(input_player_slot(0)->deadzone);
    input_assign_controllers();
    windowed_audio(request);

    // What was asked for, which decides the window's flags. Whether OpenGL really runs is known
    // only after gl_renderer_init.
    const bool opengl = shell_resolution().renderer_backend == RENDERER_OPENGL;
    HostWindowFlags flags = HOST_WINDOW_RESIZABLE;
    host.high_dpi = false;
    if (opengl) {
        shell_gl_attributes();
        flags |= HOST_WINDOW_OPENGL;
        // The extra pixels of a dense display are requested only when the picture can use them: an
        // internal scale of 2 or more, or -1, which matches the display.
        if (host.internal_scaling && (shell_resolution().internal_scale >= 2 || host.internal_lines == -1)) {
            flags |= HOST_WINDOW_HIGH_PIXEL_DENSITY;
            host.high_dpi = true;
        }
    }
    if (shell_hidden_window) {
        flags |= HOST_WINDOW_HIDDEN;
        host.fullscreen = 0;
    }
    // Three steps, each able to replace the one before: the configured width and aspect, then the
    // environment's pair, then the fit to the display. The fit comes last so that it covers
    // environment sizes as well.
    int w = video.window_width, h = 0;
    shell_window_size(&w, &h, video.aspect_w, video.aspect_h);
    env_window_size(&w, &h);
    // A preset larger than the display (or a display smaller than the one the
    // preset was chosen on) would leave the window's edges and the menus out of
    // reach. The smaller window shows the picture at its aspect, with borders,
    // unless the player chose to fill the window.
    if (const int asked_w = w, asked_h = h; shell_fit_window_to_display(&w, &h)) {
        std::printf("kelvane: window %dx%d does not fit the display; opened at %dx%d\n", asked_w, asked_h, w, h);
        shell_fit_picture_unless_fill_chosen();
    }
    // The request's title comes first, then the game's, then the default; an empty title at either
    // level falls through to the next.
    std::string title = kDefaultTitle;
    if (request.window_title && *request.window_title)
        title = request.window_title;
    else if (request.game && request.game->runtime.has_window_title && !request.game->runtime.window_title.empty())
        title = request.game->runtime.window_title;
    host.window = host_create_window(title.c_str(), w, h, flags);
    if (!host.window) {
        std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", host_get_error());
        return false;
    }
    shell_set_window_icon(host.window, request.argv0);
    present_reset_window_state();
    // A failed fullscreen switch is reported but not fatal, as the window already exists.
    if (present_select_fullscreen_mode(host.window, host.fullscreen) != 0)
        std::fprintf(stderr, "Fullscreen setup failed: %s\n", host_get_error());
    pacing_match_host_refresh(true, true);

    host.swap_interval = present_vsync_interval();
    if (opengl) {
        // The display's line count is asked of the window, so this scale cannot be worked out
        // before the window is created. It must be set before gl_renderer_init below.
        if (host.internal_lines == -1 && host.internal_scaling) {
            const int lines = shell_display_lines(host.window);
            const int scale = internal_scale_for_lines(-1, host.reference_lines, lines, 32,
                                                       shell_resolution().supersample);
            backend_set_scale(scale);
            shell_resolution().internal_scale = scale;
            std::printf("kelvane: internal resolution Match display: %d px -> %dx requested\n", lines, scale);
        }
        host_gl_set_swap_interval(host.swap_interval);
        if (host.dynamic_resolution && host.internal_scaling) set_dynamic_resolution(1);
        post_effects(request);
        host.gl_initialised = gl_renderer_init(host.window) != 0;
        dynres_setup();
        load_bezel(request.argv0, host.gl_initialised);
        // A failed OpenGL start moves the run to the software renderer. This has to happen before
        // netplay_modes and the 2D renderer are decided below, since they read the fields changed
        // here.
        if (!host.gl_initialised) {
            // The table is no longer offered: the front falls back with its line.
            render_select_backend(RENDERER_OPENGL);
            host.renderer = RENDERER_SOFTWARE;
            host.netplay_dual_raster = false;
            host.forced_cpu_present = true;
            if (request.netplay) backend_set_scale(1);
        }
        // Read back after the renderer has started, because the scale in force can differ from the
        // one requested; the display line prints both.
        if (!request.netplay) host.effective_scale = backend_get_scale();
        // The host refresh the pacing matched; a set rate wins over it.
        const s32 fps = video.frame_interpolation_fps;
        set_interpolation(video.frame_interpolation ? 1 : 0, pacing_host_refresh_hz(), fps > 0 ? fps : 0.0, kNtscHz,
                          0);
        set_interpolation_source(0);
    }
    dbg_latency_set_backend(host.gl_initialised ? "opengl" : "software");
    dbg_latency_set_present_mode(host.swap_interval);

    const bool netplay_modes = host.netplay_dual_raster || host.netplay_sw_authority;
    // Kept at 1 or more, as it multiplies picture sizes below.
    const int factor = std::max(1, shell_resolution().internal_scale);
    if (!host.gl_initialised) {
        host_set_hint("SDL_RENDER_DRIVER", "opengl");
        host.renderer2d = present_create_renderer(host.window, host.swap_interval ? 3 : 1);
        // A second attempt without the vsync preference; only when both fail does the run end.
        if (!host.renderer2d) host.renderer2d = host_create_renderer(host.window);
        if (!host.renderer2d) {
            std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", host_get_error());
            return false;
        }
        // Netplay modes stay at 480 lines whatever the scale. At factor 2 and 16:9 the size is 960
        // lines by 16 * 960 / 9 = 1706 after integer division; without an aspect it is 4:3, so
        // 1280.
        host.logical_h = 480 * (netplay_modes ? 1 : factor);
        host.logical_w = video.aspect_h > 0 ? video.aspect_w * host.logical_h / video.aspect_h : host.logical_h * 4 / 3;
        host_set_render_logical_presentation(host.renderer2d, host.logical_w, host.logical_h,
                                             HostLogicalPresentation::Letterbox);
    }

    ScaleInfo scale{};
    if (host.renderer == RENDERER_OPENGL && host.gl_initialised && scale_info(&scale)) {
        int dw = w, dh = h;
        // The drawable can have more pixels than the window on a dense display; the window's own
        // size stands in if the query fails.
        if (!host_gl_get_drawable_size(host.window, &dw, &dh)) dw = w, dh = h;
        std::printf("BRASKEL_DISPLAY renderer=opengl requested_scale=%d effective_scale=%d drawable=%dx%d "
                    "max_scale=%d clamp_reason=%d\n",
                    factor, host.effective_scale, dw, dh, scale.max_scale, scale.clamp_reason);
    } else
        std::printf("BRASKEL_DISPLAY renderer=%d requested_scale=%d\n", host.renderer, factor);
    std::fflush(stdout);

    char hd_error[512] = {};
    if (const int opened = hd_session_open_configured(hd_error, sizeof hd_error)) {
        if (opened < 0) std::fprintf(stderr, "BRASKEL_TEXTURES failed: %s\n", hd_error);
        // A function static, so the handler is registered once even if bring-up runs again. A
        // failed open also registers it, and the run continues without ending here.
        static const bool exit_handler = std::atexit(hd_session_atexit) == 0;
        (void)exit_handler;
    }
    HdDiag diag;
    hd_diag(&diag);
    std::printf("BRASKEL_RENDERER geometry=%d perspective=%d cpu_tracking=%d color=%d lod=%d aniso=%d hd_active=%d "
                "replacements=%d dump=%d replacement_count=%zu\n",
                host.geometry, host.perspective, host.cpu_tracking, get_pgxp_color_perspective(), get_texture_lod(),
                get_texture_aniso(), diag.active, diag.replacements, diag.dump, static_cast<size_t>(diag.replacement_count));
    std::fflush(stdout);

    // Capped at 4, because memory grows with the square: factor 8 still allocates 4 * 4 * 368640 =
    // 5898240 pixels, and netplay modes 368640.
    const int staging = netplay_modes ? 1 : std::min(factor, 4);
    if (!present_alloc_buffer(static_cast<size_t>(staging) * staging * kPresentUnitPixels)) {
        std::fprintf(stderr, "failed to allocate %dx staging buffer\n", staging);
        return false;
    }
    // The streaming picture belongs to the 2D renderer made above, so it is created only when
    // OpenGL is not running. At factor 2 it is 1280 by 1152.
    if (!host.gl_initialised) {
        const int s = netplay_modes ? 1 : factor;
        if (present_create_texture(640 * s, 576 * s) != 0) {
            std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", host_get_error());
            return false;
        }
    }
    present_set_cadence();
    return true;
}

// The shell's service interface: save-state notices and refreshes, the frame
// callbacks, the mod presentation-policy setters, the display geometry, the
// present shot, the diagnostics accessors and the dynamic-resolution glue.
#include "shell/shell_service.h"

#include "core/gte/gte_view.h"
#include "core/interp/game_entry.h"
#include "diag/rings/frame_diag.h"
#include "framegen/gte_interp.h"
#include "gl/dynres/dynres_control.h"
#include "gl/gl_frame.h"
#include "gl/present/present_pacer.h"
#include "gpu/display.h"
#include "gpu/mdec.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "input/gamepad_slots.h"
#include "input/mouse_policy.h"
#include "media/audio_output.h"
#include "media/cdrom.h"
#include "mods/mod_presentation.h"
#include "mods/session.h"
#include "platform/host_window.h"
#include "shell/launcher/cli_flags.h"
#include "shell/frame/dynres.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/netplay/netplay.h"
#include "shell/osd/osd.h"
#include "shell/frame/pacing.h"
#include "shell/frame/post_load_probe.h"
#include "shell/present/present.h"
#include "shell/present/present_window.h"
#include "shell/startup/resolution.h"
#include "shell/savestate/savestate_block.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

namespace {

constexpr u32 kNoticeMs = 2000;
// A refusal stays up a second longer than a slot result; its text comes from the caller rather
// than from a fixed format.
constexpr u32 kRefusalMs = 3000;
// Offsets from the tick of a successful load: the release wait set there gets now + 90 as its
// earliest time and now + 700 as its latest.
constexpr u32 kReleaseEarliestMs = 90;
constexpr u32 kReleaseLatestMs = 700;
constexpr u32 kProbeVblanks = 300;
// Includes the terminator, so a present-shot path longer than 511 characters is cut when it is
// stored.
constexpr int kPathSize = 512;

// What the setters store and the accessors hand out. The initial values here are also what
// shell_service_reset returns to, because it constructs this struct anew. No lock guards these
// fields, unlike the present shot below.
struct ServiceState {
    // Display aspect and geometry.
    u32 aspect_num = 4, aspect_den = 3;
    // While this is set, frame_window_aspect overwrites aspect_num and aspect_den from the
    // window's size; choosing a fixed aspect clears it.
    bool adaptive = false;
    // Widest aspect the adaptive mode may reach; 0:0 means no upper limit.
    u32 adaptive_num = 0, adaptive_den = 0;
    s32 native_wide = 0;
    // The geometry last pushed by shell_update_display_geometry, kept so that an unchanged one is
    // not pushed again. A mode of -1 equals none of the computed modes 0 to 2 and so forces the
    // next push.
    s32 geo_mode = -1, geo_num = 0, geo_den = 0;
    // Latched by the first geometry update that runs before the game entry is reached, and held
    // until shell_clear_boot_hold or a service reset.
    bool boot_hold = false;
    s32 logical_width = 0;
    s32 sprite_tags = 0;
    bool hud_squash = false;
    double fov_scale = 1.0;
    bool split_projection = false;
    // Pacing, blending, movie skip, bezel, mod load values.
    ShellPacingValues pacing;
    ShellBlendValues blend;
    s32 auto_fmv_skip = 0;
    std::string bezel;
    // -1 means that no mod has set the value. Zero cannot serve for that, since the multiplier,
    // the release frames and the divisor all accept it.
    s32 load_multiplier = -1, release_frames = -1, disc_divisor = -1, instant_budget = -1;
    // Rumble, shortcuts, scanlines, filter, smoothing.
    RumblePulse rumble[2];
    u32 pad_shortcuts = 0;
    bool scanlines = false;
    float scanline_strength = 0.5f;
    s32 texture_filter = -1;  // the mod's override; -1 none
    s32 smooth_60fps = 0;
    // Frame callbacks.
    std::vector<ShellFrameCallback> callbacks;
    // Dynamic resolution.
    DynresStepRecord dynres;
    // Running total of the time spent in level changes, in seconds; the status text reports it in
    // milliseconds.
    double dynres_step_seconds = 0;
};

ServiceState g;

// A mailbox for one shot. The path and the pending flag change together under the lock, while the
// outcome is kept in atomics that can be polled without it. A second request made before the first
// is taken replaces its path.
struct PresentShot {
    std::mutex lock;
    char path[kPathSize] = {};
    bool pending = false;
    std::atomic<s32> last_ok{0};
    // Counts finished shots, so a requester can note the number first and wait for it to change.
    std::atomic<s32> seq{0};
};
PresentShot g_shot;

int g_probe_switch = -1;  // PSX_POST_LOAD_PROBE, read once

// Accepts aspects from 4:3 upward with both terms in 1 to 99. The last test compares num/den with
// 4/3 by cross-multiplying: 16:9 gives 48 >= 36 and passes, 5:4 gives 15 >= 16 and fails. Pixel
// sizes such as 1920:1080 fail the range and must be reduced first.
bool aspect_valid(u32 num, u32 den) { return num >= 1 && num <= 99 && den >= 1 && den <= 99 && num * 3 >= den * 4; }

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Floored at 1 so that sizes multiplied by it cannot collapse to zero.
int internal_scale() { return std::max(1, shell_host().effective_scale); }

// The software present renderer's letterboxed logical size for num:den.
void set_logical_presentation(u32 num, u32 den) {
    ShellHost& host = shell_host();
    // Without a 2D renderer there is no logical size to set, and a zero den would divide by zero
    // below.
    if (!host.renderer2d || den == 0) return;
    const int h = internal_scale() * 480;
    // Multiplies before dividing to keep precision: at scale 2 and 16:9, h is 960 and w is 15360 /
    // 9, cut to 1706.
    const int w = static_cast<int>(num) * h / static_cast<int>(den);
    g.logical_width = w;
    host.logical_w = w;
    host.logical_h = h;
    host_set_render_logical_presentation(host.renderer2d, w, h, HostLogicalPresentation::Letterbox);
}

}  // namespace

// ---- Save-state notices and refresh -------------------------------------------

void shell_savestate_result_notice(bool is_load, s32 slot, bool ok) {
    const char* format;
    if (ok && !is_load) {
        // A load or a failed save leaves the menu as it is; a successful save is the one case here
        // that changes a slot.
        savestate_menu_invalidate();
        format = "Saved slot %d";
    } else if (ok) {
        input_mouse_release();
        const u32 now = host_get_ticks();
        // Both limits come from a single tick reading, so they stay 610 ms apart: a load at tick
        // 1000 gives 1090 and 1700.
        input_set_release_wait(now + kReleaseEarliestMs, now + kReleaseLatestMs);
        format = "Loaded slot %d";
    } else {
        format = is_load ? "Load failed slot %d" : "Save failed slot %d";
    }
    char text[64];
    // Slots count from 0 in the code and from 1 on screen, so slot 0 reads as "slot 1".
    std::snprintf(text, sizeof text, format, slot + 1);
    osd_show_toast(text, kNoticeMs);
}

// A null text becomes an empty toast; the first two arguments have no effect on what is shown.
void shell_savestate_refusal_notice(s32, s32, const char* text) { osd_show_toast(text ? text : "", kRefusalMs); }

void shell_after_state_load() {
    // From here on, host-side state built up before the load is dropped, because it describes
    // frames that do not lead to the restored machine: interpolation history, held mouse input,
    // pacing, queued audio and movie blanking.
    gte_interp_reset_all();
    input_mouse_release();
    mod_plan_reapply_after_restore();
    dbg_fingerprint_on_load();
    dynres_feed_hold(2.0, "savestate load");

    present_request_redraw();
    pacing_reset_run_state();
    *frame_present_pacer() = PresentPacer{};
    pacing_reset_readout();
    audio_request_flush();
    gpu_fmv_settle_clear();
    movie_blank_clear(true);
    // Asks the display for its depth now, after the load, so the remembered value belongs to the
    // restored picture and not to the one it replaced.
    present_set_last_24bit(gpu_display_is_24bit() != 0);

    // The restored VRAM is staged before the present is invalidated, so that the next present is
    // drawn from the new contents. shell_after_selfcheck_restore ends with the same pair.
    restage_vram_after_savestate();
    invalidate_present();

    // The environment is read at the first load and the answer kept until shell_service_reset.
    // Just the first character counts, so "1" and "10" both switch the probe on, while an unset
    // variable leaves it off.
    if (g_probe_switch < 0) {
        const char* v = std::getenv("PSX_POST_LOAD_PROBE");
        g_probe_switch = v && v[0] == '1' ? 1 : 0;
    }
    if (!g_probe_switch) {
        post_load_probe_disarm();
        return;
    }
    // Each load arms the probe anew for the full 300 vblanks, about five seconds at 60 per second.
    post_load_probe_arm(kProbeVblanks);
    present_probe_reset();
    std::fputs("savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n",
               stderr);
}

void shell_after_selfcheck_restore() {
    // One of the three signs is enough to treat the restored point as a movie. This is the lighter
    // counterpart of shell_after_state_load: mouse, mod plan, pacing and dynamic resolution are
    // left alone.
    const bool movie = gpu_display_is_24bit() || mdec_active_within(8) || cdrom_media_streaming();
    audio_request_flush();
    gpu_fmv_settle_clear();
    if (movie) {
        movie_blank_clear(true);
        // Disc streaming by itself counts as a movie above but does not mark the last picture as
        // 24-bit; that takes the display mode or recent MDEC work.
        present_set_last_24bit(gpu_display_is_24bit() || mdec_active_within(8));
        present_request_redraw();
    } else {
        movie_blank_clear(false);
    }
    restage_vram_after_savestate();
    invalidate_present();
}

// ---- Frame callbacks and queries ----------------------------------------------

void shell_register_frame_callback(ShellFrameCallback fn) {
    // Dropping null here lets the run loop call each entry unchecked. Duplicates are kept, so a
    // function registered twice runs twice per pass.
    if (fn) g.callbacks.push_back(fn);
}

void shell_run_frame_callbacks() {
    // A callback may register another; index, so the list may grow meanwhile.
    for (size_t i = 0; i < g.callbacks.size(); ++i) g.callbacks[i]();
}

s32 shell_fast_frame_active() { return frame_fast_published() ? 1 : 0; }

void shell_fmv_state(s32* auto_skip, u32* table_address, u32* movie_id_address, s32* no_xa_hold,
                     const char** config_path) {
    const FrameConfig& c = frame_config();
    // Each output pointer may be null, and the caller then simply does not get that value.
    if (auto_skip) *auto_skip = g.auto_fmv_skip;
    if (table_address) *table_address = c.movie_table_address;
    if (movie_id_address) *movie_id_address = c.movie_index_address;
    if (no_xa_hold) *no_xa_hold = c.movie_mdec_alone ? 1 : 0;
    if (config_path) *config_path = "(null)";
}

// ---- Mod presentation-policy setters ------------------------------------------

s32 shell_set_fixed_aspect(u32 num, u32 den) {
    // A rejected aspect returns 0 before anything is stored, so the earlier choice stays in force.
    // The other validating setters below work the same way.
    if (!aspect_valid(num, den)) {
        std::fprintf(stderr, "kelvane: mod rejected invalid display aspect %u:%u\n", num, den);
        return 0;
    }
    g.aspect_num = num;
    g.aspect_den = den;
    // Without this, frame_window_aspect would replace the fixed aspect with one taken from the
    // window. The setter stores the choice without pushing it; shell_set_display_aspect does the
    // pushing.
    g.adaptive = false;
    std::printf("kelvane: mod selected fixed display aspect %u:%u\n", num, den);
    std::fflush(stdout);
    return 1;
}

s32 shell_set_adaptive_aspect(u32 num, u32 den) {
    // 0:0 asks for no upper limit. A single zero, as in 16:0, fails aspect_valid and is rejected.
    if (!(num == 0 && den == 0) && !aspect_valid(num, den)) {
        std::fprintf(stderr, "kelvane: mod rejected invalid adaptive display aspect %u:%u\n", num, den);
        return 0;
    }
    // The current aspect is left as the starting value until frame_window_aspect derives one from
    // the window.
    g.adaptive = true;
    g.adaptive_num = num;
    g.adaptive_den = den;
    // Testing num is enough, because the check above lets a zero num through just when den is zero
    // too.
    if (num == 0)
        std::printf("kelvane: mod selected adaptive display aspect (initial %d:%d, fit to window, no upper aspect "
                    "limit)\n",
                    static_cast<int>(g.aspect_num), static_cast<int>(g.aspect_den));
    else
        std::printf("kelvane: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
                    static_cast<int>(g.aspect_num), static_cast<int>(g.aspect_den), num, den);
    std::fflush(stdout);
    return 1;
}

s32 shell_set_native_vblank_rate(u32 fps) {
    // Zero asks for uncapped pacing; other rates must lie in 60 to 1000.
    if (fps != 0 && (fps < 60 || fps > 1000)) {
        std::fprintf(stderr, "kelvane: mod rejected invalid native VBlank rate %u FPS\n", fps);
        return 0;
    }
    g.pacing.fixed = true;
    // Guest and pacing periods are set alike, so the machine itself speeds up and not just the
    // presents. 120 gives 8.3333 ms; zero gives a period of 0.0 instead of a division by zero.
    g.pacing.guest_period_ms = g.pacing.pacing_period_ms = fps ? 1000.0 / fps : 0.0;
    // Waiting for the display could hold a higher or uncapped rate down. Exactly 60 leaves the
    // vsync setting as it was.
    if (fps == 0 || fps > 60) g.pacing.vsync = 0;
    if (fps == 0)
        say("kelvane: mod selected uncapped native guest VBlank pacing\n");
    else
        std::printf("kelvane: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", fps,
                    g.pacing.pacing_period_ms);
    std::fflush(stdout);
    return 1;
}

s32 shell_set_interpolation_rate(u32 fps) {
    if (fps != 0 && (fps < 60 || fps > 1000)) {
        std::fprintf(stderr, "kelvane: mod rejected invalid interpolated frame rate %u FPS\n", fps);
        return 0;
    }
    // Blending changes the renderer choice, vsync and the blend values but not the pacing periods,
    // which is why guest timing stays as it was.
    g.blend.renderer = 1;
    g.pacing.vsync = 0;
    g.blend.on = 1;
    // Zero is stored as it is and stands for the display's refresh rate.
    g.blend.rate = static_cast<s32>(fps);
    if (fps)
        std::printf("kelvane: mod selected presentation-only temporal blending at %u presents/s; guest timing remains "
                    "stock (no motion vectors)\n",
                    fps);
    else
        std::printf("kelvane: mod selected display-refresh presentation-only temporal blending; guest timing remains "
                    "stock (no motion vectors)\n");
    std::fflush(stdout);
    return 1;
}

s32 shell_set_interpolation_blend(u32 mode) {
    static const char* const kNames[] = {"linear crossfade", "motion-adaptive clarity",
                                         "hold (render passes supply in-between frames)"};
    // This check also guards the index into kNames, so a further mode needs both a name and a
    // higher bound.
    if (mode > 2) {
        std::fprintf(stderr, "kelvane: mod rejected invalid frame-interpolation blend %u\n", mode);
        return 0;
    }
    g.blend.mode = static_cast<s32>(mode);
    // Handed on at once as well as stored, so a change made during play does not wait for a
    // restart.
    set_interpolation_blend(static_cast<int>(mode));
    std::printf("kelvane: frame-interpolation blend = %s\n", kNames[mode]);
    std::fflush(stdout);
    return 1;
}

s32 shell_set_interpolation_source(u32 source) {
    if (source > 1) {
        std::fprintf(stderr, "kelvane: mod rejected invalid frame-interpolation source %u\n", source);
        return 0;
    }
    g.blend.source = static_cast<s32>(source);
    std::printf("kelvane: frame-interpolation source = %s\n", source ? "guest frame flips" : "every guest VBlank");
    std::fflush(stdout);
    return 1;
}

s32 shell_set_auto_fmv_skip(s32 on) {
    if (on != 0 && on != 1) {
        std::fprintf(stderr, "kelvane: mod rejected invalid auto-skip-FMV value %d\n", on);
        return 0;
    }
    g.auto_fmv_skip = on;
    std::printf("kelvane: mod %s automatic FMV skipping\n", on ? "enabled" : "disabled");
    std::fflush(stdout);
    return 1;
}

s32 shell_set_bezel(const char* path) {
    if (!path || !*path) {
        std::fputs("kelvane: mod rejected empty bezel artwork path\n", stderr);
        return 0;
    }
    // Copies the text, so the caller's buffer may go away afterwards. Nothing here checks that the
    // file exists.
    g.bezel = path;
    g.blend.renderer = 1;
    std::printf("kelvane: mod selected bezel artwork %s\n", path);
    std::fflush(stdout);
    return 1;
}

s32 shell_set_load_acceleration(u32 multiplier, u32 release_frames) {
    // Only upper bounds are tested, so zero is accepted for both values and stays distinct from
    // the -1 of "not set".
    if (multiplier > 1024 || release_frames > 60) {
        std::fprintf(stderr, "kelvane: mod rejected load acceleration (multiplier %u, release frames %u)\n",
                     multiplier, release_frames);
        return 0;
    }
    g.load_multiplier = static_cast<s32>(multiplier);
    g.release_frames = static_cast<s32>(release_frames);
    return 1;
}

s32 shell_set_disc_speed(u32 divisor, u32 budget) {
    // Two forms are accepted: a divisor of 1 to 1024, where the budget is not looked at, or a
    // divisor of 0 with a budget of 1 to 256. So (4, 999) passes and (0, 0) is rejected.
    const bool ok = (divisor >= 1 && divisor <= 1024) || (divisor == 0 && budget >= 1 && budget <= 256);
    if (!ok) {
        std::fprintf(stderr, "kelvane: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor, budget);
        return 0;
    }
    g.disc_divisor = static_cast<s32>(divisor);
    // A budget given along with a nonzero divisor is dropped: (4, 999) is stored as divisor 4 and
    // budget -1.
    g.instant_budget = divisor == 0 ? static_cast<s32>(budget) : -1;
    return 1;
}

s32 shell_pad_rumble_pulse(u32 port, s32 small_on, u32 large) {
    if (port > 1) return 0;
    // While netplay runs frames again, the pulse is reported as accepted but not stored, so a
    // repeated frame does not shake the pad a second time.
    if (netplay_session_active() && netplay_resimulating()) return 1;
    // The clamp comes before the narrowing to eight bits; otherwise 256 would turn into 0 and
    // silence the motor. The counter records when the pulse was set.
    g.rumble[port] = RumblePulse{static_cast<u8>(small_on != 0), static_cast<u8>(std::min<u32>(large, 255)), true,
                                 frame_rumble_counter()};
    return 1;
}

s32 shell_enable_pad_shortcut(u32 action) {
    if (action > 3) return 0;
    // Actions 0 to 3 map to bits 0 to 3 and accumulate: enabling 0 and then 2 gives 5. No call
    // removes a single action; a service reset clears them all.
    g.pad_shortcuts |= 1u << action;
    return 1;
}

s32 shell_set_auto_ui_size(s32 on) {
    if (on != 0 && on != 1) return 0;
    gpu_ws_set_auto_ui_size(on != 0);
    return 1;
}

// Returns the new setting, not whether it was accepted, so switching off returns 0. Every nonzero
// value is stored as 1.
s32 shell_set_smooth_60fps(s32 on) { return g.smooth_60fps = on != 0; }

void shell_set_scanlines(s32 on, float strength) {
    g.scanlines = on != 0;
    // A strength outside 0 to 1, or a NaN, keeps the previous one, while the on/off part of the
    // call still takes effect.
    if (strength >= 0.0f && strength <= 1.0f) g.scanline_strength = strength;
    set_scanlines(g.scanlines ? 1 : 0, g.scanline_strength);
}

s32 shell_scanlines(float* strength) {
    if (strength) *strength = g.scanline_strength;
    return g.scanlines ? 1 : 0;
}

void shell_set_texture_filter(s32 mode) {
    if (mode < 0 || mode > 2) return;
    g.texture_filter = mode;
    backend_texture_filter(mode);
    // Modes 1 and 2 both make the present bilinear; mode 0 turns that off.
    present_set_bilinear(mode != 0);
}

void shell_set_rewind_blocked(s32 on) { rewind_set_title_blocked(on); }
void shell_set_savestate_block(s32 on) { savestate_set_game_mode_block(on); }

// ---- State for its owners -------------------------------------------------------

void shell_display_aspect(u32* num, u32* den, bool* adaptive) {
    if (num) *num = g.aspect_num;
    if (den) *den = g.aspect_den;
    if (adaptive) *adaptive = g.adaptive;
}
void shell_adaptive_limit(u32* num, u32* den) {
    if (num) *num = g.adaptive_num;
    if (den) *den = g.adaptive_den;
}
u32 shell_pad_shortcut_mask() { return g.pad_shortcuts; }
// Points into the shared state, so a later pulse on that port shows through the same pointer.
// Ports above 1 give null.
const RumblePulse* shell_rumble_pulse(u32 port) { return port < 2 ? &g.rumble[port] : nullptr; }
// A mutable reference: what a caller writes here changes the same values that the rate setters
// fill in.
ShellPacingValues& shell_pacing_values() { return g.pacing; }
const ShellBlendValues& shell_blend_values() { return g.blend; }
s32 shell_auto_fmv_skip() { return g.auto_fmv_skip; }
const std::string& shell_bezel_path() { return g.bezel; }
void shell_mod_load_values(s32* multiplier, s32* release_frames, s32* divisor, s32* budget) {
    if (multiplier) *multiplier = g.load_multiplier;
    if (release_frames) *release_frames = g.release_frames;
    if (divisor) *divisor = g.disc_divisor;
    if (budget) *budget = g.instant_budget;
}
void shell_reset_mod_load_values() { g.load_multiplier = g.release_frames = g.disc_divisor = g.instant_budget = -1; }
s32 shell_smooth_60fps() { return g.smooth_60fps; }
s32 shell_texture_filter() { return g.texture_filter; }
// Forgets the override without touching the backend, which keeps the filter it was last given.
void shell_reset_texture_filter() { g.texture_filter = -1; }

// ---- Display geometry ------------------------------------------------------------

void shell_set_display_options(u32 aspect_num, u32 aspect_den, s32 sprite_tags, bool hud_squash, double fov_scale,
                               bool split_projection) {
    // An invalid aspect leaves the old one standing, yet the remaining options are still taken.
    if (aspect_valid(aspect_num, aspect_den)) {
        g.aspect_num = aspect_num;
        g.aspect_den = aspect_den;
    }
    // Stored, not pushed. The update compares just mode and aspect, so a change of sprite tags or
    // HUD squash alone needs shell_invalidate_display_geometry before the next update.
    g.sprite_tags = sprite_tags;
    g.hud_squash = hud_squash;
    g.fov_scale = fov_scale;
    g.split_projection = split_projection;
}

void shell_set_native_wide(bool on) {
    g.native_wide = on ? 1 : 0;
    // Invalidating first makes the update push even when mode and aspect come out the same as
    // before.
    shell_invalidate_display_geometry();
    shell_update_display_geometry();
}

s32 shell_native_wide() { return g.native_wide; }

s32 shell_set_display_aspect(u32 num, u32 den, bool adaptive) {
    // The adaptive case stops after storing, because frame_window_aspect works out and pushes the
    // real aspect later. A fixed aspect goes out to the display, the logical size and the geometry
    // at once.
    if (adaptive) return shell_set_adaptive_aspect(num, den);
    if (!shell_set_fixed_aspect(num, den)) return 0;
    set_display_aspect(static_cast<int>(num), static_cast<int>(den));
    set_logical_presentation(num, den);
    shell_invalidate_display_geometry();
    shell_update_display_geometry();
    return 1;
}

void shell_invalidate_display_geometry() { g.geo_mode = -1; }

void shell_display_geometry(s32* mode, s32* num, s32* den) {
    if (mode) *mode = g.geo_mode;
    if (num) *num = g.geo_num;
    if (den) *den = g.geo_den;
}

bool shell_boot_hold() { return g.boot_hold; }
// Call this once the game entry has been reached; if cleared earlier, the next geometry update
// latches the hold again.
void shell_clear_boot_hold() { g.boot_hold = false; }

void shell_update_display_geometry() {
    // The first update before the game entry pushes 4:3 once and latches the hold. Later updates
    // skip this block and return below, and since the remembered geometry was invalidated, the
    // first update after the hold pushes the real aspect.
    if (!g.boot_hold && !game_entry_reached()) {
        g.boot_hold = true;
        shell_invalidate_display_geometry();
        gte_set_wide_aspect(4, 3);
        gpu_ws_set_display_aspect(4, 3, g.sprite_tags, g.hud_squash ? 1 : 0, 0);
    }
    // Set ahead of the hold's return, so the field-of-view scale applies during boot too. A scale
    // of 0.85 is passed as the ratio 1000 to 850; the floor of 1 keeps a tiny scale from rounding
    // to zero.
    if (g.fov_scale > 0 && g.fov_scale != 1.0)
        gte_set_fov_ratio(1000, std::max<s32>(1, static_cast<s32>(std::lround(g.fov_scale * 1000))));
    else
        gte_set_fov_ratio(1, 1);
    if (g.boot_hold) return;

    // Split projection overrides native wide, which then falls through to the choice between modes
    // 0 and 1.
    const bool native = g.native_wide && !g.split_projection;
    const u32 num = g.aspect_num, den = g.aspect_den;
    // Mode 0 is used for 4:3, or when gpu_ws_own_view holds; mode 2 is native wide; mode 1 widens
    // through the GTE. The 4:3 test cross-multiplies, so 8:6 counts as 4:3 as well.
    s32 mode;
    if (num * 3 == den * 4)
        mode = 0;
    else if (native)
        mode = 2;
    else
        mode = gpu_ws_own_view() ? 0 : 1;
    if (mode == g.geo_mode && static_cast<s32>(num) == g.geo_num && static_cast<s32>(den) == g.geo_den) return;
    g.geo_mode = mode;
    g.geo_num = static_cast<s32>(num);
    g.geo_den = static_cast<s32>(den);
    // Only mode 1 passes the wide aspect to the GTE. The other modes hold it at 4:3, while the GPU
    // side below still receives the true aspect together with the mode.
    if (mode == 1)
        gte_set_wide_aspect(static_cast<s32>(num), static_cast<s32>(den));
    else
        gte_set_wide_aspect(4, 3);
    gpu_ws_set_display_aspect(static_cast<int>(num), static_cast<int>(den), g.sprite_tags, g.hud_squash ? 1 : 0,
                              mode);
}

void frame_window_aspect() {
    HostWindow* window = shell_host().window;
    if (!window || !g.adaptive) return;
    int w = 0, h = 0;
    host_get_window_size(window, &w, &h);
    // A window that reports no area gives no usable ratio, so the last aspect is kept.
    if (w <= 0 || h <= 0) return;
    u32 num, den;
    // Windows narrower than 4:3 are held at 4:3, with one pixel of slack: 641x480 gives 1920 <=
    // 1920 and counts as 4:3, 642x480 gives 1923 and does not. The products are formed in 64 bits
    // so large windows cannot overflow them.
    if (static_cast<s64>(w - 1) * 3 <= static_cast<s64>(h) * 4) {
        num = 4;
        den = 3;
    } else if (g.adaptive_num > 0 && g.adaptive_den > 0 &&
               static_cast<s64>(w) * g.adaptive_den >= static_cast<s64>(h) * g.adaptive_num) {
        // Reached at or beyond the adaptive limit. With a limit of 21:9, a 2560x1080 window gives
        // 23040 >= 22680 and is held at 21:9.
        num = g.adaptive_num;
        den = g.adaptive_den;
    } else {
        // Reduces the window size to its lowest terms: 1920x1080 divides by 120 to 16:9. The
        // result is not put through aspect_valid, so 1366x768 is kept as 683:384.
        int d = std::gcd(w, h);
        if (d < 2) d = 1;
        num = static_cast<u32>(w / d);
        den = static_cast<u32>(h / d);
    }
    // Native wide derives its aspect from the base width as well as the window, and the call
    // rewrites both terms in place. A 4:3 result skips this.
    if (g.native_wide && num * 3 > den * 4) {
        int n = static_cast<int>(num), dd = static_cast<int>(den);
        gl_hires_window_aspect(gpu_ws_base_width(), &n, &dd);
        num = static_cast<u32>(n);
        den = static_cast<u32>(dd);
    }
    // With an unchanged window the work ends here, so calling this repeatedly does not push the
    // same aspect again.
    if (num == g.aspect_num && den == g.aspect_den) return;
    g.aspect_num = num;
    g.aspect_den = den;
    set_display_aspect(static_cast<int>(num), static_cast<int>(den));
    set_logical_presentation(num, den);
    // During the boot hold this returns without pushing the geometry, and the stored aspect waits
    // for the hold to end.
    shell_update_display_geometry();
}

s32 shell_set_window_size(s32 width, s32 height) {
    HostWindow* window = shell_host().window;
    if (!window || width < 64 || width > 16384 || height < 64 || height > 16384) return 0;
    int w = width, h = height;
    // May alter the size to suit the display, so a return of 1 does not promise the exact size
    // asked for.
    shell_fit_window_to_display(&w, &h);
    host_set_window_size(window, w, h);
    return 1;
}

void shell_video_info(s32* preset_lines, s32* reference_lines, s32* requested_scale, s32* hidpi, s32* window_w,
                      s32* window_h, s32* drawable_w, s32* drawable_h) {
    const ShellHost& host = shell_host();
    s32 preset = host.internal_lines;
    // A positive line count from the host wins; the mod's count fills in when the host has none.
    if (preset <= 0 && mod_output_lines() != 0) preset = mod_output_lines();
    if (preset_lines) *preset_lines = preset;
    if (reference_lines) *reference_lines = host.reference_lines;
    if (requested_scale) *requested_scale = host.effective_scale;
    if (hidpi) *hidpi = host.high_dpi ? 1 : 0;
    // Without a window, all four sizes are reported as zero.
    int ww = 0, wh = 0, dw = 0, dh = 0;
    if (host.window) {
        host_get_window_size(host.window, &ww, &wh);
        host_get_window_size_in_pixels(host.window, &dw, &dh);
    }
    if (window_w) *window_w = ww;
    if (window_h) *window_h = wh;
    if (drawable_w) *drawable_w = dw;
    if (drawable_h) *drawable_h = dh;
}

void shell_render_thread_info(s32* dynamic, s32* level, s32* floor, s32* ceiling) {
    DynresStats s;
    dynres_stats(&s);
    const bool on = s.max_level > 0 && dynres_active();
    if (dynamic) *dynamic = on ? 1 : 0;
    if (level) *level = s.level;
    if (floor) *floor = on ? dynres_min_level() : 0;
    // Takes the larger of the two, so the reported ceiling is not below the level in use even when
    // the maximum is smaller.
    if (ceiling) *ceiling = std::max(s.max_level, s.level);
}

// ---- Present shot ------------------------------------------------------------------

s32 shell_request_present_shot(const char* path) {
    if (!path || !*path || shell_headless) return 0;
    std::lock_guard<std::mutex> lock(g_shot.lock);
    std::snprintf(g_shot.path, sizeof g_shot.path, "%s", path);
    g_shot.pending = true;
    return 1;
}

s32 shell_take_present_shot(char* buffer, s32 size) {
    if (!buffer || size <= 0) return 0;
    std::lock_guard<std::mutex> lock(g_shot.lock);
    if (!g_shot.pending) return 0;
    // The path is cut to the caller's buffer, and the request is used up either way, so the buffer
    // should hold 512 characters.
    std::snprintf(buffer, static_cast<size_t>(size), "%s", g_shot.path);
    g_shot.pending = false;
    return 1;
}

void shell_present_shot_done(bool ok) {
    // The outcome is stored before the count advances. A reader that sees the new count therefore
    // finds the result of that shot or a later one, not of the one before.
    g_shot.last_ok.store(ok ? 1 : 0);
    g_shot.seq.fetch_add(1);
}

s32 shell_present_shot_seq() { return g_shot.seq.load(); }
s32 shell_present_shot_ok() { return g_shot.last_ok.load(); }

// ---- Diagnostics accessors -------------------------------------------------------

namespace {
// One sample per 128 frames in a ring of 512 spans 65536 frames, about 18 minutes at 60 per
// second.
constexpr u32 kStackStride = 128;
constexpr u32 kStackRing = 512;
struct StackProfile {
    u32 frame = 0, kb = 0, max_kb = 0;
    // Samples taken in all, not a ring index; the slot is this number modulo kStackRing.
    u32 taken = 0;
    u32 frames[kStackRing] = {};
    u32 kbs[kStackRing] = {};
};
StackProfile g_stack;
}  // namespace

void shell_stack_profile_sample(u32 frame, u32 kilobytes) {
    g_stack.frame = frame;
    g_stack.kb = kilobytes;
    // Updated on each call, ahead of the stride test, so a peak between two stored samples still
    // counts.
    g_stack.max_kb = std::max(g_stack.max_kb, kilobytes);
    if (frame % kStackStride != 0) return;
    g_stack.frames[g_stack.taken % kStackRing] = frame;
    g_stack.kbs[g_stack.taken % kStackRing] = kilobytes;
    ++g_stack.taken;
}

s32 shell_stack_profile_json(char* buffer, s32 size) {
    if (!buffer || size <= 0) return 0;
    const u32 n = std::min(g_stack.taken, kStackRing);
    const size_t cap = static_cast<size_t>(size);
    size_t len = 0;
    auto put = [&](int written) {
        // snprintf returns the length it wanted to write, which can exceed the room left. The
        // clamp keeps len at cap - 1 or below, so later writes stay inside the buffer.
        if (written > 0) len = std::min(cap - 1, len + static_cast<size_t>(written));
    };
    put(std::snprintf(buffer, cap, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
                      g_stack.frame, g_stack.kb, g_stack.max_kb, kStackStride, n));
    for (u32 i = 0; i < n; ++i) {
        // The longest entry takes 33 characters, so 48 leaves room for it, the closing "]}" and
        // the terminator. A short buffer ends the list early, and then "count" exceeds the number
        // of samples listed.
        if (cap - len < 48) break;
        // Walks from oldest to newest: after 600 samples n is 512 and the walk starts at slot 88,
        // the oldest one not yet overwritten.
        const u32 slot = (g_stack.taken - n + i) % kStackRing;
        put(std::snprintf(buffer + len, cap - len, "%s{\"f\":%u,\"kb\":%u}", i ? "," : "", g_stack.frames[slot],
                          g_stack.kbs[slot]));
    }
    put(std::snprintf(buffer + len, cap - len, "]}"));
    return static_cast<s32>(len);
}

u64 shell_present_ring_count() { return present_ring_count(); }
s32 shell_present_ring_entry(u64 seq, PresentRecord* out) { return present_ring_entry(seq, out) ? 1 : 0; }

s32 shell_turbo_loads_enabled(s32 on) {
    // Values other than 0 and 1 change nothing and just query the setting. A change copies the
    // whole configuration so that the other fields survive the reconfiguring.
    if (on == 0 || on == 1) {
        FrameConfig config = frame_config();
        config.load_acceleration = on == 1;
        frame_configure(config);
    }
    return frame_config().load_acceleration ? 1 : 0;
}

u64 shell_turbo_frames() { return frame_accelerated_frames(); }

s32 shell_turbo_audio_sink_enabled(s32 on) {
    if (on == 0 || on == 1) {
        FrameConfig config = frame_config();
        config.accelerated_audio = on == 1;
        frame_configure(config);
    }
    return frame_config().accelerated_audio ? 1 : 0;
}

s32 shell_turbo_audio_sink_active() {
    return frame_config().accelerated_audio && frame_audio_mode() == FRAME_AUDIO_ACCELERATED ? 1 : 0;
}

u64 shell_turbo_discarded_frames() { return audio_discarded_frames(); }

u64 shell_load_transition_count() { return frame_load_transition_count(); }
s32 shell_load_transition(u64 seq, LoadTransitionRecord* out) { return frame_load_transition(seq, out) ? 1 : 0; }

s32 shell_debug_key_text(s32, char* buffer, s32 size) {
    if (buffer && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "unavailable (debug tools not built)");
    return 0;
}

// ---- Dynamic-resolution glue --------------------------------------------------------

void dynres_apply_level(s32 level) {
    DynresStats s;
    // Read before the change, so s.level remains the old level for the notes and the step record
    // below.
    dynres_stats(&s);
    if (level == s.level) return;
    const u64 start = host_get_performance_counter();
    // When the level is not changed, no time or step is recorded, so failures do not distort the
    // average cost.
    if (!dynres_set_level(level)) return;
    const u64 ticks = host_get_performance_counter() - start;
    const u64 freq = host_get_performance_frequency();
    const double seconds = freq ? static_cast<double>(ticks) / static_cast<double>(freq) : 0.0;
    // The measured cost goes back to the load controller, which decides on later steps.
    dynres_ema_update(dynres_load_controller(), seconds);
    dynres_feed_note_step(s.level, level, seconds);
    g.dynres_step_seconds += seconds;
    g.dynres.from = s.level;
    g.dynres.to = level;
    g.dynres.ms = seconds * 1000.0;
    g.dynres.stepped = true;
    ++g.dynres.steps;
}

s32 dynres_force_level(s32 level) {
    if (!dynres_active()) return -1;
    const int settled = dynres_controller_force(level);
    // Only a positive settled level is applied; the caller gets the value back in either case, and
    // -1 when dynamic resolution is off.
    if (settled > 0) dynres_apply_level(settled);
    return settled;
}

s32 dynres_status_json(char* buffer, s32 size) {
    if (!buffer || size <= 0) return 0;
    DynresStats s;
    dynres_stats(&s);
    const DynresLoadController& c = *dynres_load_controller();
    const bool on = dynres_active();
    const int reference = shell_resolution().reference_lines > 0 ? shell_resolution().reference_lines : 240;
    // The performance counter turned into seconds, from which the remaining hold and block times
    // are worked out. The floor of 1 prevents a division by zero.
    const double now = static_cast<double>(host_get_performance_counter()) /
                       static_cast<double>(std::max<u64>(host_get_performance_frequency(), 1));
    const auto ull = [](u64 v) { return static_cast<unsigned long long>(v); };
    char blocked[240] = {};
    int used = 0;
    // Lists just the levels that are still blocked, with the seconds left. Stopping at 232 leaves
    // at least nine bytes for the next write.
    for (int level = c.minimum; on && level <= c.maximum && used < 232; ++level) {
        const double left = dynres_load_block_remaining(&c, level, now);
        if (left <= 0) continue;
        used += std::snprintf(blocked + used, sizeof blocked - static_cast<size_t>(used), "%s\"%d\":%.1f",
                              used ? "," : "", level, left);
        used = std::min(used, static_cast<int>(sizeof blocked) - 1);
    }
    // Writes the members of a JSON object without the surrounding braces, which the caller has to
    // supply.
    const int n = std::snprintf(
        buffer, static_cast<size_t>(size),
        "\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,\"internal_lines\":%d,"
        "\"forced\":%d,\"load\":%.3f,\"late\":%d,\"vblank_hz\":%.2f,\"scaled_share\":%.3f,\"hold\":\"%s\","
        "\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,"
        "\"windows\":%llu,\"held_windows\":%llu,\"steps\":%llu,\"deferred\":%llu,\"last_from\":%d,\"last_to\":%d,"
        "\"last_ms\":%.3f,\"last_interval_ms\":0.000,\"last_prep_ms\":%.3f,\"last_seed_ms\":%.3f,"
        "\"last_rects_ms\":%.3f,\"last_wide_ms\":%.3f,\"hr_reallocs\":%llu,\"wide_reallocs\":%llu,"
        "\"step_cost_ms\":%.3f,\"down_blocked_s\":%.1f,\"up_blocked\":{%s}",
        on ? 1 : 0, internal_scale(), std::max(s.max_level, s.level), on ? c.minimum : 0, s.level,
        s.level * reference, c.forced, c.last_load, c.last_late, c.last_rate, c.share, dynres_hold_label(),
        std::max(c.hold_until - now, 0.0), c.reason ? c.reason : "", ull(c.downs), ull(c.ups), ull(c.undos),
        ull(c.level_blocks), ull(c.windows), ull(c.resets), ull(g.dynres.steps), ull(s.deferred), g.dynres.from,
        g.dynres.to, g.dynres.ms, s.drain_ms, s.copy_ms, s.rects_back_ms, s.wide_ms, ull(s.surface_reallocs),
        ull(s.wide_reallocs), g.dynres_step_seconds * 1000.0, std::max(c.down_blocked_until - now, 0.0), blocked);
    // This is snprintf's own count, so it can exceed the buffer when the text was cut, unlike the
    // clamped length from shell_stack_profile_json.
    return n;
}

const DynresStepRecord& dynres_last_step() { return g.dynres; }

void shell_service_reset() {
    // Destroying and rebuilding in place frees the callback list and the bezel path and restores
    // each default, while references to the state keep the same address.
    g.~ServiceState();
    new (&g) ServiceState();
    std::lock_guard<std::mutex> lock(g_shot.lock);
    // Cleared field by field, since a struct holding a mutex and atomics cannot be assigned from a
    // fresh one.
    g_shot.pending = false;
    g_shot.path[0] = 0;
    g_shot.last_ok.store(0);
    g_shot.seq.store(0);
    g_probe_switch = -1;
    g_stack = StackProfile{};
}

// The shell's service interface: the flat operations through which the
// save-state code, mods, the frame hook, the presenters and the diagnostics
// reach the presentation and session state the frame step, the pacing and
// the presentation own. Main thread only, except the present-shot take and
// sequence (the presenting thread may call them).
#pragma once

#include "kelvane/types.h"

#include <string>

// ---- Save-state notices and refresh -----------------------------------------

// "Saved slot %d", "Loaded slot %d", "Save failed slot %d" or "Load failed
// slot %d" (slot + 1) on screen for 2 s; a good load also releases the mouse
// and arms the input release wait (now + 90 ms .. now + 700 ms).
void shell_savestate_result_notice(bool is_load, s32 slot, bool ok);
// Shows `text` on screen for 3 s; operation and slot are not used.
void shell_savestate_refusal_notice(s32 operation, s32 slot, const char* text);
// The renderer refresh after a snapshot load; arms the post-load probe when
// PSX_POST_LOAD_PROBE is "1...".
void shell_after_state_load();
// The refresh after a rollback self-check restore.
void shell_after_selfcheck_restore();

// ---- Frame callbacks and queries --------------------------------------------

using ShellFrameCallback = void (*)();
// Appends `fn` to the callbacks the frame step calls every frame, in
// registration order; null is ignored.
void shell_register_frame_callback(ShellFrameCallback fn);
// Calls every registered callback in order (the frame step).
void shell_run_frame_callbacks();
// Whether the frame step runs the current frame fast (fast forward, load
// acceleration or movie skipping).
s32 shell_fast_frame_active();
// The movie-skip configuration; any output may be null. The path is "(null)"
// when none is set.
void shell_fmv_state(s32* auto_skip, u32* table_address, u32* movie_id_address, s32* no_xa_hold,
                     const char** config_path);

// ---- Mod presentation-policy setters (1 accepted, 0 refused) ----------------
// Accepted settings are announced on standard output, refusals on standard
// error; a refused call changes nothing.

s32 shell_set_fixed_aspect(u32 num, u32 den);
s32 shell_set_adaptive_aspect(u32 num, u32 den);
s32 shell_set_native_vblank_rate(u32 fps);
s32 shell_set_interpolation_rate(u32 fps);
s32 shell_set_interpolation_blend(u32 mode);
s32 shell_set_interpolation_source(u32 source);
s32 shell_set_auto_fmv_skip(s32 on);
s32 shell_set_bezel(const char* path);
s32 shell_set_load_acceleration(u32 multiplier, u32 release_frames);
s32 shell_set_disc_speed(u32 divisor, u32 budget);
s32 shell_pad_rumble_pulse(u32 port, s32 small_on, u32 large);
s32 shell_enable_pad_shortcut(u32 action);
s32 shell_set_auto_ui_size(s32 on);
// shell_set_controller_mode and shell_set_controller_policy:
// shell/controller_service.h.

s32 shell_set_smooth_60fps(s32 on);
void shell_set_scanlines(s32 on, float strength);
s32 shell_scanlines(float* strength);
void shell_set_texture_filter(s32 mode);
void shell_set_rewind_blocked(s32 on);
void shell_set_savestate_block(s32 on);

// ---- The state the setters keep, for its owners ------------------------------

// The fixed aspect and whether the adaptive aspect is on.
void shell_display_aspect(u32* num, u32* den, bool* adaptive);
// The widest adaptive aspect (0:0 = no limit).
void shell_adaptive_limit(u32* num, u32* den);
// The enabled gamepad shortcut actions, bit per action.
u32 shell_pad_shortcut_mask();
// The rumble pulse of port 0 or 1 (null above 1).
struct RumblePulse;
const RumblePulse* shell_rumble_pulse(u32 port);
// Pacing: fixed-pacing flag, guest frame period and pacing period (ms) and
// the vsync mode.
struct ShellPacingValues {
    bool fixed = false;
    double guest_period_ms = 1000.0 / 59.94;
    double pacing_period_ms = 1000.0 / 59.94;
    s32 vsync = 1;
};
ShellPacingValues& shell_pacing_values();
// Temporal blending as the setters chose it.
struct ShellBlendValues {
    s32 renderer = -1;  // 1 = OpenGL chosen by a setter, -1 untouched
    s32 on = 0;
    s32 rate = 0;
    s32 mode = 0;
    s32 source = 0;
};
const ShellBlendValues& shell_blend_values();
s32 shell_auto_fmv_skip();
const std::string& shell_bezel_path();
// The mod's load-acceleration and disc-speed values (-1: none).
void shell_mod_load_values(s32* multiplier, s32* release_frames, s32* divisor, s32* budget);
void shell_reset_mod_load_values();
s32 shell_smooth_60fps();
// The mod's texture-filter override (-1: none) and its reset.
s32 shell_texture_filter();
void shell_reset_texture_filter();

// ---- Display geometry --------------------------------------------------------

// The display settings start-up took from the configuration and the game
// description: the initial aspect, the sprite-tag and HUD-squash options,
// the field-of-view scale, and a split view that keeps the projection.
void shell_set_display_options(u32 aspect_num, u32 aspect_den, s32 sprite_tags, bool hud_squash, double fov_scale,
                               bool split_projection);
void shell_set_native_wide(bool on);
s32 shell_native_wide();
s32 shell_set_display_aspect(u32 num, u32 den, bool adaptive);
// Recomputes the widescreen projection and presentation mode.
void shell_update_display_geometry();
// The frame step's window aspect: with the adaptive aspect on, the display
// aspect follows the window's shape.
void frame_window_aspect();
// Marks the geometry cache stale (mode -1).
void shell_invalidate_display_geometry();
// The cached geometry: mode (-1 stale), numerator, denominator.
void shell_display_geometry(s32* mode, s32* num, s32* den);
// The boot 4:3 hold until the game's entry.
bool shell_boot_hold();
void shell_clear_boot_hold();
s32 shell_set_window_size(s32 width, s32 height);
void shell_video_info(s32* preset_lines, s32* reference_lines, s32* requested_scale, s32* hidpi, s32* window_w,
                      s32* window_h, s32* drawable_w, s32* drawable_h);
void shell_render_thread_info(s32* dynamic, s32* level, s32* floor, s32* ceiling);

// ---- Present shot --------------------------------------------------------------

s32 shell_request_present_shot(const char* path);
s32 shell_take_present_shot(char* buffer, s32 size);
void shell_present_shot_done(bool ok);
s32 shell_present_shot_seq();
s32 shell_present_shot_ok();

// ---- Diagnostics accessors ---------------------------------------------------

s32 shell_stack_profile_json(char* buffer, s32 size);
// The frame telemetry's stack-depth reading of a frame; every 128th frame's
// reading is kept in a 512-entry ring.
void shell_stack_profile_sample(u32 frame, u32 kilobytes);
struct PresentRecord;
u64 shell_present_ring_count();
s32 shell_present_ring_entry(u64 seq, PresentRecord* out);
struct LoadTransitionRecord;
// Load acceleration and its audio sink: 0 or 1 switches, anything else only
// reads; the switch as it now stands.
s32 shell_turbo_loads_enabled(s32 on);
u64 shell_turbo_frames();
s32 shell_turbo_audio_sink_enabled(s32 on);
// The sink discards SPU output this frame; the frames it discarded so far.
s32 shell_turbo_audio_sink_active();
u64 shell_turbo_discarded_frames();
u64 shell_load_transition_count();
s32 shell_load_transition(u64 seq, LoadTransitionRecord* out);
s32 shell_debug_key_text(s32 key, char* buffer, s32 size);

// ---- Dynamic-resolution glue -------------------------------------------------

s32 dynres_force_level(s32 level);
void dynres_apply_level(s32 level);
s32 dynres_status_json(char* buffer, s32 size);
// The last step dynres_apply_level recorded (tests, the status).
struct DynresStepRecord {
    s32 from = 0, to = 0;
    double ms = 0;
    bool stepped = false;
    u64 steps = 0;
};
const DynresStepRecord& dynres_last_step();

// Back to the start values (tests).
void shell_service_reset();

// Temporal frame blending inside the GL present stage: the settings the
// renderer's setters keep, the two-frame history of captured guest frames,
// the present loop that shows mixes of the two at the host's rate, and the
// blended present itself. Touched only by the thread that owns the GL
// context.
#pragma once

#include "gl/gl_api.h"
#include "gl/present/present_schedule.h"
#include "kelvane/types.h"

#include <string>

struct BlendSettings {
    s32 on = 0;
    double host_hz = 0.0;     // the display refresh at the last set_interpolation
    double present_hz = 0.0;  // presents per second (0 when off)
    double guest_hz = 0.0;    // guest frames per second (0 when off)
    bool adaptive = false;    // mode 1: snap where the frames differ strongly
    bool hold_mode = false;   // mode 2: weight 1 (in-betweens come from render passes)
    s32 flip_source = 0;      // 1: follow guest frame flips (the cadence)
    s32 held = 0;             // suspended by present_set_blend_hold
    s32 diag = 0;             // PSX_GL_INTERP_DIAG: the cadence line every 5 s
};

struct BlendHistory {
    GLuint textures[3] = {};
    GLuint read_fb = 0, draw_fb = 0;
    s32 latest = 0, previous = 0, count = 0;
    s32 capture_w = 0, capture_h = 0, source_w = 0, source_h = 0;
    s32 native_wide = 0, fixed_aspect = 0, linear = 0;
    s32 display_x = -1, display_y = -1;  // the last display key
    PresentSchedule schedule{};
    PresentCadence cadence{0, 1, 0};
    double phase = 0.0, weight = 1.0;
    s32 vr_active = 0;  // the VR session state at the last check
};

struct BlendCounters {
    u64 captures = 0, repeats = 0, presents = 0;
    u64 missed = 0;  // presents finished more than a host period after their time
    u64 wait_ticks = 0;
    // The cadence line: its clock and the counts at its last print.
    u64 line_ticks = 0, line_captures = 0, line_presents = 0;
};

extern BlendSettings gl_blend;
extern BlendHistory gl_blend_history;
extern BlendCounters gl_blend_counters;

// The blended present: previous and latest capture mixed by `weight` (0 the
// previous frame, 1 the latest) with the blend mode; 1 when a frame was
// presented.
int present_blend_draw(GLuint previous, GLuint latest, float weight, int mode);
// The present loop after a frame was taken: the presents the schedule places
// before the next guest frame, each at its time, then the wait for the
// frame's end.
void present_blend_run();
// Waits on the performance counter until `deadline`: sleeps while at least
// 301 us remain (to 200 us before it), polls the rest.
void present_blend_wait_until(u64 deadline);
// The sleep the waits use (psx_sleep_us; tests script the clock through it).
void present_blend_set_sleep(void (*sleep_us)(u32 us));
// The name of a blend image dump: "%s/g%03llu_%02u_a%05u.png".
std::string present_blend_dump_name(const char* dir, u64 sequence, unsigned image, unsigned weight);
// The blend program's GL objects deleted; every setting, the history and the
// counters back to their start (renderer start, shutdown and tests).
void present_blend_release();
void present_blend_settings_reset();

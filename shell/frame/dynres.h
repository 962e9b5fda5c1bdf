// Dynamic resolution: the start-up set-up, the per-frame feed of the
// controllers, and the scale rule for a number of output lines.
#pragma once

#include "kelvane/types.h"

struct DynresLoadController;
struct DynresCostController;

// The internal scale for `requested` output lines (-1: match `target`, the
// display's lines; 1 or below 2: native) over `base` lines per scale step
// (0 or less: 240), at most `maximum`, with supersampling in per mille
// (above 1000 multiplies the lines, capped at 4000). At least 1.
int internal_scale_for_lines(int requested, int base, int target, int maximum, int permille);

// What the set-up reads from the renderer, the settings and the display.
struct DynresSetupInputs {
    bool opengl = false;     // the OpenGL backend runs
    int max_level = 0;       // dynres_max_level()
    bool requested = false;  // PSX_DYNRES, else the setting
    int min_lines = 720;     // PSX_DYNRES_MIN, else the setting; -1: the internal resolution
    int internal_lines = 0;  // PSX_INTERNAL_RESOLUTION, else the mods', else the setting (0: none)
    int display_lines = 0;   // the primary display's height in pixels (0: unknown)
    int base_lines = 240;    // the reference line count
    int force = 0;           // PSX_DYNRES_FORCE
    const char* trace_path = nullptr;  // PSX_DYNRES_TRACE
};

// Sets up the dynamic-resolution controllers after the renderer is up.
void dynres_setup();
void dynres_setup_from(const DynresSetupInputs& in);
// Whether the per-frame feed runs.
bool dynres_active();
int dynres_min_level();

// One frame as the feed measures it.
struct DynresFrameInputs {
    u64 ticks = 0, frequency = 1;
    u64 cost[6] = {};         // dynres_cost_counters
    double period_ms = 0;     // the pacing period
    bool game_entered = false;
    bool no_display = false;  // disabled or 24-bit
    bool fast = false;        // fast forward, load acceleration or movie skipping
    bool movie = false;       // an MDEC decode within the last two frames
    bool overlay_compile = false;
    int window_w = 0, window_h = 0;
    // Threaded mode: the render thread's frame cost counters and its
    // producer waits (back-pressure and a full ring), all growing.
    bool threaded = false;
    u64 timed_frames = 0, cost_ns = 0, cpu_ns = 0, gpu_ns = 0, wait_ns = 0;
    // Frame generation's totals (frame_gen_timing), all growing: generated
    // frames, timed generations and their nanoseconds.
    u64 gen_frames = 0, gen_samples = 0, gen_ns = 0;
};

// The per-frame feed of the frame hook; ends by applying the chosen level.
void dynres_feed_frame();
// The feed for one measured frame; answers the level it chose.
int dynres_feed_with(const DynresFrameInputs& in);
// Holds the feed for `seconds` with `reason` (a save-state load).
void dynres_feed_hold(double seconds, const char* reason);
// Pacer time the feed counts as waiting, in ms.
void dynres_add_wait_ms(double ms);
// A level switch dynres_apply_level made: reported in the trace, and its
// time is not counted as load.
void dynres_feed_note_step(int from, int to, double seconds);

// The controllers (the load controller drives direct mode).
DynresLoadController* dynres_load_controller();
DynresCostController* dynres_cost_controller();
// Forces `level` on the active controller (0 releases the force); answers
// the level to apply.
int dynres_controller_force(int level);
// The decision label of the last hold ("" when none).
const char* dynres_hold_label();
double dynres_hold_until();

// Plain render passes between two guest frames: how many fit into the coming
// frame interval and at which phases, what one pass costs, and the
// in-between presents that show a promoted generation of pass images at the
// host's present times. The planning, the cost tracker and the image
// bracket are pure; the entry points that read the present path live beside
// it (gl/present/present_inbetween.cpp). Times are performance-counter ticks.
#pragma once

#include "kelvane/types.h"

// What the planner knows about the coming interval (ticks).
struct PassPlanInput {
    double next_present;     // the next host present
    double present_period;   // ticks per host present
    double interval_start;   // where the planned frames begin
    double interval_length;  // how long they last
    double cost_per_pass;    // 0: unknown
    double budget;           // ticks the passes may take; below 0: no limit
    u32 capacity;            // phases the caller can take
};

// The last plan as the diagnostics read it (milliseconds).
struct PassPlanStats {
    u64 plans, frame, zero_credit_refusals;
    double idle_ms, present_ms, prior_pass_ms, present_reserve_ms, spare_ms, frame_ms, cost_ms, budget_ms;
    u32 wanted, planned;
};

// What one plain pass costs: the median of three samples, then a running
// average; samples of passes that had to create GL objects are left out
// (eight in a row at most).
struct PassCostTracker {
    double estimate;  // ticks
    double samples[3];
    u32 count;     // samples taken, 0..3
    u32 skips;     // samples left out in a row
    u32 counter;   // plans since the last sample or re-probe
    u32 cooldown;  // plans between re-probes; 0 = 30
    double reference;  // the estimate a re-probe started from
    s32 w, h;          // the capture size the samples belong to
};

// In-between presents from pass images, in this order.
struct PassDiag {
    u64 promotions, pass_presents, blended_presents, expired, unmatched_flips, early_presents;
    u64 cost_us, frame_images, late_presents, cost_rewarms;
};

// ---- pure ----------------------------------------------------------------

// The phases (16.16 fractions of the interval, 1..65535) of the host presents
// that fall inside the interval, at most capacity and 16 of them, spread
// evenly and cut to what the budget pays for; the number written.
// `candidates` gets the number of presents that fell inside.
u32 pass_plan_phases(const PassPlanInput* input, u32* out, u32* candidates);
// The ticks passes may take: the given share (at most 1) of what was spare
// and what passes took before, never above the interval.
double pass_budget_ticks(double spare, double prior, double length, double fraction);
// The budget share in percent: PSX_RENDER_PASS_BUDGET when 5..100, else 80.
int pass_budget_percent();

void pass_cost_clear(PassCostTracker* t);
// One pass's cost; `created`: the pass made GL objects.
void pass_cost_push(PassCostTracker* t, double sample, bool created);
// The estimate once three samples were taken, else 0.
double pass_cost_estimate(const PassCostTracker* t);
// Counts a plan; true when it is time to measure the cost afresh (the
// samples start over).
bool pass_cost_reprobe_due(PassCostTracker* t);

// The two images of a generation that bracket `phase` (frames) and where the
// phase lies between them; 0 past 4 frames (or not a number). Within 1/256
// of an image that image is shown alone; hold shows the lower one.
int pass_image_bracket(const u32* alphas, u32 n, double phase, int hold, u32* lo, u32* hi, double* fraction);
int pass_image_bracket_checked(const u32* alphas, u32 n, double phase, u32* lo, u32* hi, double* fraction);
// Without the 4-frame limit.
int pass_image_bracket_unchecked(const u32* alphas, u32 n, double phase, u32* lo, u32* hi, double* fraction);

// The host's performance counter in nanoseconds.
u64 frame_gen_clock_ns();

// ---- helpers of the present path ----------------------------------------

// The index of the set bit among the first min(n, 32) whose stamp is the
// smallest (the earliest on ties); -1 when none.
int present_pick_oldest(u32 mask, const u64* stamps, int n);
// A generation (flip, a, b: its position, c, d, e: wide flag and size) still
// shows what the present path shows (f, g: position, h, i, j): same wide
// flag and size, and the same position unless the flip was shown.
int present_same_display(int flip, int a, int b, int c, int d, int e, int f, int g, int h, int i, int j);
// A running average of swap times: a negative or not-a-number sample leaves
// it, the first sample starts it, later ones weigh a quarter.
double present_smooth_alpha(double average, double sample);

// ---- entry points (beside the GL present path) ----------------------------

// Plans plain passes over `frames` guest frames starting `frame_offset`
// frames after the next one: writes up to `capacity` phases to `out_alphas`
// and returns their number; `candidates` gets the presents that fell inside.
u32 pass_plan(u32 frames, u32 frame_offset, u32* out_alphas, u32 capacity, u32* candidates);
// Records one plain pass's cost (ticks).
void pass_note_cost(double ticks);
void pass_cost_stats(PassPlanStats* out);
// Presents the in-between frames that are due (after each plain pass).
void pass_service_presents();
// Presents the shown generation at `time` (ticks); 1 when it presented.
int pass_present_inbetween(u64 time);
void pass_diag(PassDiag* out);

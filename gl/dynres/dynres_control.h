// The two dynamic-resolution controllers: pure arithmetic that picks an
// internal scale level (1..32) from per-frame samples. The load controller
// judges how busy the emulation thread is (direct mode); the cost controller
// judges how much of each frame the render thread's drawing costs (threaded
// mode). Both predict the cost at another level as
//   cost x (share x N^2 / L^2 + (1 - share)),
// check each step two windows later, and block levels and down steps that
// did not help. Times are seconds on the caller's clock.
#pragma once

#include "kelvane/types.h"

constexpr int DYNRES_LEVELS = 33;  // per-level tables, levels 0..32

struct DynresLoadParams {
    double window;            // frame time that closes a window
    double late_factor;       // interval > frame time x this: late
    double gap_factor;        // interval > frame time x this: a gap
    double gap_hold;          // hold-off after a gap
    double busy_load;         // busy with enough late frames...
    s32 busy_late;            // ...this many
    double busy_two_windows;  // busy when two windows in a row exceed it
    double down_target;       // target load after a down step
    double down_gap;          // least time between down steps
    s32 down_late_fast;       // late frames that allow a down step sooner
    double strike_ratio;      // useful share of the predicted drop
    double undo_delay;        // delay before undoing a useless down step
    double down_block_first, down_block_max, down_block_age;
    double up_load;           // predicted load one level up that is headroom
    double up_time;           // headroom time before a step up
    double up_after_up, up_after_down;
    double level_block_window;  // a level left this soon after entry is blocked
    double level_block_reset, level_block_max, level_block_age;
    double initial_share, share_weight;
    double switch_cost;  // first estimate of one level switch
};

struct DynresCostParams {
    double window;
    double over_margin;        // load >= 1 - this: over budget
    s32 over_windows;          // over-budget windows before a down step
    double over_interval;      // load >= this: step at once
    double queue_behind;       // queue share >= this: render thread behind
    double queue_clear;        // queue share below this: no back-pressure
    double guest_pace_factor;  // interval > frame time x this: the guest paces
    double guest_bound_factor; // cost per frame < interval x this: guest-bound
    double up_load, up_time, up_after_step;
    double strike_ratio;
    double down_block_first, down_block_max, down_block_age;
    double strike_expiry;
    double level_block_window, level_block_reset, level_block_max, level_block_age;
    double initial_share, share_weight;
    double gap_factor, gap_hold;
    double costed_share;  // a window needs cost for this share of its frames
    double descent_period;  // fast descent after arming (0: off)
    double descent_target;  // target load of a fast descent
};

// The step a controller checks in the second window after it.
struct DynresPendingStep {
    s32 from = 0, to = 0, windows = 0, down = 0;
    double load_before = 0, predicted = 0, queue_before = 0;
};

struct DynresLevelTable {
    double entry[DYNRES_LEVELS];
    double block_end[DYNRES_LEVELS];
    double block_duration[DYNRES_LEVELS];
};

struct DynresLoadController {
    DynresLoadParams p;
    s32 minimum, maximum, current, forced;
    double share;
    double sum_frame, sum_busy, sum_interval;
    s32 frames, late;
    double last_load, last_rate;
    s32 last_late;
    double previous_load;
    double hold_until;
    double headroom;
    s32 armed, pending;
    double last_step, last_down;
    s32 last_step_up;
    DynresLevelTable levels;
    double down_blocked_until, next_down_block, last_down_block;
    DynresPendingStep step;
    s32 undo_level;
    double undo_time;
    double switch_cost;
    u64 downs, ups, undos, level_blocks, windows, resets;
    u64 decisions;  // grows with every reason set after the start
    const char* reason;
    double reason_time;
};

struct DynresLoadSample {
    double frame_time, interval, busy;
    s32 skip;
};

struct DynresCostController {
    DynresCostParams p;
    s32 minimum, maximum, current, forced;
    double share;
    double sum_frame, sum_interval, sum_cost, sum_wait, sum_gpu;
    s32 frames, costed;
    double last_load, last_cpu_load, last_queue_share, last_guest_rate;
    s32 last_valid, guest_bound, over, over_run;
    double hold_until, headroom, last_step, last_down;
    DynresLevelTable levels;
    double down_blocked_until, next_down_block, last_down_block;
    s32 pending;
    DynresPendingStep step;
    s32 strike, strike_level;
    double strike_time;
    s32 descent_armed;
    double descent_deadline;  // < 0: not yet set
    s32 descent_used;
    u64 downs, ups, undos, level_blocks, windows, resets, guest_bound_windows, discarded, fast_descents;
    u64 decisions;
    const char* reason;
    double reason_time;
};

struct DynresCostSample {
    double frame_time, interval;
    s32 frames;
    double cost, queue_wait;
    s32 skip;
    double gpu;
};

void dynres_load_defaults(DynresLoadParams* p);
void dynres_cost_defaults(DynresCostParams* p);

// Both answer the reason text "start".
const char* dynres_load_init(DynresLoadController* c, const DynresLoadParams* p, int floor, int maximum, int start);
const char* dynres_cost_init(DynresCostController* c, const DynresCostParams* p, int floor, int maximum, int start);

int dynres_load_sample(DynresLoadController* c, double now, const DynresLoadSample* s);
int dynres_cost_sample(DynresCostController* c, double now, const DynresCostSample* s);

// A level below 1 releases the force; answers the level to apply.
int dynres_load_force(DynresLoadController* c, int level);
int dynres_cost_force(DynresCostController* c, int level);

// Drops the window and holds samples off until now + hold (never earlier
// than a hold already set).
void dynres_load_reset_window(DynresLoadController* c, double now, double hold);
void dynres_cost_reset_window(DynresCostController* c, double now, double hold);

double dynres_load_block_remaining(const DynresLoadController* c, int level, double now);
double dynres_cost_block_remaining(const DynresCostController* c, int level, double now);

double dynres_load_predict(const DynresLoadController* c, double cost, int from, int to);
double dynres_cost_predict(const DynresCostController* c, double cost, int from, int to);

// The highest level below `level` whose area-scaled load meets the fast
// descent's target; else the minimum.
int dynres_cost_fit_level(const DynresCostController* c, double load, int level);
void dynres_cost_arm_descent(DynresCostController* c);

// Moves the switch-cost estimate 30 % of the way to a measured switch time;
// answers the previous estimate.
double dynres_ema_update(DynresLoadController* c, double switch_time);

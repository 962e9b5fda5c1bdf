// Frame generation's pacing rules: how many in-betweens fit a guest frame,
// when each is due, and the three brakes on generation (the breaker that
// pauses it after trouble, the ceiling on in-betweens per real frame, and the
// cost window that keeps measured cost inside the budget). Every rule takes
// the time as an argument; the render thread passes the renderer clock.
#pragma once

#include "kelvane/types.h"

// ---- rates and deadlines ----

// Host refreshes per second that the in-betweens of a guest frame of
// `period_s` can use: host_hz itself when either value is not positive.
double frame_gen_present_rate(double period_s, double host_hz);
// In-betweens that fit one guest frame (0 when none): at most slots - 1 and
// the ceiling, and as many as the free share of the period pays for.
int frame_gen_inbetween_count(double period_s, double rate, double real_cost, double gen_cost, double fraction,
                              int ceiling);
// Time between in-betweens in seconds.
double frame_gen_frame_period(double period_s, double host_hz, int n);
// The next in-between's time: keeps the cadence when the previous one is
// less than half a spacing late, else restarts it from now.
u64 frame_gen_next_deadline(u64 previous, u64 now, u64 spacing);
// The phase (0..1) of the in-between shown `elapsed` after the flip; 0
// when it would fall at or beyond 0.985 of the period.
double frame_gen_phase(double elapsed, double spacing, double period);

// ---- breaker ----

struct FrameGenBreaker {
    double until = -1e30;
    double hold = 0;
    double last_end = -1e30;
    double initial_hold = 0, max_hold = 0, window = 0;
    s32 trips = 0;
    const char* reason = nullptr;
};

void frame_gen_breaker_init(FrameGenBreaker* b, double initial, double max, double window);
// A trip holds generation; trips within `window` of the last hold's end
// double the hold up to the maximum. A hold in progress is left as it is.
void frame_gen_breaker_trip(FrameGenBreaker* b, double now_s, const char* reason);
int frame_gen_breaker_expired(const FrameGenBreaker* b, double now_s);

// ---- ceiling ----

struct FrameGenCeiling {
    s32 current = 0;
    s32 limit = 0;
    double last_step = -1e30;
    double step = 0;
};

void frame_gen_ceiling_init(FrameGenCeiling* c, int limit, double step);
// Falls below n (1 and 2 both count as 2) when it is not already lower.
void frame_gen_ceiling_lower(FrameGenCeiling* c, int n, double now_s);
// Climbs one step per `step` seconds back to the limit; answers the current value.
int frame_gen_ceiling_advance(FrameGenCeiling* c, double now_s);

// ---- cost window ----

struct FrameGenCostWindow {
    double cost = 0;  // smoothed, seconds
    s32 samples = 0, cold = 0, probes = 0, skip = 0, probing = 0;
    double overrun_since = -1;
    double probe_start = 0;
    double backoff = 0, initial_backoff = 0, max_backoff = 0;
    s32 clamp_growth = 0;
};

void frame_gen_window_init(FrameGenCostWindow* w, double initial_backoff, double max_backoff);
// The next n samples are warm-up and are not counted.
void frame_gen_cost_skip(FrameGenCostWindow* w, int n);
void frame_gen_cost_update(FrameGenCostWindow* w, double sample_s, double budget_s);
// The cost to plan with (0: plan as if none were known, a probe).
double frame_gen_overrun_check(FrameGenCostWindow* w, double now_s, double budget_s);

// ---- guest lateness ----

struct FrameGenLateCheck {
    double expected = 0;
    s32 started = 0;
};

// 1 when the guest frame ending at now_s came more than slack_s after it was due.
int frame_gen_guest_late(FrameGenLateCheck* c, double now_s, double period_s, double slack_s);

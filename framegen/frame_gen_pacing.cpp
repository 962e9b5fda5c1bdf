// Frame generation's pacing rules (framegen/frame_gen_pacing.h).
#include "framegen/frame_gen_pacing.h"

#include "framegen/frame_gen_settings.h"

#include <algorithm>
#include <cmath>

// Decides by arithmetic on times and costs how many in-betweens to make, when they are due and
// when to hold back. The count rule weighs the slots of a guest frame against measured cost, while
// the breaker, the ceiling and the cost window keep their own state between calls. Their init
// calls must come first, since they set the holds, limits and backoffs.
double frame_gen_present_rate(double period_s, double host_hz) {
    if (!(period_s > 0) || !(host_hz > 0)) return host_hz;
    return frame_gen_rate_multiple(period_s, host_hz) / period_s;
}

// A 50 ms period at 60 Hz has 3 slots, so at most 2 in-betweens. With a fraction of 0.85 and a
// real cost of 10 ms, 32.5 ms are free, and at 20 ms each that pays for one.
int frame_gen_inbetween_count(double period_s, double rate, double real_cost, double gen_cost, double fraction,
                              int ceiling) {
    if (!(rate > 0) || !(period_s > 0) || ceiling <= 0) return 0;
    const double slots = std::floor(rate * period_s + 0.5);
    if (!(slots > 1)) return 0;
    const int limit = static_cast<int>(std::min(slots - 1, static_cast<double>(ceiling)));
    const double free = period_s * fraction - std::max(real_cost, 0.0);
    if (!(free > 0)) return 0;
    // A cost of zero means unknown: one in-between is tried if a third of the period is free.
    if (!(gen_cost > 0)) return free >= period_s / 3 ? 1 : 0;
    const double m = std::floor(free / gen_cost);
    if (m >= limit) return limit;
    return m > 0 ? static_cast<int>(m) : 0;
}

double frame_gen_frame_period(double period_s, double host_hz, int n) {
    if (host_hz > 0) return 1.0 / host_hz;
    if (period_s > 0 && n > 0) return period_s / (n + 1);
    return std::max(period_s, 0.0);
}

u64 frame_gen_next_deadline(u64 previous, u64 now, u64 spacing) {
    // With a spacing of 16, a deadline of 100 met at 107 leads to 116, but met at 108 to 124.
    if (previous != 0 && previous <= now && now - previous < spacing / 2) return previous + spacing;
    return now + spacing;
}

double frame_gen_phase(double elapsed, double spacing, double period) {
    if (period == 0) return 0;
    const double x = (elapsed + spacing) / period;
    return x < 0.985 ? x : 0;
}

// ---- breaker ----

void frame_gen_breaker_init(FrameGenBreaker* b, double initial, double max, double window) {
    *b = FrameGenBreaker{};
    b->initial_hold = initial;
    b->max_hold = max;
    b->window = window;
}

void frame_gen_breaker_trip(FrameGenBreaker* b, double now_s, const char* reason) {
    ++b->trips;
    b->reason = reason;
    // During a hold the trip is counted and its reason kept, but the end does not move.
    if (b->until > now_s) return;
    if (b->hold > 0 && now_s - b->last_end <= b->window)
        b->hold = std::min(2 * b->hold, b->max_hold);
    else
        b->hold = b->initial_hold;
    b->until = b->last_end = now_s + b->hold;
}

int frame_gen_breaker_expired(const FrameGenBreaker* b, double now_s) { return now_s >= b->until ? 1 : 0; }

// ---- ceiling ----

void frame_gen_ceiling_init(FrameGenCeiling* c, int limit, double step) {
    c->limit = c->current = limit;
    c->step = step;
    c->last_step = -1e30;
}

void frame_gen_ceiling_lower(FrameGenCeiling* c, int n, double now_s) {
    if (n <= 0) return;
    // Treating 1 as 2 keeps the ceiling from being lowered to zero.
    const int m = std::max(n, 2);
    if (c->current >= m) c->current = m - 1;
    c->last_step = now_s;
}

int frame_gen_ceiling_advance(FrameGenCeiling* c, double now_s) {
    while (c->current < c->limit && now_s - c->last_step >= c->step) {
        ++c->current;
        // Adding the step keeps the unused time: lowered at 10 s with a step of 2 s, a call at 15
        // s climbs twice and leaves 1 s towards the next climb.
        c->last_step = c->last_step < -1e29 ? now_s : c->last_step + c->step;
    }
    return c->current;
}

// ---- cost window ----

void frame_gen_window_init(FrameGenCostWindow* w, double initial_backoff, double max_backoff) {
    *w = FrameGenCostWindow{};
    w->backoff = w->initial_backoff = initial_backoff;
    w->max_backoff = max_backoff;
}

void frame_gen_cost_skip(FrameGenCostWindow* w, int n) { w->skip = std::max(w->skip, n); }

void frame_gen_cost_update(FrameGenCostWindow* w, double sample_s, double budget_s) {
    if (!(sample_s > 0)) return;
    if (w->skip > 0) {
        --w->skip;
        ++w->cold;
        return;
    }
    ++w->samples;
    if (w->probing) {
        w->cost = sample_s;
        w->probing = 0;
        if (budget_s > 0 && sample_s > budget_s)
            w->backoff = std::min(2 * w->backoff, w->max_backoff);
        else
            w->backoff = w->initial_backoff;
    } else if (w->cost > 0) {
        // The cap lets one sample raise the mean to at most 1.6 times its value: a mean of 2 ms
        // and a sample of 20 ms give 3.2 ms.
        const double sample = w->clamp_growth ? std::min(sample_s, 4 * w->cost) : sample_s;
        w->cost = 0.8 * w->cost + 0.2 * sample;
    } else {
        w->cost = sample_s;
    }
    if (budget_s <= 0 || w->cost <= budget_s) w->overrun_since = -1;
}

double frame_gen_overrun_check(FrameGenCostWindow* w, double now_s, double budget_s) {
    if (!(w->cost > 0)) return 0;
    if (w->probing) {
        // Until a sample arrives the old cost stands; after a whole backoff without one the probe
        // is dropped and the overrun wait starts anew.
        if (now_s - w->probe_start < w->backoff) return w->cost;
        w->probing = 0;
        w->overrun_since = now_s;
    }
    if (budget_s > 0 && w->cost > budget_s) {
        if (w->overrun_since < 0) {
            w->overrun_since = now_s;
            return w->cost;
        }
        // An overrun that has lasted the backoff answers 0, so the planner may try one in-between
        // and a fresh sample can replace the mean.
        if (now_s - w->overrun_since >= w->backoff) {
            w->overrun_since = w->probe_start = now_s;
            w->probing = 1;
            ++w->probes;
            return 0;
        }
        return w->cost;
    }
    w->overrun_since = -1;
    return w->cost;
}

// ---- guest lateness ----

int frame_gen_guest_late(FrameGenLateCheck* c, double now_s, double period_s, double slack_s) {
    if (!(period_s > 0)) return 0;
    if (!c->started) {
        c->started = 1;
        c->expected = now_s + period_s;
        return 0;
    }
    if (now_s > c->expected + slack_s) {
        // Restarting from now reports one delay once, not again for the frames that follow it.
        c->expected = now_s + period_s;
        return 1;
    }
    if (now_s < c->expected - period_s)
        c->expected = now_s + period_s;
    else
        c->expected += period_s;
    return 0;
}

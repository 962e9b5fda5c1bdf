// The dynamic-resolution controllers (see dynres_control.h).
#include "gl/dynres/dynres_control.h"

#include <algorithm>
#include <cstring>

namespace {

// Stands for "never happened" in the time fields. Elapsed times measured from it come out huge,
// and a block ending at it is long over, so no separate flag is needed.
constexpr double kLongAgo = -1e9;
// Slack for comparisons on summed frame times: thirty frames of 1/60 may add up to a hair under
// 0.5, and without it such a window would need one frame more to close.
constexpr double kEps = 1e-9;

void levels_init(DynresLevelTable* t, double duration) {
    for (int i = 0; i < DYNRES_LEVELS; ++i) {
        t->entry[i] = kLongAgo;
        t->block_end[i] = kLongAgo;
        t->block_duration[i] = duration;
    }
}

// A level left by a down step soon after it was entered is blocked for its
// block duration, which doubles (up to `longest`) for the next time.
bool levels_block_on_leave(DynresLevelTable* t, int level, double now, double window, double longest) {
    bool blocked = false;
    // Only up steps record an entry time. A level reached in another way, with its entry still far
    // in the past, is not blocked when it is left.
    if (now - t->entry[level] < window) {
        t->block_end[level] = now + t->block_duration[level];
        t->block_duration[level] = std::min(2.0 * t->block_duration[level], longest);
        blocked = true;
    }
    t->entry[level] = kLongAgo;
    return blocked;
}

// A level held long enough forgets its block history.
void levels_age(DynresLevelTable* t, int level, double now, double age, double reset) {
    // A level with no recorded entry passes this test as well, so its block length returns to
    // `reset` at the first check.
    if (now - t->entry[level] >= age) {
        t->block_duration[level] = reset;
        t->entry[level] = kLongAgo;
    }
}

// Levels outside the table answer 0, and so does a block that has already ended; the result is
// never negative.
double block_remaining(const DynresLevelTable& t, int level, double now) {
    if (level < 0 || level >= DYNRES_LEVELS) return 0.0;
    return std::max(t.block_end[level] - now, 0.0);
}

// Splits the cost into a part that grows with the pixel area, the square of the level, and a fixed
// part. With share 0.6, a cost of 0.5 going from level 2 to 3 gives 0.5 * (0.6 * 2.25 + 0.4) =
// 0.875.
double predict(double share, double cost, int from, int to) {
    if (from <= 0 || to <= 0) return cost;
    const double ratio = static_cast<double>(to) * to / (static_cast<double>(from) * from);
    return cost * (share * ratio + (1.0 - share));
}

// The share moves toward what the measured change says about it.
void update_share(double* share, double weight, const DynresPendingStep& s, double load) {
    // Equal levels would make the area change zero and divide by it below, and a tiny earlier load
    // would turn noise into a large ratio.
    if (s.load_before <= 0.05 || s.from == s.to) return;
    const double area = static_cast<double>(s.to) * s.to / (static_cast<double>(s.from) * s.from) - 1.0;
    // Solves the formula of `predict` for the share. From level 2 to 1 the area change is -0.75; a
    // load falling from 0.8 to 0.5 gives (0.625 - 1) / -0.75 = 0.5. The clamp keeps one odd window
    // from claiming that nothing, or everything, depends on area.
    const double measured = std::clamp((load / s.load_before - 1.0) / area, 0.1, 0.95);
    *share += weight * (measured - *share);
}

// Blocks down steps for the next block length: the first one again when the
// last block is long past, else twice the last up to the longest.
void block_down_steps(double now, double first, double longest, double age, double* until, double* next,
                      double* last) {
    // With a first block of 10 and a longest of 160, repeated calls block for 10, 20, 40, 80, 160
    // and then 160 again. The age is counted from the start of the last block, not from its end.
    const double b = now - *last > age ? first : *next;
    *until = now + b;
    *next = std::min(2.0 * b, longest);
    *last = now;
}

// Keeps the pointer and not a copy of the text, so callers pass string literals. `decisions` also
// counts reasons that change no level.
template <class C>
void set_reason(C* c, const char* reason, double now) {
    c->reason = reason;
    c->reason_time = now;
    ++c->decisions;
}

// Counts a reset only when frames are really thrown away. The evaluate functions zero their sums
// themselves, so a window that ran to its end is not counted here.
template <class C>
void discard_window(C* c) {
    if (c->frames > 0) ++c->resets;
    c->sum_frame = c->sum_interval = 0;
    c->frames = 0;
}

void load_clear(DynresLoadController* c) {
    discard_window(c);
    c->sum_busy = 0;
    c->late = 0;
}

void cost_clear(DynresCostController* c) {
    discard_window(c);
    c->sum_cost = c->sum_wait = c->sum_gpu = 0;
    c->costed = 0;
}

// ---- Load controller ----------------------------------------------------------------

void load_step_up(DynresLoadController* c, double now) {
    // Filled in before `current` moves, since it needs the old level. Frames already in the window
    // stay there, so the next window to close can mix both levels; `load_evaluate` therefore
    // judges the step on the second one.
    c->step = DynresPendingStep{c->current, c->current + 1, 0, 0, c->last_load,
                                predict(c->share, c->last_load, c->current, c->current + 1), 0};
    c->pending = 1;
    ++c->current;
    c->levels.entry[c->current] = now;
    c->last_step = now;
    c->last_step_up = 1;
    c->headroom = 0;
    c->armed = 0;
    // A negative value means no earlier window: the two-window busy test must not use a load
    // measured at the old level.
    c->previous_load = -1;
    ++c->ups;
    set_reason(c, "headroom", now);
}

void load_step_down(DynresLoadController* c, double now, double load, const char* reason) {
    const DynresLoadParams& p = c->p;
    // Picks the highest lower level whose predicted load fits, else the minimum. From level 4 with
    // load 1.2, share 0.8 and a target of 0.7, level 3 predicts 0.78 and is passed over; level 2
    // predicts 0.48 and is taken.
    int target = c->minimum;
    for (int n = c->current - 1; n >= c->minimum + 1; --n) {
        if (predict(c->share, load, c->current, n) <= p.down_target) {
            target = n;
            break;
        }
    }
    // Must run before `current` changes, because the block falls on the level being left.
    if (levels_block_on_leave(&c->levels, c->current, now, p.level_block_window, p.level_block_max))
        ++c->level_blocks;
    c->step = DynresPendingStep{c->current, target, 0, 1, load, predict(c->share, load, c->current, target), 0};
    c->pending = 1;
    c->current = target;
    c->last_down = c->last_step = now;
    c->last_step_up = 0;
    c->headroom = 0;
    c->armed = 0;
    c->previous_load = -1;
    ++c->downs;
    set_reason(c, reason, now);
}

// Runs when a window is full. The sums are copied and zeroed first, so every return below leaves a
// fresh window. `sum_frame` is above zero here because samples without a positive frame time are
// not added.
int load_evaluate(DynresLoadController* c, double now) {
    const DynresLoadParams& p = c->p;
    const double frame_sum = c->sum_frame;
    const double load = c->sum_busy / frame_sum;
    const int late = c->late;
    c->last_load = load;
    c->last_rate = c->sum_interval > 0 ? c->frames / c->sum_interval : 0.0;
    c->last_late = late;
    ++c->windows;
    c->sum_frame = c->sum_busy = c->sum_interval = 0;
    c->frames = c->late = 0;

    bool decide = true;
    if (c->pending) {
        ++c->step.windows;
        // The first window after a step is not judged, as it may hold frames from before the step
        // or the cost of the switch itself.
        if (c->step.windows < 2) {
            decide = false;
        } else {
            c->pending = 0;
            const double predicted_drop = c->step.load_before - c->step.predicted;
            const double actual_drop = c->step.load_before - load;
            // Judges a down step by how much of the predicted drop arrived. With 0.4 predicted and
            // a ratio of 0.3 the load must fall by at least 0.12; a fall of 0.05 blocks down steps
            // and schedules an undo. The share is not updated from such a step.
            if (c->step.down && predicted_drop > 0 && predicted_drop * p.strike_ratio > actual_drop) {
                block_down_steps(now, p.down_block_first, p.down_block_max, p.down_block_age,
                                 &c->down_blocked_until, &c->next_down_block, &c->last_down_block);
                c->undo_level = c->step.from;
                c->undo_time = now + p.undo_delay;
                set_reason(c, "down step did not lower the load (not resolution-bound)", now);
            } else {
                update_share(&c->share, p.share_weight, c->step, load);
            }
        }
    }
    // While an undo waits for its time, no other step is decided. If the level to restore is
    // already the current one, the window goes on to the normal decisions below.
    if (c->undo_level) {
        c->previous_load = load;
        if (now < c->undo_time) return c->current;
        const int level = std::clamp(c->undo_level, c->minimum, c->maximum);
        c->undo_level = 0;
        if (level != c->current) {
            ++c->undos;
            c->current = level;
            c->last_step = now;
            // The undo raises the level, so the next up step has to wait the spacing that follows
            // an up step.
            c->last_step_up = 1;
            c->previous_load = -1;
            c->headroom = 0;
            c->armed = 0;
            set_reason(c, "undo", now);
            return c->current;
        }
    }
    levels_age(&c->levels, c->current, now, p.level_block_age, p.level_block_reset);
    const double previous = c->previous_load;
    // Stored before the early return, so the undecided window still serves as the earlier one in
    // the next two-window test.
    c->previous_load = load;
    if (!decide) return c->current;

    // Busy means a high load together with enough late frames in this window, or a load above the
    // other limit in two windows running.
    const bool busy = (load >= p.busy_load && late >= p.busy_late) ||
                      (load > p.busy_two_windows && previous > p.busy_two_windows);
    if (!busy) {
        if (c->current >= c->maximum) {
            c->headroom = 0;
            c->armed = 0;
            return c->current;
        }
        // Headroom is nominal frame time gathered over unbroken good windows. One late frame, or a
        // next level predicted too expensive, starts it again from zero.
        if (late > 0 || predict(c->share, load, c->current, c->current + 1) > p.up_load)
            c->headroom = 0;
        else
            c->headroom += frame_sum;
        const double since = now - c->last_step;
        // Only arms the up step. `dynres_load_sample` takes it at a later frame with enough spare
        // time for the switch. `current` is below the maximum here, so the index of the next level
        // stays inside the table.
        c->armed = c->headroom >= p.up_time - kEps && since >= (c->last_step_up ? p.up_after_up : p.up_after_down) &&
                   now >= c->levels.block_end[c->current + 1];
        return c->current;
    }
    c->headroom = 0;
    c->armed = 0;
    // Many late frames skip the minimum gap between down steps, but not a block on down steps.
    if (c->current > c->minimum && now >= c->down_blocked_until &&
        (now - c->last_down >= p.down_gap || late >= p.down_late_fast))
        load_step_down(c, now, load, late < p.busy_late ? "busy for two windows" : "busy with late frames");
    return c->current;
}

// ---- Cost controller ----------------------------------------------------------------

void cost_step(DynresCostController* c, double now, int to, double load, double queue, const char* reason) {
    // Takes steps in both directions. The pending record and the block for the level being left
    // both use the old `current`, so they come before it is changed.
    const DynresCostParams& p = c->p;
    const bool down = to < c->current;
    c->step = DynresPendingStep{c->current, to, 0, down ? 1 : 0, load, predict(c->share, load, c->current, to), queue};
    c->pending = 1;
    if (down) {
        if (levels_block_on_leave(&c->levels, c->current, now, p.level_block_window, p.level_block_max))
            ++c->level_blocks;
        c->last_down = now;
        ++c->downs;
    } else {
        c->levels.entry[to] = now;
        ++c->ups;
    }
    c->current = to;
    c->last_step = now;
    c->over_run = 0;
    c->headroom = 0;
    set_reason(c, reason, now);
}

int cost_evaluate(DynresCostController* c, double now) {
    const DynresCostParams& p = c->p;
    const double frame_sum = c->sum_frame, interval_sum = c->sum_interval;
    const double cost_sum = c->sum_cost, wait_sum = c->sum_wait, gpu_sum = c->sum_gpu;
    const int frames = c->frames, costed = c->costed;
    c->sum_frame = c->sum_interval = c->sum_cost = c->sum_wait = c->sum_gpu = 0;
    c->frames = c->costed = 0;
    ++c->windows;
    // With too few measured frames the window decides nothing, and the pending step is dropped
    // rather than judged on thin data. At a share of 0.5, a window of 30 frames needs 15 with a
    // cost.
    if (costed <= 0 || costed < p.costed_share * frames) {
        ++c->discarded;
        c->over_run = 0;
        c->headroom = 0;
        c->pending = 0;
        return c->current;
    }
    const double mean_frame = frame_sum / frames;
    const double mean_cost = cost_sum / costed;
    // The cost of one measured frame over the nominal frame time; 1.0 means that rendering takes
    // the whole frame.
    const double load = mean_cost / mean_frame;
    const double queue = interval_sum > 0 ? wait_sum / interval_sum : 0.0;
    c->last_load = load;
    c->last_cpu_load = ((cost_sum - gpu_sum) / costed) / mean_frame;
    c->last_queue_share = queue;
    c->last_guest_rate = interval_sum > 0 ? frames / interval_sum : 0.0;
    c->last_valid = 1;

    // The deadline is set by the first valid window after arming, not by the arming itself, so
    // windows without usable costs do not eat into the descent period.
    if (c->descent_armed && c->descent_deadline < 0)
        c->descent_deadline = now + p.descent_period;
    else if (c->descent_armed && now > c->descent_deadline)
        c->descent_armed = 0;

    // Frames come slower than their nominal time although the queue is clear and rendering fits
    // the real interval, so a lower scale would not speed them up. With a 16 ms frame, a 32 ms
    // interval, a 20 ms cost and factors of 1.5 and 0.8, the load is 1.25 and still does not count
    // as over budget.
    c->guest_bound = 0;
    const double mean_interval = interval_sum / frames;
    if (queue < p.queue_clear && mean_interval > mean_frame * p.guest_pace_factor &&
        mean_cost < mean_interval * p.guest_bound_factor) {
        c->guest_bound = 1;
        ++c->guest_bound_windows;
    }

    bool first_window = false, no_descent = false;
    if (c->pending) {
        ++c->step.windows;
        if (c->step.windows < 2) {
            first_window = true;
        } else {
            c->pending = 0;
            const double predicted_drop = c->step.load_before - c->step.predicted;
            // A queue that was full and is now clear counts as success, even when the cost of a
            // frame hardly fell.
            const bool queue_cleared = c->step.queue_before >= p.queue_behind && queue < p.queue_clear;
            if (c->step.down && predicted_drop > 0 && predicted_drop * p.strike_ratio > c->step.load_before - load &&
                !queue_cleared) {
                c->descent_armed = 0;
                // It takes two failed down steps to undo. If 4 to 3 fails, level 4 is remembered;
                // if 3 to 2 then fails as well, the level goes back to 4 and down steps are
                // blocked. A down step that delivers clears the strike, and so does time.
                if (c->strike) {
                    c->strike = 0;
                    block_down_steps(now, p.down_block_first, p.down_block_max, p.down_block_age,
                                     &c->down_blocked_until, &c->next_down_block, &c->last_down_block);
                    const int level = std::clamp(std::max(c->strike_level, c->step.from), c->minimum, c->maximum);
                    if (level != c->current) {
                        ++c->undos;
                        c->current = level;
                        c->last_step = now;
                    }
                    c->over_run = 0;
                    c->headroom = 0;
                    set_reason(c, "two down steps did not lower the cost: undone, down steps blocked", now);
                    return c->current;
                }
                c->strike = 1;
                c->strike_level = c->step.from;
                c->strike_time = now;
                no_descent = true;
                set_reason(c, "down step removed less than predicted (one strike)", now);
            } else if (c->step.down) {
                c->strike = 0;
            }
            update_share(&c->share, p.share_weight, c->step, load);
        }
    }
    if (c->strike && now - c->strike_time > p.strike_expiry) c->strike = 0;
    levels_age(&c->levels, c->current, now, p.level_block_age, p.level_block_reset);
    // The first window after a step updates the statistics and ages the level, but decides no
    // step.
    if (first_window) return c->current;

    c->over = !c->guest_bound && (queue >= p.queue_behind || load >= 1.0 - p.over_margin);
    if (c->over) {
        // Counted even while down steps are blocked, so a step can follow as soon as the block
        // ends.
        ++c->over_run;
        c->headroom = 0;
        if (c->current <= c->minimum) {
            set_reason(c, "over budget at the floor", now);
            return c->current;
        }
        if (now < c->down_blocked_until) return c->current;
        // A full queue or a load past `over_interval` acts in this window; a milder overrun must
        // last `over_windows` windows.
        const bool at_once = queue >= p.queue_behind || load >= p.over_interval;
        if (!at_once && c->over_run < p.over_windows) return c->current;
        const char* reason = at_once ? "render cost over the interval" : "render cost over budget";
        if (queue >= p.queue_behind) reason = "queue full (render thread behind)";
        int target = c->current - 1;
        // While the descent is armed, one step may skip several levels. The jump is taken when the
        // fitted level lies below the usual single step.
        if (c->descent_armed && !no_descent && (load >= p.over_interval || c->over_run >= p.over_windows)) {
            const int fit = dynres_cost_fit_level(c, load, c->current);
            if (fit < target) {
                target = fit;
                reason = "fast descent (predicted from area)";
                ++c->fast_descents;
                c->descent_used = 1;
            }
        }
        cost_step(c, now, target, load, queue, reason);
        return c->current;
    }
    c->over_run = 0;
    // A descent may take several jumps while the windows stay over budget. The first window back
    // within budget ends it.
    if (c->descent_used) c->descent_armed = c->descent_used = 0;
    if (c->guest_bound) set_reason(c, "guest-bound (no step)", now);
    if (c->current >= c->maximum) {
        c->headroom = 0;
        return c->current;
    }
    if (queue < p.queue_clear && predict(c->share, load, c->current, c->current + 1) <= p.up_load)
        c->headroom += frame_sum;
    else
        c->headroom = 0;
    if (c->headroom >= p.up_time - kEps && now - c->last_step >= p.up_after_step &&
        now >= c->levels.block_end[c->current + 1]) {
        c->descent_armed = 0;
        cost_step(c, now, c->current + 1, load, queue, "headroom");
    }
    return c->current;
}

// A level below 1 releases the force; either way the window, the headroom
// and the pending step go.
template <class C>
void force(C* c, int level) {
    // No clock is passed in, so the earlier reason time is kept. Releasing the force leaves
    // `current` where it is, and the controller steps on from there.
    if (level < 1) {
        c->forced = 0;
        set_reason(c, "force released", c->reason_time);
    } else {
        // With levels 2 to 4 allowed, asking for 1 gives 2 and asking for 9 gives 4.
        c->forced = std::clamp(std::max(level, c->minimum), 1, c->maximum);
        c->current = c->forced;
        set_reason(c, "forced", c->reason_time);
    }
    c->headroom = 0;
    c->pending = 0;
}

template <class C, class P>
void init_common(C* c, const P* params, void (*defaults)(P*), int floor, int maximum, int start) {
    // Clears every field, so whatever must not start at zero has to be set after this line.
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    if (params)
        c->p = *params;
    else
        defaults(&c->p);
    // Levels index the tables directly, so the highest usable one is DYNRES_LEVELS - 1. The
    // minimum is clamped against this result and the start level against both, so the order
    // matters.
    c->maximum = std::clamp(maximum, 1, DYNRES_LEVELS - 1);
    c->minimum = std::clamp(floor, 1, c->maximum);
    c->current = std::min(std::max(start, c->minimum), c->maximum);
    c->share = c->p.initial_share;
    levels_init(&c->levels, c->p.level_block_reset);
    // Set far in the past, so the first steps need not wait out a spacing and the first block gets
    // the first length.
    c->last_step = c->last_down = c->last_down_block = kLongAgo;
    c->next_down_block = c->p.down_block_first;
    c->reason = "start";
}

}  // namespace

// The values go to the members by position, here and in `dynres_cost_defaults`. Reordering or
// inserting a member in the struct shifts them without an error wherever the types still convert.
void dynres_load_defaults(DynresLoadParams* p) {
    *p = DynresLoadParams{0.5,  1.1, 4.0,  1.0,   0.9,   2,    0.92, 0.8,  2.0,  6,    0.3,  1.0, 30.0,
                          480.0, 300.0, 0.75, 3.0, 3.0, 5.0, 10.0, 10.0, 160.0, 60.0, 0.6, 0.3, 0.004};
}

void dynres_cost_defaults(DynresCostParams* p) {
    *p = DynresCostParams{0.25, 0.15, 2,    1.0,  0.05, 0.01,  1.03, 0.9,  0.7, 3.0, 2.0, 0.3, 20.0, 320.0,
                          300.0, 2.0, 10.0, 10.0, 160.0, 60.0, 0.8, 0.3, 4.0, 1.0, 0.5, 6.0, 0.78};
}

const char* dynres_load_init(DynresLoadController* c, const DynresLoadParams* p, int floor, int maximum, int start) {
    init_common(c, p, dynres_load_defaults, floor, maximum, start);
    c->previous_load = -1;
    // A starting estimate that `dynres_ema_update` moves toward measured switch times.
    c->switch_cost = c->p.switch_cost;
    return c->reason;
}

const char* dynres_cost_init(DynresCostController* c, const DynresCostParams* p, int floor, int maximum, int start) {
    init_common(c, p, dynres_cost_defaults, floor, maximum, start);
    // A period of zero or less turns the fast descent off, here and in `dynres_cost_arm_descent`.
    c->descent_armed = c->p.descent_period > 0 ? 1 : 0;
    c->descent_deadline = -1;
    return c->reason;
}

int dynres_load_sample(DynresLoadController* c, double now, const DynresLoadSample* s) {
    // A forced controller ignores samples and leaves its window alone, while a skipped or held
    // sample below empties it.
    if (c->forced || !s || s->frame_time <= 0) return c->current;
    const DynresLoadParams& p = c->p;
    if (s->skip || now < c->hold_until) {
        load_clear(c);
        return c->current;
    }
    // An interval this long is taken as a pause and not as load: the window goes and samples are
    // ignored for a while, so the pause cannot cause a down step.
    if (s->interval > s->frame_time * p.gap_factor) {
        dynres_load_reset_window(c, now, p.gap_hold);
        set_reason(c, "gap", now);
        return c->current;
    }
    // Steps up in a frame whose idle time covers the switch. With a 16 ms frame, 10 ms busy and a
    // switch cost of 4 ms, the 6 ms left are enough. This sample is not added to the window.
    if (c->armed && s->frame_time - std::max(s->busy, 0.0) >= c->switch_cost && c->current < c->maximum) {
        load_step_up(c, now);
        return c->current;
    }
    c->sum_frame += s->frame_time;
    c->sum_busy += s->busy;
    c->sum_interval += s->interval;
    ++c->frames;
    if (s->interval > s->frame_time * p.late_factor) ++c->late;
    if (c->sum_frame >= p.window - kEps) return load_evaluate(c, now);
    return c->current;
}

int dynres_cost_sample(DynresCostController* c, double now, const DynresCostSample* s) {
    if (c->forced || !s || s->frame_time <= 0) return c->current;
    const DynresCostParams& p = c->p;
    if (s->skip || now < c->hold_until) {
        cost_clear(c);
        return c->current;
    }
    // Time spent waiting on the queue is taken off first, so a render thread that is behind shows
    // up as load and not as a gap.
    if (s->interval - std::max(s->queue_wait, 0.0) > s->frame_time * p.gap_factor) {
        dynres_cost_reset_window(c, now, std::max(p.gap_hold, 0.0));
        set_reason(c, "gap", now);
        return c->current;
    }
    c->sum_frame += s->frame_time;
    c->sum_interval += s->interval;
    ++c->frames;
    // One sample may bring the cost of several frames or none at all. Without a cost it still
    // counts in `frames`, which lowers the measured share that `cost_evaluate` checks.
    if (s->frames > 0 && s->cost >= 0) {
        c->costed += s->frames;
        c->sum_cost += s->cost;
        // Limited to between zero and the cost, so the CPU part, cost minus GPU, cannot turn
        // negative.
        c->sum_gpu += std::min(s->cost, std::max(s->gpu, 0.0));
    }
    if (s->queue_wait > 0) c->sum_wait += s->queue_wait;
    if (c->sum_frame >= p.window - kEps) return cost_evaluate(c, now);
    return c->current;
}

int dynres_load_force(DynresLoadController* c, int level) {
    // A waiting undo would otherwise move the level once the force is released.
    if (level >= 1) c->undo_level = 0;
    force(c, level);
    load_clear(c);
    // `armed` outlives a window, so it is cleared here; otherwise the first roomy frame after a
    // release could step up on old headroom.
    c->armed = 0;
    return c->current;
}

int dynres_cost_force(DynresCostController* c, int level) {
    force(c, level);
    cost_clear(c);
    return c->current;
}

void dynres_load_reset_window(DynresLoadController* c, double now, double hold) {
    load_clear(c);
    // A hold can be lengthened but not shortened: a call with an earlier end keeps the later one.
    // A negative hold counts as zero.
    c->hold_until = std::max(c->hold_until, now + std::max(hold, 0.0));
}

void dynres_cost_reset_window(DynresCostController* c, double now, double hold) {
    cost_clear(c);
    c->hold_until = std::max(c->hold_until, now + std::max(hold, 0.0));
}

double dynres_load_block_remaining(const DynresLoadController* c, int level, double now) {
    return block_remaining(c->levels, level, now);
}

double dynres_cost_block_remaining(const DynresCostController* c, int level, double now) {
    return block_remaining(c->levels, level, now);
}

// Uses the share learned so far, so the same arguments can give another answer after a step has
// been judged.
double dynres_load_predict(const DynresLoadController* c, double cost, int from, int to) {
    return predict(c->share, cost, from, to);
}

double dynres_cost_predict(const DynresCostController* c, double cost, int from, int to) {
    return predict(c->share, cost, from, to);
}

// Treats the whole load as growing with area and ignores the learned share. From level 4 with load
// 1.5 and a target of 0.8, level 3 gives 0.84 and fails; level 2 gives 0.375 and is returned. The
// result is never above `level`.
int dynres_cost_fit_level(const DynresCostController* c, double load, int level) {
    for (int n = level - 1; n >= c->minimum + 1; --n) {
        if (static_cast<double>(n) * n * load / (static_cast<double>(level) * level) <= c->p.descent_target) return n;
    }
    return std::min(c->minimum, level);
}

void dynres_cost_arm_descent(DynresCostController* c) {
    if (c->p.descent_period <= 0) return;
    c->descent_armed = 1;
    c->descent_deadline = -1;
}

// Returns the estimate from before the update. A switch of 10 ms against an estimate of 4 ms
// returns 4 and stores 5.8. Times of zero or less change nothing.
double dynres_ema_update(DynresLoadController* c, double switch_time) {
    const double previous = c->switch_cost;
    if (switch_time > 0) c->switch_cost += (switch_time - c->switch_cost) * 0.3;
    return previous;
}

// Plain-pass planning against the present path: the phases of the coming
// frame interval where host presents fall, cut to what the time the loop
// spent idle or presenting pays for; the cost of one pass; and the
// in-between presents that show a promoted generation of pass images at the
// host's present times, blending the two images whose phases bracket the
// time.
#include "gl/present/present_inbetween.h"

#include "diag/shell_diag.h"
#include "framegen/pass_plan.h"
#include "framegen/render_pass_diag.h"
#include "gl/dynres/dynres.h"
#include "gl/present/present_blend.h"
#include "gl/present/present_schedule.h"
#include "gl/pass/render_pass_gl.h"
#include "gl/thread/render_thread.h"
#include "platform/host_window.h"
#include "shell/frame/frame.h"

#include <algorithm>

namespace {

// What the loop did since the last plan (ticks), and the swap time smoothed.
struct Pacing {
    double idle = 0.0, passes = 0.0, present = 0.0;
    u64 presents = 0;
    // Outlives each plan, whereas pass_plan zeroes the sums above when it takes them.
    double swap = 0.0;
};

struct Planner {
    Pacing pacing;
    PassCostTracker tracker{};
    PassPlanStats stats{};
    PassDiag diag{};
    // Read by the first plan that gets past its early checks, then kept until a reset makes it -1
    // again.
    int budget_percent = -1;  // -1 unread
};
Planner p;

double frequency() { return static_cast<double>(host_get_performance_frequency()); }

// Ticks per guest frame; 0 when the rates are unknown.
double ticks_per_frame() {
    const double f = frequency();
    return f > 0.0 && gl_blend.guest_hz > 0.0 ? f / gl_blend.guest_hz : 0.0;
}

// Measured costs hold for one capture size, so after a size change pass_plan treats the cost as
// unknown until pass_note_cost restarts the tracker.
bool tracker_fits_capture() {
    return p.tracker.w == gl_blend_history.source_w && p.tracker.h == gl_blend_history.source_h;
}

double to_ms(double ticks) {
    const double f = frequency();
    return f > 0.0 ? ticks * 1000.0 / f : 0.0;
}

}  // namespace

void pass_pacing_add_idle(u64 ticks) { p.pacing.idle += static_cast<double>(ticks); }

void pass_pacing_add_present(u64 ticks) {
    p.pacing.present += static_cast<double>(ticks);
    ++p.pacing.presents;
    p.pacing.swap = present_smooth_alpha(p.pacing.swap, static_cast<double>(ticks));
}

void pass_present_reset() { p = Planner{}; }

void render_pass_diag_reset() { pass_present_reset(); }

// Writes the phases to out_alphas and returns how many. The candidates count may be null;
// otherwise it is zeroed first, so a refused plan leaves 0 there.
u32 pass_plan(u32 frames, u32 frame_offset, u32* out_alphas, u32 capacity, u32* candidates) {
    render_sync_point("pass_plan");
    u32 ignored = 0;
    u32& found = candidates ? *candidates : ignored;
    found = 0;
    // Taken and cleared ahead of the early returns, so a refused plan also uses up its sums and
    // the next one counts from here.
    const Pacing taken = p.pacing;
    p.pacing.idle = p.pacing.passes = p.pacing.present = 0.0;
    p.pacing.presents = 0;

    const PresentSchedule& schedule = gl_blend_history.schedule;
    // With no present since the last plan, the spare time was not measured. The negated
    // comparisons refuse NaN as well as zero and negative values.
    if (capacity == 0 || !out_alphas || !pass_ready() || taken.presents == 0 || !(schedule.host_period > 0.0) ||
        !(schedule.frame_due > 0.0))
        return 0;
    if (p.budget_percent < 0) p.budget_percent = pass_budget_percent();
    const int cap = pass_generation_slot_cap(gl_blend_history.source_w, gl_blend_history.source_h);
    if (cap < 2) return 0;
    const double frame = ticks_per_frame();

    PassPlanInput in{};
    in.next_present = schedule.next_present;
    in.present_period = schedule.host_period;
    // An offset of 1 moves the start one guest frame past frame_due. At an unknown guest rate the
    // interval has no length.
    in.interval_start = schedule.frame_due + frame_offset * frame;
    in.interval_length = frames * frame;
    in.cost_per_pass = tracker_fits_capture() ? pass_cost_estimate(&p.tracker) : 0.0;
    // Two smoothed swaps are held back: 90,000 ticks idle and 30,000 presenting, with a swap of
    // 10,000, leave 100,000 spare. A shortfall counts as 0.
    const double reserve = 2.0 * taken.swap;
    const double spare = std::max(0.0, taken.idle + taken.present - reserve);
    in.budget = pass_budget_ticks(spare, taken.passes, in.interval_length, p.budget_percent / 100.0);
    // One slot of the cap stays out of the plan, which is why a cap below 2 is refused; a cap of 4
    // with room for 8 allows 3.
    in.capacity = std::min(capacity, static_cast<u32>(cap - 1));
    u32 n = pass_plan_phases(&in, out_alphas, &found);
    if (found > 0 && tracker_fits_capture() && pass_cost_reprobe_due(&p.tracker)) {
        // Measure afresh: plan as if the cost were unknown.
        ++p.diag.cost_rewarms;
        in.cost_per_pass = 0.0;
        // Replaces the phases, the found count and n from the first call; the statistics then show
        // a cost of 0.
        n = pass_plan_phases(&in, out_alphas, &found);
    }

    PassPlanStats& s = p.stats;
    ++s.plans;
    s.frame = frame_counter;
    s.idle_ms = to_ms(taken.idle);
    s.present_ms = to_ms(taken.present);
    s.prior_pass_ms = to_ms(taken.passes);
    s.present_reserve_ms = to_ms(reserve);
    s.spare_ms = to_ms(spare);
    s.frame_ms = to_ms(in.interval_length);
    s.cost_ms = to_ms(in.cost_per_pass);
    s.budget_ms = to_ms(in.budget);
    s.wanted = found;
    s.planned = n;
    if (found > 0 && n == 0 && !(in.budget > 0.0)) ++s.zero_credit_refusals;
    return n;
}

void pass_note_cost(double ticks) {
    render_sync_point("pass_note_cost");
    if (!tracker_fits_capture()) {
        // Old costs go before the new size is stored, so one estimate does not mix two sizes.
        pass_cost_clear(&p.tracker);
        p.tracker.w = gl_blend_history.source_w;
        p.tracker.h = gl_blend_history.source_h;
    }
    // The last argument is true when framebuffers were created since the begin, so the tracker
    // knows that this cost may include building them.
    pass_cost_push(&p.tracker, ticks, pass_fbo_creations() != pass_fbo_creations_at_begin());
    if (ticks > 0.0) {
        p.pacing.passes += ticks;
        dynres_cost_add(1, static_cast<u64>(ticks));
    }
}

void pass_cost_stats(PassPlanStats* out) {
    render_sync_point("pass_cost_stats");
    if (out) *out = p.stats;
}

// Works through the present times already due, with a limit one guest frame past frame_end, and
// does nothing while a pass is active.
void pass_service_presents() {
    render_sync_point("pass_service_presents");
    if (!pass_ready() || pass_gl_active()) return;
    PresentSchedule& schedule = gl_blend_history.schedule;
    const double limit = schedule.frame_end + ticks_per_frame();
    u64 time = 0;
    while (present_schedule_due(&schedule, host_get_performance_counter(), limit, &time)) {
        dbg_latency_stamp(2);
        const int shown = pass_present_inbetween(time);
        dbg_latency_stamp(3);
        // The schedule moves on only after a successful draw, so this time is not used up, and the
        // loop ends rather than retry it.
        if (!shown) break;
        present_schedule_advance(&schedule);
        ++p.diag.early_presents;
    }
}

int pass_present_inbetween(u64 time) {
    const int g = pass_generation_shown();
    PassGeneration* r = pass_generation(g);
    if (!r || !r->valid || !r->promoted || !(r->frame_interval > 0.0) || r->wide != gl_blend_history.native_wide ||
        r->requested_w != gl_blend_history.source_w || r->requested_h != gl_blend_history.source_h)
        return 0;
    // With a base of 1,000,000 and an interval of 200,000 ticks, time 1,050,000 is phase 0.25.
    const double phase = (static_cast<double>(time) - r->base_time) / r->frame_interval;
    u32 lo = 0, hi = 0;
    double fraction = 0.0;
    if (!pass_image_bracket(r->alphas, static_cast<u32>(std::max(r->count, 0)), phase, gl_blend.hold_mode ? 1 : 0,
                            &lo, &hi, &fraction)) {
        // No images bracket this phase, so the generation is retired and later calls stop at the
        // first check.
        r->valid = 0;
        ++p.diag.expired;
        return 0;
    }
    if (!present_blend_draw(pass_generation_image(g, static_cast<int>(lo)), pass_generation_image(g, static_cast<int>(hi)),
                            static_cast<float>(fraction), gl_blend.adaptive ? 1 : 0))
        return 0;
    ++p.diag.pass_presents;
    if (lo != hi) ++p.diag.blended_presents;
    // A present counts as late once it is more than 1/64 of an interval past the end.
    if (phase > 1.015625) ++p.diag.late_presents;
    return 1;
}

void pass_diag(PassDiag* out) {
    render_sync_point("pass_diag");
    if (!out) return;
    *out = p.diag;
    pass_generation_counts(&out->promotions, &out->unmatched_flips);
    const double f = frequency();
    out->cost_us = f > 0.0 ? static_cast<u64>(pass_cost_estimate(&p.tracker) * 1000000.0 / f) : 0;
    const PassGeneration* shown = pass_generation(pass_generation_shown());
    out->frame_images = shown ? static_cast<u64>(std::max(shown->count, 0)) : 0;
}

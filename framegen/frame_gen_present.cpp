// Frame generation's present path and tick on the render thread: flips are
// told from duplicate presents, each flip whose two recorded frames match is
// planned (the real present set aside as the pending frame), the timed tick
// shows the plan's in-betweens at even spacing, and the breaker, the ceiling
// and the cost window keep generation within the render thread's means.
#include "framegen/frame_gen_internal.h"
#include "framegen/frame_gen_list.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "framegen/framegen.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_wide.h"
#include "gl/present/present_queue.h"
#include "gl/present/present_stage.h"
#include "gl/present/present_thread.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Drives generation from two entry points on the render thread. A flip reaches
// frame_gen_on_present, which closes the finished record, feeds the brakes, and either presents at
// once or estimates the camera, sets the real present aside and fills in the plan. frame_gen_tick
// then draws in-betweens as their deadlines come, shows the pending real frame after the last one,
// and answers when it wants to run again. The plan and rt carry the state between the two, and a
// new flip ends the old plan before another is made.
FrameGenPlan plan{};
FrameGenRuntime rt;
FrameGenLateCheck frame_end_late;  // the emulation thread's

std::atomic<u64 (*)()> test_clock{nullptr};
void (*test_executor)(s16, const void*, u32) = nullptr;

// Used when the setting is 1 Hz or less, which also keeps the period calculations from dividing by
// zero.
constexpr double kDefaultGuestHz = 59.94;
constexpr double kBudgetFraction = 0.85;

double seconds(u64 ns) { return static_cast<double>(ns) / 1e9; }

// The test's executor is not given the sequence number.
void execute_present(s16 op, const void* payload, u32 bytes, u32 seq) {
    if (test_executor)
        test_executor(op, payload, bytes);
    else
        render_execute_present(op, payload, bytes, seq);
}

double guest_rate() {
    const double g = frame_gen_settings().guest_hz.load(std::memory_order_relaxed);
    return g > 1.0 ? g : kDefaultGuestHz;
}

// Ends the plan; counts "flushed" when asked and in-betweens remained.
void end_plan(bool count_flushed) {
    // Closing the plan before the pending frame is shown makes a second call do nothing, so
    // callers need not check for a plan first.
    if (!plan.planned) return;
    plan.planned = 0;
    // The index starts at 1 and stands at count + 1 once the last in-between is drawn: with a
    // count of 2, an index of 3 means nothing was left over.
    if (count_flushed && plan.next_index <= plan.count) frame_gen_bump(frame_gen_stats().flushed);
    if (present_deferred_ready()) {
        present_pending_frame();
        frame_gen_stats().real.fetch_add(1, std::memory_order_relaxed);
        // The deadline moves on even though the plan is over, so that the next plan can carry on
        // the same cadence if its flip comes soon enough.
        plan.deadline_ns = frame_gen_next_deadline(plan.deadline_ns, frame_gen_now_ns(), plan.spacing_ns);
    }
}

// Compared for equality with the value noted at the flip: a difference tells the tick that the
// producer has finished another frame since.
u64 ring_queued_frames() {
    RenderThreadStats s{};
    render_worker_stats(&s);
    return s.frames_produced;
}

// A running total of both kinds of wait; the present path subtracts the total seen at the last
// flip.
u64 ring_producer_wait_ns() {
    RenderThreadStats s{};
    render_worker_stats(&s);
    return s.backpressure_ns + s.ring_full_ns;
}

void lower_ceiling(int n, double now_s) { frame_gen_ceiling_lower(&frame_gen_ceiling(), n, now_s); }

// A flip ends the old plan before its brakes are judged, so there the count comes from the last
// published value. When that is 0, lowering the ceiling does nothing.
int plan_count_or_last() {
    return plan.planned ? plan.count : frame_gen_stats().last_n.load(std::memory_order_relaxed);
}

// The pair, inlier and movement figures come from view 0 alone. Without views the rotation is
// published as w = 1 and the shift as 0, which read as no movement.
void publish_camera(const FrameGenCamera& c) {
    FrameGenStats& s = frame_gen_stats();
    s.prims.store(c.prims, std::memory_order_relaxed);
    s.views.store(c.views, std::memory_order_relaxed);
    s.pairs.store(c.views ? c.view[0].pairs : 0, std::memory_order_relaxed);
    s.inliers.store(c.views ? c.view[0].inliers : 0, std::memory_order_relaxed);
    s.place_camera.store(c.place_camera, std::memory_order_relaxed);
    s.place_object.store(c.place_object, std::memory_order_relaxed);
    s.place_neighbour.store(c.place_neighbour, std::memory_order_relaxed);
    s.place_unchanged.store(c.place_unchanged, std::memory_order_relaxed);
    s.cam_w.store(c.views ? c.view[0].rotation[0] : 1.0, std::memory_order_relaxed);
    const double* t = c.view[0].translation;
    s.cam_shift.store(c.views ? std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]) : 0.0, std::memory_order_relaxed);
    s.clamped.store(c.clamped, std::memory_order_relaxed);
    s.guessed.store(c.guessed, std::memory_order_relaxed);
    s.verdict_ok.store(c.verdict_ok, std::memory_order_relaxed);
}

// Runs the estimate from `from` to `to`; the states follow `to`, the base.
bool estimate(const FrameGenRecordedFrame& from, const FrameGenRecordedFrame& to, const FrameGenSolverParams& p) {
    if (!frame_gen_grow_states(to.projections.count)) {
        // Replacing the whole estimate leaves no view of an earlier flip beside the new reason.
        rt.camera = FrameGenCamera{};
        rt.camera.reason = "out of memory";
        return false;
    }
    return frame_gen_estimate_camera(&from.projections, &to.projections, &p, &rt.camera, rt.states) != 0;
}

// The view with the most tracked vertices moves towards the scene (positive z).
bool largest_view_advances(const FrameGenCamera& c) {
    // Stays -1 without views, which then answers false. On a tie the earlier view wins.
    int best = -1;
    for (u32 v = 0; v < c.views && v < FRAME_GEN_MAX_VIEWS; ++v)
        if (best < 0 || c.view[v].vertices > c.view[best].vertices) best = static_cast<int>(v);
    return best >= 0 && c.view[best].translation[2] > 0;
}

// Step 19's estimate: the base list, the camera and the check build.
void estimate_plan(const FrameGenRecordedFrame& older, const FrameGenRecordedFrame& newer, int n) {
    // Leaves the camera, the vertex states and base_is_older agreeing with each other. The states
    // follow the base frame's projections, so the flag must always match the estimate that ran
    // last.
    const FrameGenSettings& g = frame_gen_settings();
    FrameGenSolverParams p;
    frame_gen_solver_defaults(&p);
    p.keep_partial_views = g.method_reproject;
    p.suppress_minor_views = g.method_reproject;
    if (g.method_reproject) p.min_inlier_fraction = 0.3f;
    plan.base_is_older = 0;
    if (g.method_reproject) {
        estimate(older, newer, p);
    } else if (estimate(newer, older, p) && largest_view_advances(rt.camera)) {
        plan.base_is_older = 1;
    } else {
        estimate(older, newer, p);
    }
    const FrameGenRecordedFrame& base = plan.base_is_older ? older : newer;
    if (base.wide_present) {
        for (u32 v = 0; v < rt.camera.views && v < FRAME_GEN_MAX_VIEWS; ++v) {
            float* a = rt.camera.view[v].area;
            // Only views that span the whole display are widened. With a display width of 320 and
            // a margin of 53, an area from 0 to 320 becomes -53 to 373, while an area from 0 to
            // 160 stays as it is.
            if (a[0] <= 0 && a[2] >= static_cast<float>(base.display[2] - 1)) {
                a[0] -= static_cast<float>(base.wide_margin);
                a[2] += static_cast<float>(base.wide_margin);
            }
        }
    }
    if (rt.camera.verdict_ok) {
        // When the arrays cannot grow the check is left out and the estimate's own verdict stands.
        if (frame_gen_grow_positions(base.projections.count)) {
            // A trial build at the first even step, for example 1/3 when n is 2. It is run here
            // for its clamped count, so that a bad camera is turned down before the real present
            // is set aside.
            frame_gen_build_inbetween(&base.projections, &rt.camera, rt.states, 1.0 / (n + 1), rt.pos_x, rt.pos_y,
                                      &rt.gaps);
            if (rt.camera.clamped > 0) {
                rt.camera.verdict_ok = 0;
                rt.camera.reason = "camera passes through geometry";
            }
        }
    }
}

// Takes the outstanding generated-frame timings that are ready.
void take_cost_samples(double budget) {
    // The queries are read when timing is settled as on; at -1 or 0 there are no results to take.
    if (rt.timing != 1) return;
    FrameGenStats& s = frame_gen_stats();
    FrameGenCostWindow& w = frame_gen_cost_window();
    while (rt.query_read != rt.query_write) {
        // Both indices run on freely and the low two bits pick one of the four slots. This stays
        // right when the u32 wraps, because four divides its range.
        const u32 slot = rt.query_read & 3;
        GLuint64 available = 0;
        gl.GetQueryObjectui64v(rt.queries[slot], GL_QUERY_RESULT_AVAILABLE, &available);
        // Results are taken in the order they were issued, so the first one not ready ends the
        // round. Asking for its value anyway would stall the render thread until the GPU is done.
        if (!available) break;
        GLuint64 gpu_ns = 0;
        gl.GetQueryObjectui64v(rt.queries[slot], GL_QUERY_RESULT, &gpu_ns);
        ++rt.query_read;
        const double gpu = seconds(gpu_ns), cpu = rt.query_cpu_s[slot];
        // The larger of the two is charged, not the sum: 3 ms on the GPU and 1 ms on the CPU count
        // as 3 ms.
        const double sample = std::max(gpu, cpu);
        frame_gen_cost_update(&w, sample, budget);
        s.gen_cost_s.store(w.cost, std::memory_order_relaxed);
        s.gen_samples.store(static_cast<u32>(w.samples), std::memory_order_relaxed);
        s.gen_cold.store(static_cast<u32>(w.cold), std::memory_order_relaxed);
        frame_gen_timing_add(static_cast<u64>(sample * 1e9));
        s.gen_gpu_ms.store(gpu * 1000.0, std::memory_order_relaxed);
        s.gen_cpu_ms.store(cpu * 1000.0, std::memory_order_relaxed);
    }
}

// The caller must have checked that the payload holds a whole PresentOversizeRecord. The argument
// layout depends on the command, since the other present commands carry no width and have the
// height in its place.
void copy_rect(const void* payload, s16 op, FrameGenDisplaySlot* r) {
    PresentOversizeRecord head;
    std::memcpy(&head, payload, sizeof head);
    r->x = head.args[0];
    r->y = head.args[1];
    if (op == RENDER_CMD_PRESENT_OVERSIZE) {
        r->width = head.args[2];
        r->height = head.args[3];
    } else {
        r->height = head.args[2];
        // The width is what remains of the wide surface without its two side extensions, for
        // example 426 - 2 * 53 = 320. The fixed 320 covers a surface width that leaves nothing.
        const int w = gl_wide_surface_width() - 2 * gl_wide_side_extension();
        r->width = w > 0 ? w : 320;
    }
}

// Marks every recorded frame but the one in progress invalid.
void invalidate_records() {
    // The frame being recorded is spared here and marked through the discard flag instead.
    const FrameGenPool pool = frame_gen_pool();
    for (int i = 0; i < FRAME_GEN_RECORDS; ++i)
        if (i != pool.recording) frame_gen_record(i)->valid = 0;
    FrameGenFlipFlags* f = frame_gen_flip_flags();
    f->invalidate_request = 0;
    // With no previous flip, the next present counts as a flip of one vblank, whatever position it
    // shows.
    f->previous_flip_seen = 0;
    f->discard = 1;
}

}  // namespace

// ---- shared state ----

FrameGenRuntime& frame_gen_runtime() { return rt; }
FrameGenPlan& frame_gen_plan() { return plan; }

u64 frame_gen_now_ns() {
    u64 (*clock)() = test_clock.load(std::memory_order_relaxed);
    return clock ? clock() : render_clock_ns();
}

// A change of method starts the breaker afresh, so a running hold, its doubling and its trip count
// are dropped. Reprojection holds for 0.1 s at first and 1 s at most; the other method starts at
// 0.5 s and may reach 8 s.
FrameGenBreaker& frame_gen_breaker() {
    const s32 method = frame_gen_settings().method_reproject ? 1 : 0;
    if (rt.breaker_method != method) {
        if (method)
            frame_gen_breaker_init(&rt.breaker, 0.1, 1.0, 1.0);
        else
            frame_gen_breaker_init(&rt.breaker, 0.5, 8.0, 2.0);
        rt.breaker_method = method;
    }
    return rt.breaker;
}

// At one step every 2 s, climbing from 1 back to 15 takes 28 s without trouble.
FrameGenCeiling& frame_gen_ceiling() {
    if (!rt.ceiling_ready) {
        frame_gen_ceiling_init(&rt.ceiling, 15, 2.0);
        rt.ceiling_ready = 1;
    }
    return rt.ceiling;
}

FrameGenCostWindow& frame_gen_cost_window() {
    if (!rt.window_ready) {
        frame_gen_window_init(&rt.window, 2.0, 16.0);
        rt.window_ready = 1;
    }
    // Set on each call, unlike the backoffs, so a change of method takes effect without losing the
    // measured cost.
    rt.window.clamp_growth = frame_gen_settings().method_reproject ? 1 : 0;
    return rt.window;
}

// Three entries a projection, and three spare so that an empty list still gets storage. 5000
// projections need 15003 entries, which doubling from 3072 meets at 24576.
int frame_gen_grow_states(u32 projections) {
    void* p = rt.states;
    if (!frame_gen_grow(&p, &rt.states_capacity, u64{projections} * 3 + 3, 3072, sizeof(FrameGenVertexState)))
        return 0;
    rt.states = static_cast<FrameGenVertexState*>(p);
    return 1;
}

// Two arrays share one capacity, which rises after both have grown. If the second fails, the first
// is larger than recorded, which does no harm, and the next call grows both again.
int frame_gen_grow_positions(u32 projections) {
    const u64 need = u64{projections} * 3 + 3;
    if (need <= rt.pos_capacity && rt.pos_x && rt.pos_y) return 1;
    void* x = rt.pos_x;
    void* y = rt.pos_y;
    u64 cx = rt.pos_capacity, cy = rt.pos_capacity;
    if (!frame_gen_grow(&x, &cx, need, 3072, sizeof(float))) return 0;
    // Kept even if the other array then fails, because the old block may already be freed.
    rt.pos_x = static_cast<float*>(x);
    if (!frame_gen_grow(&y, &cy, need, 3072, sizeof(float))) return 0;
    rt.pos_y = static_cast<float*>(y);
    rt.pos_capacity = std::min(cx, cy);
    return 1;
}

// The blocks are freed before the structures are reset, as their pointers live there. The plan's
// copy of the present belongs to this file too.
void frame_gen_runtime_reset_for_tests() {
    std::free(rt.states);
    std::free(rt.pos_x);
    std::free(rt.pos_y);
    std::free(plan.present_copy);
    rt = FrameGenRuntime{};
    plan = FrameGenPlan{};
    frame_end_late = FrameGenLateCheck{};
}

void frame_gen_set_clock_for_tests(u64 (*clock)()) { test_clock = clock; }
void frame_gen_set_present_executor_for_tests(void (*executor)(s16, const void*, u32)) { test_executor = executor; }

// ---- entry points ----

void frame_gen_end_plan() { end_plan(true); }

// The plan ends at once, while the records are invalidated at the next present, before it looks at
// them.
void frame_gen_context_handover() {
    end_plan(true);
    frame_gen_flip_flags()->invalidate_request = 1;
}

// Passes this file's own late check to the pacing rule of the same name; the number of arguments
// tells the two apart.
int frame_gen_guest_late(double now_s, double period_s, double slack_s) {
    return frame_gen_guest_late(&frame_end_late, now_s, period_s, slack_s);
}

// The text must outlive the call, since the breaker and the statistics keep its pointer.
void frame_gen_trip(const char* reason) {
    FrameGenStats& s = frame_gen_stats();
    FrameGenBreaker& b = frame_gen_breaker();
    // The first letter of the reason chooses the counter: "guest late" counts as late, everything
    // else, null included, as backed up. A new reason beginning with g would land in the first
    // group.
    if (reason && reason[0] == 'g')
        frame_gen_bump(s.trips_late);
    else
        frame_gen_bump(s.trips_backed_up);
    const double now = seconds(frame_gen_now_ns());
    frame_gen_breaker_trip(&b, now, reason);
    s.trips.store(static_cast<u32>(b.trips), std::memory_order_relaxed);
    s.last_trip.store(b.reason, std::memory_order_relaxed);
    s.breaker_until_s.store(b.until, std::memory_order_relaxed);
    // The ceiling drops even if the breaker is already holding. After a plan of 3 in-betweens it
    // becomes 2, unless it was lower already.
    lower_ceiling(plan_count_or_last(), now);
    s.ceiling.store(frame_gen_ceiling().current, std::memory_order_relaxed);
}

// Ends in one of three ways: a plan is made and its first tick run, the present is executed at
// once, or it is dropped as a duplicate during a plan or as stale. The size is checked for all
// present commands alike, because the whole record is copied from the payload whichever one it is.
void frame_gen_on_present(const RenderCommandHeader* header, const void* payload, int stale_in) {
    if (!header || header->payload_bytes < sizeof(PresentOversizeRecord)) return;
    FrameGenSettings& g = frame_gen_settings();
    FrameGenStats& s = frame_gen_stats();
    FrameGenFlipFlags* flags = frame_gen_flip_flags();
    const s16 op = header->op;
    const u64 now_ns = frame_gen_now_ns();
    const double now = seconds(now_ns);

    // 1-2. Staleness and the displayed rectangle.
    const bool stale = stale_in && !rt.skipped_last;
    FrameGenDisplaySlot r{};
    copy_rect(payload, op, &r);

    // 3. Invalidate request.
    if (flags->invalidate_request) invalidate_records();

    // 4. Display slots.
    frame_gen_display_note(r);

    // 5. Flip or duplicate.
    if (flags->previous_flip_seen && r.x == rt.last_x) {
        ++rt.blanks;
        if (r.y == rt.last_y) {
            frame_gen_bump(s.dups);
            // While a plan is running the tick decides what is on screen, so presenting the same
            // picture again would break into its spacing.
            if (plan.planned) {
                rt.skipped_last = 0;
                return;
            }
            // The flip's work sits in its own block because a goto may not jump forward into the
            // scope of initialised variables.
            goto present_now;
        }
        // Ending the old plan first brings its pending real frame to the screen before this flip
        // is handled, which keeps the frames in order.
        end_plan(true);
    } else {
        ++rt.blanks;
        end_plan(true);
    }

    {
        // 6. The flip.
        frame_gen_bump(s.flips);
        // The count includes this present: a flip, one duplicate and another flip give 2 vblanks,
        // about 33.4 ms at 59.94 Hz. The cap of 4 keeps a long pause from counting as one very
        // long frame.
        const int vblanks = flags->previous_flip_seen ? std::min(rt.blanks, 4) : 1;
        g.flip_vblanks.store(vblanks, std::memory_order_relaxed);
        rt.blanks = 0;
        flags->previous_flip_seen = 1;
        rt.last_x = r.x;
        rt.last_y = r.y;

        // 7. Close the record that drew this display.
        FrameGenDisplaySlot slots[4];
        // The record is closed only if it was drawn for the position now shown, and this has to
        // come before the pool is read for the newer and older frames.
        const int slot_count = frame_gen_display_slots(slots);
        const int current = frame_gen_current_display_slot();
        if (current >= 0 && current < slot_count && slots[current].x == r.x && slots[current].y == r.y) {
            frame_gen_record_frame();
            frame_gen_set_current_display_slot(-1);
        }

        // 8. The two records.
        const FrameGenPool pool = frame_gen_pool();
        FrameGenRecordedFrame* newer = frame_gen_record(pool.last);
        FrameGenRecordedFrame* older = frame_gen_record(pool.previous);
        bool other_buffer = false;
        // A record of some other buffer does not belong to this present, so its presentation
        // fields are left alone and planning is refused further down.
        if (newer->valid && (newer->display[0] != r.x || newer->display[1] != r.y)) {
            other_buffer = true;
        } else {
            PresentOversizeRecord head;
            std::memcpy(&head, payload, sizeof head);
            newer->wide_present = op == RENDER_CMD_PRESENT_OVERSIZE_WIDE ? 1 : 0;
            // The filter flag sits one argument later in the command that carries a width.
            newer->linear_filter = op == RENDER_CMD_PRESENT_OVERSIZE ? head.args[4] : head.args[3];
            newer->fixed_4_3 = op == RENDER_CMD_PRESENT_OVERSIZE ? head.args[5] : 0;
        }

        // 9-10. Generating, and the guest-late signal.
        const bool generating = plan.last_generated_ns != 0 && now_ns - plan.last_generated_ns < 500000000ull;
        if (render_guest_late_take()) {
            // Reprojection that takes under 3 ms of CPU time is not blamed for a late guest, so
            // the signal is merely counted.
            const bool cheap_reprojection = g.method_reproject && s.gen_cpu_ms.load() < 3.0;
            if (generating && !cheap_reprojection)
                frame_gen_trip("guest late");
            else
                frame_gen_bump(s.ignored_late);
        }

        // 11. The dynamic-resolution hold and the queue mark.
        if (const char* hold = g.pending_hold_reason.exchange(nullptr)) s.last_hold.store(hold);
        const u64 hold_until = g.hold_until_ns.load();
        // Noted at the flip itself, so a frame produced during the estimate below already counts
        // as new to the tick.
        plan.frames_queued_at_plan = ring_queued_frames();

        // 12. Producer waits on the ring since the last flip.
        const u64 wait_total = ring_producer_wait_ns();
        const double waited = seconds(wait_total - rt.producer_wait_at_flip_ns);
        rt.producer_wait_at_flip_ns = wait_total;
        // The limit is a quarter of the guest frame: for 2 vblanks at 59.94 Hz about 8.3 ms.
        // Shorter waits are counted without tripping.
        if (waited > vblanks * 0.25 / guest_rate()) {
            if (generating)
                frame_gen_trip("queue backed up");
            else
                frame_gen_bump(s.ignored_bp);
        } else if (waited > 0) {
            frame_gen_bump(s.ignored_bp);
        }

        // 13. Behind.
        const bool behind = generating && stale;
        // A stale present is a milder sign than the two trips above: it lowers the ceiling and,
        // unless forced, rules out a plan for this flip, but starts no hold.
        if (behind) {
            frame_gen_bump(s.trips_behind);
            lower_ceiling(plan_count_or_last(), now);
        }

        // 14. Period, slots, costs.
        FrameGenBreaker& breaker = frame_gen_breaker();
        const double period = vblanks / guest_rate();
        const double host = g.host_hz.load(std::memory_order_relaxed);
        const int slot_n = frame_gen_rate_multiple(period, host);
        s.slots.store(slot_n, std::memory_order_relaxed);
        const double real_frame = render_frame_cpu_seconds(), swap = present_cost_seconds();
        const double real_cost = vblanks * real_frame + swap;
        // The highest cost at which one in-between still fits, with one swap for the real frame
        // and one for the in-between. For 2 vblanks at 59.94 Hz, a real frame of 4 ms and a swap
        // of 1 ms it is 28.4 - 8 - 2, about 18.4 ms.
        const double budget = kBudgetFraction * period - vblanks * real_frame - 2 * swap;

        // 15. Cost samples.
        take_cost_samples(budget);

        // 16. Checks.
        bool can_plan = false;
        char why[FrameGenText::SIZE] = "";
        // The order matters, since the first check that fails gives the reported reason, and the
        // sizes are compared only once both records are known to be valid.
        if (other_buffer) {
            std::snprintf(why, sizeof why, "newer list is another buffer");
        } else if (!older->valid) {
            std::snprintf(why, sizeof why, "older list invalid");
        } else if (!newer->valid) {
            std::snprintf(why, sizeof why, "newer list invalid");
        } else if (older->display[2] != newer->display[2] || older->display[3] != newer->display[3]) {
            std::snprintf(why, sizeof why, "display size changed %dx%d@%d,%d -> %dx%d@%d,%d", older->display[2],
                          older->display[3], older->display[0], older->display[1], newer->display[2],
                          newer->display[3], newer->display[0], newer->display[1]);
        } else if (older->wide_width != newer->wide_width) {
            std::snprintf(why, sizeof why, "wide width changed");
        } else {
            if (older->scale < 1) std::snprintf(why, sizeof why, "no scale");
            can_plan = older->scale >= 1;
        }
        // An empty text is stored as well, which clears the reason of an earlier flip.
        frame_gen_set_noplan_why(why);

        if (can_plan) {
            // 17. The surfaces.
            if (gl_r.gl_ready && !gl_r.gl_hires_window) frame_gen_surfaces(newer->wide_present);

            // 18. How many.
            int n = 0;
            const bool hold_on = hold_until > now_ns;
            const bool holding = !frame_gen_breaker_expired(&breaker, now);
            if (g.forced) {
                // Forced generation passes over the breaker, the hold, the ceiling and the cost,
                // and makes at least one in-between even where the rates leave a single slot.
                n = slot_n < 3 ? 1 : slot_n - 1;
            } else if (!hold_on && !behind && !holding) {
                const double cost = frame_gen_overrun_check(&frame_gen_cost_window(), now, budget);
                s.gen_probes.store(static_cast<u32>(frame_gen_cost_window().probes), std::memory_order_relaxed);
                // The swap is added to a known cost only. Added to 0 it would pass for a cheap
                // measured frame and spoil the probe.
                const double gen = cost > 0 ? cost + swap : 0;
                const int ceiling = frame_gen_ceiling_advance(&frame_gen_ceiling(), now);
                s.ceiling.store(ceiling, std::memory_order_relaxed);
                n = frame_gen_inbetween_count(period, frame_gen_present_rate(period, host), real_cost, gen,
                                              kBudgetFraction, ceiling);
            }
            if (n <= 0) {
                frame_gen_bump(s.not_planned);
                // Several causes can hold at once, and the first in this order is counted:
                // breaker, behind, dynamic-resolution hold, and last no room in the frame.
                const int cause = holding ? 0 : behind ? 1 : hold_on ? 2 : 3;
                frame_gen_bump(s.np[cause]);
            } else {
                // 19. The plan.
                s.last_n.store(n, std::memory_order_relaxed);
                const u64 match_start = frame_gen_now_ns();
                estimate_plan(*older, *newer, n);
                publish_camera(rt.camera);
                s.match_ms.store(static_cast<double>(frame_gen_now_ns() - match_start) / 1e6,
                                 std::memory_order_relaxed);
                // A forced plan goes ahead despite a bad verdict.
                if (!rt.camera.verdict_ok && !g.forced) {
                    frame_gen_bump(s.rejected);
                    s.reject_why.store(rt.camera.reason ? rt.camera.reason : "", std::memory_order_relaxed);
                } else {
                    void* copy = plan.present_copy;
                    // The copy is made before any of the plan changes, so a failure here can still
                    // take the ordinary present path. It is needed because the plan outlives this
                    // call.
                    if (frame_gen_grow(&copy, &plan.present_copy_capacity, header->payload_bytes, 4096, 1)) {
                        plan.present_copy = static_cast<u8*>(copy);
                        std::memcpy(plan.present_copy, payload, header->payload_bytes);
                        rt.present_op = op;
                        rt.present_bytes = header->payload_bytes;
                        rt.present_seq = header->seq;
                        // Deferral is switched on for this single present, which becomes the
                        // pending frame, and off again at once so that later presents are not held
                        // back.
                        present_defer_next_frame(1);
                        execute_present(op, payload, header->payload_bytes, header->seq);
                        present_defer_next_frame(0);
                        if (g.method_reproject) frame_gen_capture_source(pool.last);
                        plan.older_record = pool.previous;
                        plan.newer_record = pool.last;
                        plan.count = n;
                        plan.next_index = 1;
                        // Counted from the arrival of the flip, so the time spent on the estimate
                        // is already part of the elapsed time when the first phase is worked out.
                        plan.base_ns = now_ns;
                        plan.period_ns = static_cast<u64>(period * 1e9);
                        plan.spacing_ns = static_cast<u64>(frame_gen_frame_period(period, host, n) * 1e9);
                        // A deadline carried over from the last plan is kept if it falls within
                        // one spacing of this flip. For a flip at 1000 ms and a spacing of 16 ms,
                        // 1010 is kept, while 990 and 1030 both become 1000, which is due at once.
                        if (plan.deadline_ns < plan.base_ns || plan.deadline_ns > plan.base_ns + plan.spacing_ns)
                            plan.deadline_ns = plan.base_ns;
                        plan.planned = 1;
                        // Takes a fresh clock reading, since the estimate and the present have
                        // used up time. An answer of 0 means that this first tick already ended
                        // the plan, so no further one is requested.
                        const u64 next = frame_gen_tick(nullptr, frame_gen_now_ns());
                        if (next) render_request_tick(next);
                        rt.skipped_last = 0;
                        return;
                    }
                    goto present_now;  // no plan, "last_n" kept
                }
            }
        }
        // 20. No plan.
        s.last_n.store(0, std::memory_order_relaxed);
    }

present_now:
    // 21. The present itself.
    if (stale) {
        // Dropping a late present lets the render thread catch up. The mark set here makes the
        // next one count as not stale, so two presents in a row are not dropped this way.
        render_count_present_stale();
        rt.skipped_last = 1;
        return;
    }
    rt.skipped_last = 0;
    execute_present(op, payload, header->payload_bytes, header->seq);
}

// Answers the time of the next tick, or 0 when no plan is left. Each call does at most one thing:
// wait, draw one in-between, or end the plan.
u64 frame_gen_tick(void*, u64 now) {
    if (!plan.planned) return 0;
    // The caller's time comes from the real clock, so a test's clock has to replace it to agree
    // with the plan's times.
    if (test_clock.load(std::memory_order_relaxed)) now = frame_gen_now_ns();
    FrameGenStats& s = frame_gen_stats();
    const u64 total = ring_queued_frames();
    // In-betweens use idle time only: no frame may be in flight and none produced since the flip,
    // unless generation is forced.
    const bool allowed =
        frame_gen_settings().forced || (render_frames_in_flight() == 0 && total == plan.frames_queued_at_plan);
    if (allowed) {
        if (now < plan.deadline_ns) return plan.deadline_ns;
        // Tested after the deadline, so the real frame waits its own spacing behind the last
        // in-between. With a count of 2 it is shown at the third deadline.
        if (plan.next_index > plan.count) {
            end_plan(false);
            return 0;
        }
        // The phase follows the clock rather than the index, so an in-between drawn late shows the
        // later position and the motion stays even.
        const double phase = frame_gen_phase(seconds(now - plan.base_ns), seconds(plan.spacing_ns),
                                             seconds(plan.period_ns));
        // Too close to the real frame to be worth drawing. The loss is counted here, hence the
        // false passed to end_plan.
        if (phase <= 0) {
            frame_gen_bump(s.flushed);
            frame_gen_bump(s.end_phase);
            end_plan(false);
            return 0;
        }
        frame_gen_make_inbetween(phase);
        ++plan.next_index;
        plan.deadline_ns = frame_gen_next_deadline(plan.deadline_ns, now, plan.spacing_ns);
        return plan.deadline_ns;
    }
    // Two or more frames in flight with none produced since the flip, shortly after generating,
    // show that the render thread is falling behind. The plan is still open here, so its own count
    // lowers the ceiling.
    if (total == plan.frames_queued_at_plan && render_frames_in_flight() >= 2 && plan.last_generated_ns != 0 &&
        frame_gen_now_ns() - plan.last_generated_ns < 500000000ull) {
        frame_gen_bump(s.trips_behind);
        lower_ceiling(plan.count, seconds(now));
    }
    if (plan.next_index <= plan.count) {
        // Tells the two reasons for stopping early apart: frames already in flight when the total
        // is unchanged, or a newly produced frame when it has moved.
        if (total == plan.frames_queued_at_plan)
            frame_gen_bump(s.end_ahead);
        else
            frame_gen_bump(s.end_bp);
        frame_gen_bump(s.flushed);
    }
    plan.frames_queued_at_plan = total;
    end_plan(false);
    return 0;
}

// Dynamic resolution's set-up and per-frame feed: the controllers are made
// at start-up from the level range, fed one sample per frame from the frame
// hook, held off while measurements mean nothing (boot, movies, fast
// forward, resizes, state loads, overlay compiles), and traced to an
// optional CSV file.
#include "shell/frame/dynres.h"

#include "config/env_switch.h"
#include "core/interp/game_entry.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "gl/dynres/dynres.h"
#include "gl/dynres/dynres_control.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/display.h"
#include "gpu/renderer.h"
#include "gpu/mdec.h"
#include "mods/mod_presentation.h"
#include "modules/overlay/overlay_autocompile.h"
#include "platform/host_window.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/frame/pacing.h"
#include "shell/startup/resolution.h"
#include "shell/shell_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns one measurement per frame into an internal scale level between a floor and a ceiling.
// Set-up clears the shared state `f` and prepares both controllers; each feed then subtracts the
// totals kept from the previous one, decides whether the frame is held or excluded, and passes a
// sample to the load controller in direct mode or the cost controller in threaded mode. Between
// feeds, pacer waits, requested holds and level-switch times collect in `f` until a feed consumes
// them. Set-up has to come before the first feed, because it discards everything collected so far.
struct Feed {
    bool active = false;
    DynresLoadController load{};
    DynresCostController cost{};
    int minimum = 1, maximum = 1;
    std::FILE* trace = nullptr;
    double trace_start = 0;
    // Per-frame baseline.
    u64 last_ticks = 0;
    u64 last_cost[6] = {};
    // Pacer waits (ms) and level-switch time (seconds) add up here between feeds; each feed reads
    // them and sets them back to zero.
    double wait_ms = 0;
    double switch_seconds = 0;
    // Holds.
    bool entry_seen = false;
    // -1 means no size has been seen yet, which keeps the resize rule from firing.
    int window_w = -1, window_h = -1;
    double pending_hold = 0;
    // Points at string literals only, so the pointer can outlive the feed that set it.
    const char* label = "";
    double label_until = 0;
    // The driving controller's decision count at the last feed; a difference marks a new decision.
    u64 decisions = 0;
    // Threaded mode and the render thread's baselines.
    bool threaded = false;
    u64 timed_frames = 0, cost_ns = 0, cpu_ns = 0, gpu_ns = 0, wait_ns = 0;
    // Generated frames: the totals last seen, the cost of one, and the cost
    // of those made since the last sample that took it.
    u64 gen_frames = 0, gen_samples = 0, gen_ns = 0;
    double gen_each = 0, gen_cost = 0;
    // Summed since the last decision, so that a trace row can give averages per timed frame.
    double sum_cpu_ms = 0, sum_gpu_ms = 0;
    u64 sum_frames = 0;
    bool threaded_header = false;
    // The level-step report.
    int step_from = 0, step_to = 0;
    double step_ms = 0;
    bool step_pending = false;
};

Feed f;

double seconds(u64 ticks, u64 frequency) { return frequency ? static_cast<double>(ticks) / frequency : 0.0; }

// 0 stands for unset, empty or unparsable alike, and callers take it as "use the next source".
int lines_env(const char* name) {
    const auto raw = env_raw(name);
    int lines = 0;
    if (!raw || raw->empty() || !shell_parse_resolution(raw->c_str(), &lines)) return 0;
    return lines;
}

void close_trace() {
    if (f.trace) std::fclose(f.trace);
    f.trace = nullptr;
}

}  // namespace

void dynres_setup_from(const DynresSetupInputs& in) {
    // Must precede the reset below, which would overwrite the open file handle.
    close_trace();
    f = Feed{};
    // A range of 1 to 1 keeps both controllers initialised when one of the early returns below is
    // taken.
    dynres_load_init(&f.load, nullptr, 1, 1, 1);
    dynres_cost_init(&f.cost, nullptr, 1, 1, 1);
    if (!in.opengl) return;
    const int maximum = in.max_level;
    if (maximum <= 1) {
        if (in.requested)
            std::fputs("kelvane: dynamic resolution off: the internal scale is fixed here (1x, the "
                       "high-resolution window, or dual raster)\n",
                       stdout);
        return;
    }
    int target = in.min_lines;
    if (target == -1) target = in.internal_lines != 0 ? in.internal_lines : -1;
    const int base = in.base_lines > 0 ? in.base_lines : 240;
    int minimum = 1;
    if (target == -1 || target >= 2) {
        const int lines = target == -1 ? in.display_lines : target;
        // Rounds up so the floor never shows fewer lines than asked, unless the ceiling cuts it:
        // with base 240, 720 lines give (720 + 239) / 240 = 3, while 721 give 4. Unknown display
        // lines (0) leave the floor at 1.
        if (lines > base) minimum = std::clamp((lines + base - 1) / base, 1, maximum);
    }
    f.minimum = minimum;
    f.maximum = maximum;
    dynres_load_init(&f.load, nullptr, minimum, maximum, maximum);
    dynres_cost_init(&f.cost, nullptr, minimum, maximum, maximum);
    // With floor and ceiling equal there is nothing to choose, so the feed stays off unless a
    // forced level turns it on below.
    f.active = minimum < maximum;
    if (in.force > 0) {
        f.active = true;
        // Both controllers take the force, since the mode is only learned at the first feed.
        dynres_load_force(&f.load, in.force);
        dynres_cost_force(&f.cost, in.force);
        dynres_set_level(f.load.current);
    }
    if (in.trace_path && *in.trace_path) {
        f.trace = std::fopen(in.trace_path, "w");
        if (f.trace) std::fputs("t_s,level,load,late,vblank_hz,decision\n", f.trace);
    }
    f.trace_start = seconds(host_get_performance_counter(), host_get_performance_frequency());
    std::printf("kelvane: dynamic resolution %s: %dx..%dx (%d..%d lines)\n",
                minimum < maximum ? "on" : "inert (floor = ceiling)", minimum, maximum, minimum * base,
                maximum * base);
}

void dynres_setup() {
    const ShellHost& host = shell_host();
    DynresSetupInputs in;
    in.opengl = host.renderer == RENDERER_OPENGL && host.gl_initialised;
    in.max_level = dynres_max_level();
    in.requested = host.dynamic_resolution;
    const ShellResolution& res = shell_resolution();
    const int env_min = lines_env("PSX_DYNRES_MIN");
    in.min_lines = env_min != 0 ? env_min : res.dynres_min_lines;
    const int env_internal = lines_env("PSX_INTERNAL_RESOLUTION");
    // Order of precedence: environment, then the mods, then the player's setting; 0 at one step
    // falls through to the next.
    in.internal_lines = env_internal != 0    ? env_internal
                        : mod_output_lines() ? mod_output_lines()
                                             : res.configured_resolution;
    if (in.min_lines == -1 && in.internal_lines == 0) in.display_lines = shell_display_lines(nullptr);
    in.base_lines = res.reference_lines;
    in.force = static_cast<int>(env_int("PSX_DYNRES_FORCE", 0));
    const auto trace = env_raw("PSX_DYNRES_TRACE");
    // Borrowed from the local `trace`, which lives until the call below has opened the file; the
    // path is not kept.
    in.trace_path = trace ? trace->c_str() : nullptr;
    dynres_setup_from(in);
}

bool dynres_active() { return f.active; }
int dynres_min_level() { return f.minimum; }
DynresLoadController* dynres_load_controller() { return &f.load; }
DynresCostController* dynres_cost_controller() { return &f.cost; }
const char* dynres_hold_label() { return f.label; }
double dynres_hold_until() { return f.threaded ? f.cost.hold_until : f.load.hold_until; }

int dynres_controller_force(int level) {
    return f.threaded ? dynres_cost_force(&f.cost, level) : dynres_load_force(&f.load, level);
}

// Overlapping requests keep the longest instead of adding up: 2 s followed by 1 s holds for 2 s.
void dynres_feed_hold(double seconds_held, const char*) { f.pending_hold = std::max(f.pending_hold, seconds_held); }

void dynres_add_wait_ms(double ms) { f.wait_ms += ms; }

// Only stores the step. The switch falls inside the interval that ends at the next feed, so its
// trace row waits until that interval is known.
void dynres_feed_note_step(int from, int to, double seconds_taken) {
    f.step_from = from;
    f.step_to = to;
    f.step_ms = seconds_taken * 1000.0;
    f.step_pending = true;
    f.switch_seconds += seconds_taken;
}

namespace {

void take_render_baselines(const DynresFrameInputs& in) {
    f.timed_frames = in.timed_frames, f.cost_ns = in.cost_ns, f.cpu_ns = in.cpu_ns, f.gpu_ns = in.gpu_ns;
    f.wait_ns = in.wait_ns;
    f.gen_frames = in.gen_frames, f.gen_samples = in.gen_samples, f.gen_ns = in.gen_ns;
}

// Threaded mode: the render-cost controller judges the render thread's cost.
int feed_cost(const DynresFrameInputs& in, double now, double t, double interval, double period, const char* reason,
              double hold, bool excluded) {
    DynresCostController& c = f.cost;
    // The reason texts double as keys here and in dynres_feed_with, so rewording one means
    // changing it in every comparison.
    if (reason && (!std::strcmp(reason, "savestate load") || !std::strcmp(reason, "game entry") ||
                   !std::strcmp(reason, "window resize")))
        dynres_cost_arm_descent(&c);
    if (hold > 0) dynres_cost_reset_window(&c, now, hold);
    // The render thread runs at its own pace, so this can be 0 or more than 1 for a single feed.
    const u64 frames = in.timed_frames - f.timed_frames;
    const double cost = static_cast<double>(in.cost_ns - f.cost_ns) * 1e-9;
    const double gpu = static_cast<double>(in.gpu_ns - f.gpu_ns) * 1e-9;
    const double waited = static_cast<double>(in.wait_ns - f.wait_ns) * 1e-9;
    f.sum_cpu_ms += static_cast<double>(in.cpu_ns - f.cpu_ns) * 1e-6;
    f.sum_gpu_ms += static_cast<double>(in.gpu_ns - f.gpu_ns) * 1e-6;
    f.sum_frames += frames;
    // Generated frames cost the render thread too: their share since the
    // last sample is added to the render cost.
    if (in.gen_samples > f.gen_samples)
        f.gen_each = static_cast<double>(in.gen_ns - f.gen_ns) * 1e-9 / static_cast<double>(in.gen_samples - f.gen_samples);
    f.gen_cost += static_cast<double>(in.gen_frames - f.gen_frames) * f.gen_each;
    double generated = 0;
    // The cost is charged once a rendered frame has been timed; with none it carries over to the
    // next feed, and an excluded frame drops it.
    if (!excluded && frames >= 1) generated = f.gen_cost;
    if (excluded || frames >= 1) f.gen_cost = 0;
    // Has to follow all the differences above, which would otherwise come out as zero.
    take_render_baselines(in);
    const int before = c.current;
    const DynresCostSample sample{
        period, interval, static_cast<s32>(frames), cost + generated, waited, excluded ? 1 : 0, gpu};
    const int level = dynres_cost_sample(&c, now, &sample);
    // Frame generation pauses while the scale steps down or the render
    // thread is over its budget.
    if (level < before)
        frame_gen_hold_for_dynres(0, 0.25);
    else if (c.over)
        frame_gen_hold_for_dynres(1, 0.1);
    if (c.decisions != f.decisions) {
        f.decisions = c.decisions;
        if (f.trace) {
            // Threaded rows have nine columns instead of six, so a second header goes in before
            // the first of them.
            if (!f.threaded_header)
                std::fputs("# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision\n",
                           f.trace);
            f.threaded_header = true;
            const double n = f.sum_frames ? static_cast<double>(f.sum_frames) : 1.0;
            std::fprintf(f.trace, "%.3f,%d,%.3f,%.3f,%.2f,%.2f,%.2f,%d,%s\n", t, level, c.last_load,
                         c.last_queue_share, c.last_guest_rate, f.sum_cpu_ms / n, f.sum_gpu_ms / n, c.guest_bound,
                         *f.label ? f.label : c.reason);
            std::fflush(f.trace);
        }
        // Cleared at every decision, traced or not, so the averages cover only the time since the
        // previous one.
        f.sum_cpu_ms = f.sum_gpu_ms = 0;
        f.sum_frames = 0;
    }
    return level;
}

// The controller follows threaded mode, started again at the level in effect.
void threaded_mode_changed(bool threaded) {
    render_set_gpu_timing(threaded ? 1 : 0);
    DynresStats st;
    dynres_stats(&st);
    // Starting from the level in effect avoids a visible jump when the mode changes; without one,
    // the ceiling is used.
    const int level = st.level > 0 ? st.level : f.maximum;
    if (threaded) {
        const int forced = f.cost.forced;
        // Parameters and force are copied out first, because the init call rewrites the structure
        // that holds them.
        const DynresCostParams params = f.cost.p;
        dynres_cost_init(&f.cost, &params, f.minimum, f.maximum, level);
        if (forced) dynres_cost_force(&f.cost, forced);
    } else {
        const int forced = f.load.forced;
        const DynresLoadParams params = f.load.p;
        dynres_load_init(&f.load, &params, f.minimum, f.maximum, level);
        if (forced) dynres_load_force(&f.load, forced);
    }
    // Adopts the new controller's own count, so changing controllers is not mistaken for a
    // decision.
    f.decisions = threaded ? f.cost.decisions : f.load.decisions;
    f.threaded = threaded;
}

}  // namespace

int dynres_feed_with(const DynresFrameInputs& in) {
    // The first feed after set-up has nothing to subtract from: it records the growing totals as
    // baselines and returns the current level without sampling or applying it.
    if (f.last_ticks == 0) {
        f.last_ticks = in.ticks;
        std::copy(in.cost, in.cost + 6, f.last_cost);
        f.wait_ms = 0;
        f.switch_seconds = 0;
        f.entry_seen = in.game_entered;
        f.window_w = in.window_w;
        f.window_h = in.window_h;
        if (in.threaded != f.threaded) threaded_mode_changed(in.threaded);
        take_render_baselines(in);
        return in.threaded ? f.cost.current : f.load.current;
    }
    const double now = seconds(in.ticks, in.frequency);
    const double interval = seconds(in.ticks - f.last_ticks, in.frequency);
    const double period = in.period_ms / 1000.0;
    u64 delta[6];
    for (int i = 0; i < 6; ++i) delta[i] = in.cost[i] - f.last_cost[i];
    const double capture = seconds(delta[0], in.frequency);
    const double passes = seconds(delta[1], in.frequency);
    // Leaves one average share in the load and takes out the rest: a count of 3 over 9 ms gives
    // 2/3 x 9 = 6 ms of excess. Below 2 there is none.
    const double excess = delta[4] >= 2 ? (delta[4] - 1.0) / delta[4] * seconds(delta[2], in.frequency) : 0.0;
    double queue = seconds(delta[3], in.frequency);
    // On a late frame with no pass time, the queue time is not deducted, so it counts as load.
    if (passes == 0 && interval > f.load.p.late_factor * period) queue = 0;
    const double waited = f.wait_ms / 1000.0, switching = f.switch_seconds;
    // Baselines move on held and excluded frames too, so their cost never spills into a later
    // sample.
    f.last_ticks = in.ticks;
    std::copy(in.cost, in.cost + 6, f.last_cost);
    f.wait_ms = 0;
    f.switch_seconds = 0;

    const double t = now - f.trace_start;
    if (f.step_pending) {
        if (f.trace)
            std::fprintf(f.trace, "%.3f,%d,,,,step %d->%d %.2f ms interval %.2f ms\n", t, f.step_to, f.step_from,
                         f.step_to, f.step_ms, interval * 1000.0);
        f.step_pending = false;
    }

    // Why this frame is held, and for how long; later rules win.
    const char* reason = nullptr;
    double hold = 0;
    bool excluded = false;
    if (!in.game_entered) {
        // A zero hold leaves the window alone; excluding the sample is enough until the game is
        // entered.
        reason = "boot", hold = 0, excluded = true;
    } else if (!f.entry_seen) {
        reason = "game entry", hold = 5;
    }
    f.entry_seen = in.game_entered;
    if (in.no_display)
        reason = "FMV or no display", hold = 1, excluded = true;
    else if (in.fast)
        reason = "fast-forward", hold = 1, excluded = true;
    else if (in.movie)
        reason = "FMV or no display", hold = 1, excluded = true;
    if (in.overlay_compile) reason = "overlay compile", hold = 1, excluded = true;
    if (f.window_w >= 0 && (in.window_w != f.window_w || in.window_h != f.window_h))
        reason = "window resize", hold = 1;
    f.window_w = in.window_w;
    f.window_h = in.window_h;
    if (f.pending_hold > 0) {
        reason = "savestate load", hold = std::max(hold, f.pending_hold);
        f.pending_hold = 0;
    }
    if (in.threaded != f.threaded) {
        threaded_mode_changed(in.threaded);
        // Direct mode does not update these baselines, so they are stale when the render thread
        // starts; taking them now makes this feed's differences zero.
        if (in.threaded) take_render_baselines(in);
        if (!reason) reason = in.threaded ? "render thread started" : "render thread stopped";
        hold = std::max(hold, 1.0);
    }
    // The render thread's queue smooths what a load or the game's start
    // costs: those holds are short there.
    if (in.threaded && !excluded && reason &&
        (!std::strcmp(reason, "game entry") || !std::strcmp(reason, "savestate load")))
        hold = std::min(hold, 0.5);

    if (reason && *reason) {
        f.label = reason;
        // The label lasts at least a second, even for boot's zero hold, and replaces the
        // controller's own reason in trace rows meanwhile.
        f.label_until = now + std::max(hold, 1.0);
    } else if (now > f.label_until) {
        f.label = "";
    }
    if (in.threaded) {
        const int level = feed_cost(in, now, t, interval, period, reason, hold, excluded);
        dynres_apply_level(level);
        return level;
    }

    // Direct mode: the load controller.
    const double load = interval - waited - capture - queue - passes - excess - switching;
    // The window is reset before sampling, so the controller already knows of the hold when it
    // judges this frame.
    if (hold > 0) dynres_load_reset_window(&f.load, now, hold);
    const DynresLoadSample sample{period, interval, load, excluded ? 1 : 0};
    const int level = dynres_load_sample(&f.load, now, &sample);
    if (f.load.decisions != f.decisions) {
        f.decisions = f.load.decisions;
        if (f.trace) {
            std::fprintf(f.trace, "%.3f,%d,%.3f,%d,%.2f,%s\n", t, level, f.load.last_load, f.load.last_late,
                         f.load.last_rate, *f.label ? f.label : f.load.reason);
            std::fflush(f.trace);
        }
    }
    // Comes last: a switch made here reports its time through dynres_feed_note_step, and the
    // totals cleared above then carry it to the next feed.
    dynres_apply_level(level);
    return level;
}

void dynres_feed_frame() {
    DynresFrameInputs in;
    in.ticks = host_get_performance_counter();
    in.frequency = host_get_performance_frequency();
    dynres_cost_counters(in.cost);
    in.period_ms = pacing_period_ms();
    in.game_entered = game_entry_reached();
    DisplayArea area{};
    gpu_get_display_area(&area);
    in.no_display = area.disabled || area.depth24;
    in.fast = frame_fast_published();
    in.movie = mdec_active_within(2) != 0;
    in.overlay_compile = overlay_autocompile_busy() != 0;
    // Without a window the size stays 0 x 0.
    if (HostWindow* window = shell_host().window) host_get_window_size_in_pixels(window, &in.window_w, &in.window_h);
    in.threaded = render_threaded_mode() != 0;
    // In direct mode the render-thread totals stay zero, as only feed_cost makes use of them.
    if (in.threaded) {
        GlTimingStats timing{};
        render_timing_stats(&timing);
        RenderThreadStats worker{};
        render_worker_stats(&worker);
        in.timed_frames = timing.frames, in.cost_ns = timing.cost_ns, in.cpu_ns = timing.cpu_ns;
        in.gpu_ns = timing.gpu_ns, in.wait_ns = worker.backpressure_ns + worker.ring_full_ns;
        frame_gen_timing(&in.gen_frames, &in.gen_samples, &in.gen_ns);
    }
    dynres_feed_with(in);
}

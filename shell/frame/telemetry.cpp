// Frame telemetry (see telemetry.h). Accumulators are performance-counter
// ticks; the lines print differences since the previous line of their kind.
#include "shell/frame/telemetry.h"

#include "config/env_switch.h"
#include "core/cpu/vblank.h"
#include "core/interp/exec_maps.h"
#include "framegen/frame_gen_control.h"
#include "gl/dynres/dynres_control.h"
#include "gl/present/present.h"
#include "gl/gl_frame.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "media/audio_output.h"
#include "media/audio_taps.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay/overlay_loader.h"
#include "platform/host_stack.h"
#include "platform/host_window.h"
#include "shell/launcher/cli_flags.h"
#include "shell/frame/dynres.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/startup/module_defaults.h"
#include "shell/osd/osd_fps.h"
#include "shell/present/present.h"
#include "shell/shell_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Collects timing and event figures once per frame and turns them into periodic text lines, a
// window title and on-screen text. telemetry_frame drives the frame report, the performance
// diagnostics, the frame-rate readout and a stack sample in that order, all working on the one
// Telemetry object t. Each output keeps its own snapshot of running totals, prints the change
// since then and moves the snapshot on, so their intervals do not disturb one another. Pacer time
// comes in through telemetry_add_pacer_ms, while guest time is added in perf_diagnostics just
// before the snapshots that use it. Nothing here takes a lock.
constexpr u32 kPerfIntervalDefault = 5000;
constexpr double kPalHz = 50.0;
constexpr double kNtscHz = 59.94;

// Asked through telemetry_perf_diag; perf_diagnostics stores the answer in t.perf_state on its
// first call and does not ask again.
const EnvFlag g_perf_switch{"PSX_RUNTIME_PERF_DIAG", EnvRule::OnUnlessEmptyOrLeadingZero};

// The counters the benchmark window and the cadence line print as differences.
struct Counters {
    u64 ticks = 0;  // performance counter
    u64 frame = 0;
    u64 guest = 0, pacer = 0, autocapture = 0, provider_poll = 0;
    u64 overlay_native = 0, overlay_interp = 0, overlay_loads = 0, overlay_invalidations = 0;
    u64 overlay_unregistered = 0, overlay_stale = 0, overlay_revalidations = 0;
    // The total is printed as a difference, but the maximum and the last load time are printed as
    // they stand in the newer snapshot, since subtracting them would mean nothing.
    u64 load_us_total = 0, load_us_max = 0, load_us_last = 0;
    // take_counters leaves underruns and overflows at zero; cadence fills them in from
    // audio_output_stats before it compares snapshots. The benchmark line does not print them.
    u64 spu_frames = 0, underruns = 0, overflows = 0;
    u64 dirty_insns = 0, dirty_dispatches = 0;
    u64 shadow_runs = 0, shadow_divergences = 0;
    u32 first_divergence = 0;
    // capture_last_pressure is a reading, not a running total, so both lines print the newer value
    // without subtracting the base.
    u64 capture_triggers = 0, capture_overlays = 0, capture_last_pressure = 0;
    GlUploadPerfStats upload{};
};

// All state that lasts between frames. The three *_state fields start at -1 so that the first use
// reads the environment and later frames cost one comparison; the *_last_* and *_base members are
// the snapshots the next line is measured against.
struct Telemetry {
    // Frame report.
    int report_state = -1;  // -1 unread, 0 off, 1 on
    u32 report_ms = 0;
    u32 report_start_ms = 0, report_last_ms = 0;
    u64 report_last_frame = 0;
    u64 report_last_ticks = 0;
    u64 report_last_pacer = 0;
    u64 report_last_generated = 0, report_last_real = 0;
    RenderThreadStats report_last_render{};
    // Accumulators.
    u64 guest_ticks = 0;
    u64 pacer_ticks = 0;
    // Runtime performance diagnostics.
    int perf_state = -1;
    u32 perf_interval_ms = kPerfIntervalDefault;
    // Frame numbers of the benchmark window. An accepted window has a start of at least 1 and an
    // end above it, so bench_end is nonzero exactly when there is a window and doubles as its
    // flag.
    u64 bench_start = 0, bench_end = 0;
    bool bench_done = false;
    Counters bench_base;
    bool cadence_taken = false;
    Counters cadence_base;
    // Frame-rate readout.
    int fps_state = -1;
    bool fps_started = false;
    u64 fps_ticks = 0;
    u64 fps_frame = 0;
    // The window title without the readout's suffix. Each new title is built from this copy;
    // building from the current title would append another suffix every second.
    std::string base_title;
};

Telemetry t;

u64 perf_now() { return host_get_performance_counter(); }

// Answers 0 when the host reports no frequency, which avoids a division by zero. With f =
// 10000000, 25000 ticks are 2.5 ms.
double ticks_ms(u64 ticks) {
    const u64 f = host_get_performance_frequency();
    return f ? static_cast<double>(ticks) * 1000.0 / static_cast<double>(f) : 0.0;
}

// Looks at the first character alone: unset, empty and anything starting with 0 are off, so "01"
// is off while "no" is on.
bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

// A whole decimal number, nothing after it.
bool whole_number(const char* s, unsigned long long* out) {
    if (!s || !*s) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    // strtoull accepts a sign and skips a leading space, and would turn "-1" into a huge value, so
    // the first character is tested as well. Text without digits leaves end at s, so *end is not
    // zero and "abc" fails; "12x" fails at the x. A number too large for the type still passes, as
    // the largest value, which callers then clamp or compare.
    if (*end != 0 || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    *out = v;
    return true;
}

// Reads all totals in one pass so that a later subtraction of two results covers the same stretch
// for every figure. The guest and pacer totals come from t, the others from the modules that count
// them, and nothing is reset here; that lets the benchmark and the cadence line hold separate
// bases.
Counters take_counters() {
    Counters c;
    c.ticks = perf_now();
    c.frame = frame_counter;
    c.guest = t.guest_ticks;
    c.pacer = t.pacer_ticks;
    const OverlayLoaderCounters& o = overlay_loader_counters();
    c.overlay_native = o.segment_native;
    c.overlay_interp = o.segment_interp;
    c.overlay_loads = o.loads;
    c.overlay_invalidations = o.invalidations;
    c.overlay_unregistered = o.unregistered;
    c.overlay_stale = o.stale_lookups;
    c.overlay_revalidations = o.revalidations;
    c.load_us_total = o.load_us_total;
    c.load_us_max = o.load_us_max;
    c.load_us_last = o.load_us_last;
    AudioTapStats taps{};
    audio_taps_snapshot(&taps);
    c.spu_frames = taps.frames[0];
    c.dirty_insns = interp_exec_maps.dirty_instructions;
    c.dirty_dispatches = interp_exec_maps.dirty_dispatches;
    overlay_shadow_stats(&c.shadow_runs, &c.shadow_divergences, &c.first_divergence);
    bool autocapture_on = false;
    u32 triggers = 0;
    overlay_autocapture_stats(&autocapture_on, &triggers, &c.capture_last_pressure);
    c.capture_triggers = triggers;
    c.capture_overlays = overlay_capture_count();
    gl_upload_perf_stats(&c.upload);
    return c;
}

void take_frame_gen_counts(u64* generated, u64* real) {
    // frame_gen_counts writes through unsigned long long pointers, and u64 need not be that same
    // type on every platform, so the values pass through locals.
    unsigned long long g = 0, r = 0;
    frame_gen_counts(&g, &r);
    *generated = g;
    *real = r;
}

// ---- Frame report ---------------------------------------------------------------------

void frame_report() {
    // The first call reads the switch and takes the starting snapshot, so the first line covers a
    // full interval instead of everything since startup. Later calls go straight to the state
    // test.
    if (t.report_state < 0) {
        t.report_ms = telemetry_frame_report_ms(std::getenv("PSX_FRAME_REPORT_MS"));
        t.report_state = t.report_ms ? 1 : 0;
        if (t.report_state) {
            t.report_start_ms = t.report_last_ms = host_get_ticks();
            t.report_last_frame = frame_counter;
            t.report_last_ticks = perf_now();
            t.report_last_pacer = t.pacer_ticks;
            take_frame_gen_counts(&t.report_last_generated, &t.report_last_real);
            render_worker_stats(&t.report_last_render);
            std::printf("kelvane: frame report every %u ms\n", t.report_ms);
        }
    }
    if (t.report_state != 1) return;
    const u32 now_ms = host_get_ticks();
    // Unsigned subtraction gives the right interval even when the 32-bit millisecond count wraps:
    // from 0xFFFFFF00 to 0x00000100 is 512 ms.
    const u32 interval_ms = now_ms - t.report_last_ms;
    if (interval_ms < t.report_ms) return;
    // The millisecond clock decides when a line is due and divides the frame counts. The busy
    // shares use the performance counter instead, because the pacer total is kept in its ticks and
    // both sides of the ratio should come from one clock.
    const u64 now_ticks = perf_now();
    const double interval_perf_ms = ticks_ms(now_ticks - t.report_last_ticks);
    const double pacer_ms = ticks_ms(t.pacer_ticks - t.report_last_pacer);
    // The main thread's waits on the render thread count as idle; its own
    // busy time is the render thread's share while it runs.
    RenderThreadStats render{};
    render_worker_stats(&render);
    // A reference into t, not a copy: the stored stats may be overwritten only after the
    // differences below have been worked out.
    const RenderThreadStats& was = t.report_last_render;
    const double waits_ms =
        static_cast<double>((render.backpressure_ns - was.backpressure_ns) + (render.ring_full_ns - was.ring_full_ns) +
                            (render.acquire_ns - was.acquire_ns)) /
        1e6;
    // Whatever part of the interval was not spent waiting counts as busy. With 5000 ms gone, 1500
    // ms in the pacer and 500 ms waiting on the render thread, the result is 100 * (1 - 2000 /
    // 5000) = 60%.
    const double emu_busy =
        interval_perf_ms > 0 ? 100.0 * (1.0 - (pacer_ms + waits_ms) / interval_perf_ms) : 0.0;
    // Nanoseconds over 1e6 are milliseconds, so 2.5e9 ns of work in a 5000 ms interval is 50%. The
    // share reads 0 when no render thread is running.
    const double render_busy =
        render.running && interval_perf_ms > 0
            ? 100.0 * static_cast<double>(render.render_busy_ns - was.render_busy_ns) / 1e6 / interval_perf_ms
            : 0.0;
    const double since_start_s = (now_ms - t.report_start_ms) / 1000.0;
    DynresStats dyn{};
    dynres_stats(&dyn);
    u64 generated = 0, real = 0;
    take_frame_gen_counts(&generated, &real);
    // The interval has reached report_ms, which is at least 1 whenever the report is on, so secs
    // is above zero and the divisions by it need no guard.
    const double secs = interval_ms / 1000.0;
    std::printf("kelvane: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% "
                "dynres=%d load=%.2f gen_fps=%.1f real_fps=%.1f\n",
                static_cast<unsigned long long>(frame_counter),
                static_cast<unsigned long long>(now_ms - t.report_start_ms),
                static_cast<double>(frame_counter - t.report_last_frame) / secs,
                since_start_s > 0 ? static_cast<double>(frame_counter) / since_start_s : 0.0, emu_busy, render_busy,
                dyn.level, dynres_cost_controller()->last_load,
                static_cast<double>(generated - t.report_last_generated) / secs,
                static_cast<double>(real - t.report_last_real) / secs);
    std::fflush(stdout);
    // The snapshot moves to this moment, not to the time the line was due. A late line therefore
    // lengthens its own interval, and its rates stay right because they divide by the time that
    // really passed.
    t.report_last_generated = generated;
    t.report_last_real = real;
    t.report_last_render = render;
    t.report_last_ms = now_ms;
    t.report_last_frame = frame_counter;
    t.report_last_ticks = now_ticks;
    t.report_last_pacer = t.pacer_ticks;
}

// ---- Runtime performance diagnostics ------------------------------------------------------

void perf_first_frame() {
    t.perf_interval_ms = telemetry_perf_interval_ms(std::getenv("PSX_RUNTIME_PERF_DIAG_MS"));
    // An absent or rejected setting leaves 0:0, which turns bench_window off while the cadence
    // line still runs.
    if (!telemetry_bench_window(std::getenv("PSX_BENCH_WINDOW"), &t.bench_start, &t.bench_end)) {
        t.bench_start = t.bench_end = 0;
    }
    std::printf("kelvane: runtime perf diagnostics enabled: interval=%u ms", t.perf_interval_ms);
    if (t.bench_end) std::printf(", bench=%llu:%llu", static_cast<unsigned long long>(t.bench_start),
                                 static_cast<unsigned long long>(t.bench_end));
    std::printf("\n");
}

void bench_window() {
    if (!t.bench_end || t.bench_done) return;
    // Both ends are matched by equality, so the base belongs to exactly the start frame and the
    // result to exactly the end frame. A window of 100:400 reports frames=300. bench_done then
    // stops further work for the rest of the run.
    if (frame_counter == t.bench_start) t.bench_base = take_counters();
    if (frame_counter != t.bench_end) return;
    t.bench_done = true;
    const Counters now = take_counters();
    const Counters& b = t.bench_base;
    std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
                "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
                "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
                "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
                "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
                static_cast<unsigned long long>(t.bench_start), static_cast<unsigned long long>(t.bench_end),
                static_cast<unsigned long long>(now.frame - b.frame), ticks_ms(now.ticks - b.ticks),
                ticks_ms(now.guest - b.guest), ticks_ms(now.pacer - b.pacer), ticks_ms(now.autocapture - b.autocapture),
                ticks_ms(now.provider_poll - b.provider_poll),
                static_cast<unsigned long long>(now.dirty_insns - b.dirty_insns),
                static_cast<unsigned long long>(now.dirty_dispatches - b.dirty_dispatches),
                static_cast<unsigned long long>(now.overlay_native - b.overlay_native),
                static_cast<unsigned long long>(now.overlay_interp - b.overlay_interp),
                static_cast<u32>(now.overlay_loads - b.overlay_loads),
                static_cast<u32>(now.overlay_invalidations - b.overlay_invalidations),
                static_cast<u32>(now.overlay_unregistered - b.overlay_unregistered),
                static_cast<unsigned long long>(now.overlay_stale - b.overlay_stale),
                static_cast<u32>(now.overlay_revalidations - b.overlay_revalidations),
                static_cast<u32>(now.capture_triggers - b.capture_triggers),
                static_cast<int>(now.capture_overlays - b.capture_overlays),
                static_cast<unsigned long long>(now.capture_last_pressure));
    std::fflush(stdout);
}

void cadence() {
    const u64 now_ticks = perf_now();
    // The first call passes whatever the time, because there is no base yet. After that a line
    // waits for the full interval, tested before the more costly collection of counters.
    if (t.cadence_taken && ticks_ms(now_ticks - t.cadence_base.ticks) < t.perf_interval_ms) return;
    Counters now = take_counters();
    double fill_ms = 0, target_ms = 0, corr = 0;
    u64 underruns = 0, overflows = 0;
    int legacy = 0, rate = 0;
    audio_output_stats(&fill_ms, &target_ms, &underruns, &overflows, &corr, &legacy, &rate);
    // With this switch on, the fill level comes from the stream's queue instead of the output's
    // own figure: a queue of 17640 reads as 100 ms.
    if (env_on("KELVANE_AUDIO_LEGACY")) fill_ms = audio_stream_queued() / 176400.0 * 1000.0;
    now.underruns = underruns;
    now.overflows = overflows;
    // The hottest native owner since the last line; taking it starts the
    // owner counts afresh.
    u32 hot_owner = 0;
    u64 hot_activations = 0;
    overlay_perf_take_hottest(&hot_owner, &hot_activations);
    // The first call prints nothing and just sets the base. It has still taken the hottest owner
    // above, so the first printed line does not include activations from before its interval.
    if (t.cadence_taken) {
        const Counters& b = t.cadence_base;
        const double secs = ticks_ms(now.ticks - b.ticks) / 1000.0;
        const auto per_s = [secs](u64 d) { return secs > 0 ? static_cast<double>(d) / secs : 0.0; };
        // Milliseconds of work per second of wall time: 500 ms spent over a 5 s interval prints as
        // 100 ms/s, a tenth of one thread. per_s does the same for plain counts, so 250 frames in
        // 5 s are 50 Hz.
        const auto ms_per_s = [secs](u64 ticks) { return secs > 0 ? ticks_ms(ticks) / secs : 0.0; };
        std::printf("kelvane: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
                    "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
                    "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f "
                    "insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native_owner=0x%08X/"
                    "activations>=+%llu shadow=+%llu div=+%llu first_div=0x%08X loads=+%u revalidations=+%u "
                    "load_wall=%.1f ms max=%.1f last=%.1f ms; capture triggers=+%u overlays=+%d "
                    "last_dispatch_delta=%llu\n",
                    per_s(now.frame - b.frame), per_s(now.spu_frames - b.spu_frames), fill_ms,
                    static_cast<unsigned long long>(now.underruns - b.underruns),
                    static_cast<unsigned long long>(now.overflows - b.overflows), corr,
                    per_s(now.upload.uploads - b.upload.uploads), per_s(now.upload.rects - b.upload.rects),
                    per_s(now.upload.pixels - b.upload.pixels) / 1e6,
                    ms_per_s(now.upload.convert_ticks - b.upload.convert_ticks),
                    ms_per_s(now.upload.tex_ticks - b.upload.tex_ticks),
                    ms_per_s(now.upload.draw_ticks - b.upload.draw_ticks),
                    ms_per_s(now.guest - b.guest), ms_per_s(now.pacer - b.pacer),
                    ms_per_s(now.autocapture - b.autocapture), ms_per_s(now.provider_poll - b.provider_poll),
                    per_s(now.dirty_insns - b.dirty_insns), per_s(now.dirty_dispatches - b.dirty_dispatches),
                    static_cast<unsigned long long>(now.overlay_native - b.overlay_native),
                    static_cast<unsigned long long>(now.overlay_interp - b.overlay_interp), hot_owner,
                    static_cast<unsigned long long>(hot_activations),
                    static_cast<unsigned long long>(now.shadow_runs - b.shadow_runs),
                    static_cast<unsigned long long>(now.shadow_divergences - b.shadow_divergences),
                    now.first_divergence,
                    static_cast<u32>(now.overlay_loads - b.overlay_loads),
                    static_cast<u32>(now.overlay_revalidations - b.overlay_revalidations),
                    (now.load_us_total - b.load_us_total) / 1000.0, now.load_us_max / 1000.0,
                    now.load_us_last / 1000.0, static_cast<u32>(now.capture_triggers - b.capture_triggers),
                    static_cast<int>(now.capture_overlays - b.capture_overlays),
                    static_cast<unsigned long long>(now.capture_last_pressure));
        std::fflush(stdout);
    }
    t.cadence_base = now;
    t.cadence_taken = true;
}

void perf_diagnostics() {
    if (t.perf_state < 0) {
        t.perf_state = telemetry_perf_diag() ? 1 : 0;
        if (t.perf_state) perf_first_frame();
    }
    if (t.perf_state != 1) return;
    // Adds the time from the stamp to now to the guest total; a zero stamp adds nothing. This must
    // come before the two calls below, or their snapshots would miss the current frame's share.
    if (const u64 stamp = shell_frame_end_stamp()) t.guest_ticks += perf_now() - stamp;
    bench_window();
    cadence();
}

// ---- Frame-rate readout -----------------------------------------------------------------------

// While temporal blending runs on the OpenGL backend: the rate frames are
// shown at (the blending rate when set, else the host refresh); else 0.
double blending_display_rate() {
    // A result of 0 tells fps_readout to leave the display part out of its text.
    if (!present_gl_active()) return 0.0;
    const double rate = present_blend_display_hz();
    return rate > 0 ? rate : 0.0;
}

void fps_readout() {
    if (!telemetry_fps_readout_on()) return;
    HostWindow* window = shell_host().window;
    const u64 now = perf_now();
    // The first call after a start or a toggle opens the measuring period and shows nothing, since
    // there is no earlier frame count to compare with.
    if (!t.fps_started) {
        t.fps_started = true;
        t.fps_ticks = now;
        t.fps_frame = frame_counter;
        if (t.base_title.empty() && window) t.base_title = host_get_window_title(window);
        return;
    }
    const u64 freq = host_get_performance_frequency();
    // freq ticks make one second, so the readout refreshes at most once a second. A zero frequency
    // ends here, ahead of the division by it.
    if (!freq || now - t.fps_ticks < freq) return;
    const double secs = static_cast<double>(now - t.fps_ticks) / static_cast<double>(freq);
    const u64 frames = frame_counter - t.fps_frame;
    const double fps = static_cast<double>(frames) / secs;
    // Speed relative to the console's own refresh: 25 fps on PAL is 0.50x, and 59.94 fps on NTSC
    // is 1.00x.
    const double speed = fps / (clock_is_pal() ? kPalHz : kNtscHz);
    if (!shell_headless) {
        // The window may not have existed when the period opened, so the title is picked up here
        // if still missing, before the first write replaces it.
        if (t.base_title.empty() && window) t.base_title = host_get_window_title(window);
        const double display = blending_display_rate();
        char title[256];
        char text[96];
        if (display > 0) {
            std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx | Display %.0f fps]", t.base_title.c_str(),
                          fps, speed, display);
            std::snprintf(text, sizeof text, "Game %.0f FPS  %.2fx | Display %.0f FPS", fps, speed, display);
        } else {
            std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]", t.base_title.c_str(), fps, speed);
            std::snprintf(text, sizeof text, "Game %.0f FPS  %.2fx", fps, speed);
        }
        if (window) host_set_window_title(window, title);
        osd_fps_text(text);
    }
    // Printed in headless runs too, where the title and the on-screen text are skipped.
    std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, speed,
                 static_cast<unsigned long long>(frame_counter));
    std::fflush(stderr);
    t.fps_ticks = now;
    t.fps_frame = frame_counter;
}

}  // namespace

// ---- Switch parsing ------------------------------------------------------------------------------

u32 telemetry_frame_report_ms(const char* value) {
    unsigned long long n = 0;
    if (!whole_number(value, &n) || n == 0) return 0;
    // Clamped instead of cast, because 5000000000 would otherwise wrap to 705032704. Text that is
    // not a whole number gives 0, the same as off, without a message.
    return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(n);
}

u32 telemetry_perf_interval_ms(const char* value) {
    if (!value) return kPerfIntervalDefault;
    unsigned long long n = 0;
    if (!whole_number(value, &n)) {
        std::fprintf(stderr, "kelvane: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", value);
        return kPerfIntervalDefault;
    }
    // Keeps the interval within 250 to 600000 ms: 100 becomes 250 and 700000 becomes 600000. A
    // lone 0 is a valid number and so also becomes 250, not the default.
    return n < 250 ? 250u : n > 600000 ? 600000u : static_cast<u32>(n);
}

bool telemetry_bench_window(const char* value, u64* start, u64* end) {
    *start = *end = 0;
    if (!value) return false;
    const char* colon = std::strchr(value, ':');
    unsigned long long s = 0, e = 0;
    const std::string head = colon ? std::string(value, colon) : std::string();
    // The text splits at the first colon, so "100:400" gives 100 and 400. "100:200:300" fails
    // because the second part still holds a colon, and "10:10" fails because the window would be
    // empty. The outputs stay 0:0 on each failure.
    if (!colon || !whole_number(head.c_str(), &s) || !whole_number(colon + 1, &e) || s < 1 || e <= s) {
        std::fprintf(stderr, "kelvane: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > "
                             "start)\n",
                     value);
        return false;
    }
    *start = s;
    *end = e;
    return true;
}

// ---- The frame's telemetry -----------------------------------------------------------------------

void telemetry_frame() {
    // Order matters inside perf_diagnostics but not between these calls, as each keeps its own
    // snapshot. The stack depth is handed over in units of 1024 bytes.
    frame_report();
    perf_diagnostics();
    fps_readout();
    shell_stack_profile_sample(static_cast<u32>(frame_counter), static_cast<u32>(host_stack_in_use() / 1024));
}

bool telemetry_perf_diag() { return g_perf_switch.on(); }

void telemetry_add_pacer_ms(double ms) {
    // Stored as ticks so that it can be compared with the other totals: 2.5 ms at a frequency of
    // 10000000 adds 25000. Zero and negative waits add nothing. This runs whatever the switches
    // say, since both the report and the diagnostics read the total.
    const u64 f = host_get_performance_frequency();
    if (ms > 0 && f) t.pacer_ticks += static_cast<u64>(ms * static_cast<double>(f) / 1000.0);
}

bool telemetry_fps_readout_on() {
    // The environment decides just the first time; afterwards a toggle owns the state.
    if (t.fps_state < 0) t.fps_state = env_on("PSX_FPS_TELEMETRY") ? 1 : 0;
    return t.fps_state == 1;
}

bool telemetry_fps_readout_toggle() {
    // Asking through telemetry_fps_readout_on settles an unread state first, so a toggle before
    // the first frame still flips the environment's choice.
    const bool was_on = telemetry_fps_readout_on();
    t.fps_state = was_on ? 0 : 1;
    // Drops the measuring period, so switching on again does not average over the time the readout
    // was off.
    t.fps_started = false;
    t.fps_ticks = 0;
    t.fps_frame = 0;
    if (was_on) {
        HostWindow* window = shell_host().window;
        if (window && !t.base_title.empty()) host_set_window_title(window, t.base_title.c_str());
        osd_fps_text(nullptr);
    }
    t.base_title.clear();  // taken again the next time the readout writes the title
    return !was_on;
}

// Brings back the unread switch states, the totals and the snapshots together. g_perf_switch lives
// outside t and is not touched.
void telemetry_reset_for_tests() { t = Telemetry{}; }

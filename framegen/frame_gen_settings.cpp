// Frame generation's switches, rates and the dynamic-resolution hold.
#include "framegen/frame_gen_settings.h"

#include "config/env_switch.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_stats.h"
#include "framegen/framegen.h"
#include "gl/gl_internal.h"
#include "gl/present/present_internal.h"
#include "gl/present/present_thread.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"

#include <algorithm>
#include <new>

namespace {

// One object serves both threads: the functions below write its plain integers after
// render_sync_point, while the atomic members are exchanged without waiting.
FrameGenSettings settings;

constexpr double kDefaultGuestHz = 59.94;

bool force_requested() {
    const auto raw = env_raw("PSX_FRAME_GEN_FORCE");
    return raw && !raw->empty() && (*raw)[0] == '1';
}

}  // namespace

FrameGenSettings& frame_gen_settings() { return settings; }

void frame_gen_settings_reset_for_tests() {
    // Atomics cannot be assigned from a fresh object, so it is destroyed and rebuilt in place. Its
    // address stays the same for holders of the reference.
    settings.~FrameGenSettings();
    new (&settings) FrameGenSettings();
    frame_gen_stats_reset();
}

void frame_generation(int on) {
    render_sync_point("frame_generation");
    settings.enabled = on != 0 ? 1 : 0;
    settings.forced = force_requested() ? 1 : 0;
    if (!settings.enabled && gl_r.gl_ready) {
        frame_gen_release_surfaces();
        present_finish_release();
        frame_gen_release_reprojection();
    }
    frame_gen_recording_reset();
}

void frame_generation_method(int method) {
    render_sync_point("frame_generation_method");
    const s32 reproject = method == 1 ? 1 : 0;
    // Any method but 1 means redraw. An unchanged choice leaves here, so the recordings are not
    // reset for nothing.
    if (reproject == settings.method_reproject) return;
    settings.method_reproject = reproject;
    if (!reproject) frame_gen_release_reprojection();
    frame_gen_recording_reset();
}

bool frame_generation_enabled() { return settings.enabled != 0; }

int frame_generation_method_get() { return settings.method_reproject ? 1 : 0; }

double frame_gen_set_rates(double host_hz, double guest_hz) {
    const double previous = settings.host_hz.exchange(host_hz);
    // The host rate is stored unfiltered; a zero there makes frame_gen_budget_share answer 1.0.
    if (guest_hz > 1.0) settings.guest_hz.exchange(guest_hz);
    return previous;
}

double frame_gen_guest_rate() { return settings.guest_hz.load(std::memory_order_relaxed); }

void frame_gen_hold_for_dynres(int reason, double seconds) {
    if (!settings.enabled) return;
    if (reason == 1 && settings.method_reproject) return;
    settings.pending_hold_reason.exchange(reason == 1 ? "dynres over budget" : "dynres stepped down");
    if (settings.method_reproject) seconds = std::min(seconds, 0.05);
    const double ns = seconds > 0 ? seconds * 1e9 : 1e8;
    const u64 until = render_clock_ns() + static_cast<u64>(ns);
    u64 held = settings.hold_until_ns.load();
    // The deadline only moves later: a failed exchange reloads held, and the loop ends once the
    // stored time is at least as late as this one.
    while (until > held && !settings.hold_until_ns.compare_exchange_weak(held, until)) {
    }
}

int frame_gen_rate_multiple(double period_s, double host_hz) {
    if (!(period_s > 0) || !(host_hz > 0)) return 0;
    // Two vblanks at 59.94 Hz on a 60 Hz host span 2.002 refreshes; 2 / 2.002 is 0.999, so the
    // answer is 2. At 144 Hz the span is 4.8, where 4 gives 0.83 and 5 passes.
    const double span = period_s * host_hz;
    for (int k = 1; k <= 63; ++k)
        if (k / span >= 0.985) return k;
    return 64;
}

double frame_gen_budget_share() {
    const double host = settings.host_hz.load(std::memory_order_relaxed);
    const double guest = settings.guest_hz.load(std::memory_order_relaxed);
    const s32 vblanks = settings.flip_vblanks.load(std::memory_order_relaxed);
    const double cost = frame_gen_stats().gen_cost_s.load(std::memory_order_relaxed);
    if (!settings.enabled || !render_should_queue() || vblanks < 2 || !(host > 0) || !(guest > 0) || !(cost > 0))
        return 1.0;
    // With 2 vblanks at 59.94 Hz the period is 33.4 ms, and a 60 Hz host gives k = 2, so one
    // in-between. If g is 3 ms, the share is (28.4 - 3) / 33.4, about 0.76; at 20 ms it would be
    // 0.25 and is raised to 0.35.
    const double period = vblanks / (guest > 1 ? guest : kDefaultGuestHz);
    const int k = frame_gen_rate_multiple(period, host);
    const double g = cost + present_cost_seconds();
    if (k < 2) return 1.0;
    return std::min(1.0, std::max(0.35, (0.85 * period - g * (k - 1)) / period));
}

// Temporal blending's settings: the rates and mode with their state line,
// the flip-aware source, the hold switch, the history reset and the
// diagnostics. The present loop that follows them is gl/present/present_blend.cpp.
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_options.h"
#include "gl/gl_renderer.h"
#include "gl/present/present.h"
#include "gl/present/present_blend.h"
#include "gl/present/present_stage.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_sync.h"
#include "gl/thread/render_thread.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Shared by the setters and the blending checks below. The held field is stored atomically because
// two threads use it; the interpolation setters call render_sync_point_named before they touch the
// rest.
BlendSettings gl_blend;
BlendHistory gl_blend_history;
BlendCounters gl_blend_counters;

namespace {
// No VR runtime is linked: a session is never active, so the VR state the
// blending checks never changes.
constexpr bool kVrSessionActive = false;

bool differs(double a, double b) { return !(a == b); }  // a NaN always differs
}  // namespace

// Forgets the captured frames and their timing but leaves the settings and counters alone. The
// setters call it when a change makes the old history unusable.
void present_blend_reset() {
    BlendHistory& h = gl_blend_history;
    h.count = 0;
    h.latest = h.previous = 0;
    h.capture_w = h.capture_h = h.source_w = h.source_h = 0;
    h.display_x = h.display_y = -1;
    present_schedule_reset(&h.schedule);
    present_cadence_reset(&h.cadence);
    h.phase = 0.0;
    h.weight = 1.0;
}

int set_interpolation(int enable, double host_hz, double rate, double guest_hz, int mode) {
    render_sync_point_named("set_interpolation");
    double r = rate > 0.0 ? rate : host_hz;
    // Never fewer presents than guest frames: at host 50 and guest 59.94 with no rate given, r
    // rises from 50 to 59.94. With host 144 it stays 144.
    if (r < guest_hz) r = guest_hz;
    // A NaN fails these comparisons, so a bad rate turns blending off. After the raise above, r >=
    // guest_hz can fail only for a NaN.
    const bool on = enable != 0 && guest_hz >= 1.0 && guest_hz <= 1000.0 && r >= guest_hz && r <= 1000.0;
    const char* diag = std::getenv("PSX_GL_INTERP_DIAG");
    // Set by a non-empty value that doesn't start with 0, and read again on each call.
    gl_blend.diag = diag && *diag && diag[0] != '0' ? 1 : 0;
    // Compared before the new values are stored. A repeated call with the same rates keeps the
    // history, so blending goes on without a break.
    if ((gl_blend.on != 0) != on || differs(guest_hz, gl_blend.guest_hz) || differs(r, gl_blend.present_hz))
        present_blend_reset();
    gl_blend.on = on ? 1 : 0;
    gl_blend.host_hz = host_hz;
    gl_blend.present_hz = on ? r : 0.0;
    gl_blend.guest_hz = on ? guest_hz : 0.0;
    // At most one of the two flags is set; any mode other than 1 or 2 leaves both clear, which
    // means the linear blend.
    gl_blend.adaptive = mode == 1;
    gl_blend.hold_mode = mode == 2;
    int n;
    if (!on) {
        n = std::printf("kelvane: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
    } else {
        const char* text = mode == 2   ? "hold, in-between frames from render passes"
                           : mode == 1 ? "change-adaptive blend"
                                       : "linear blend";
        n = std::printf(
            "kelvane: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the render "
            "thread (%s; no motion vectors)\n",
            r, guest_hz, text);
    }
    std::fflush(stdout);
    // The result is printf's: the characters written, or a negative number if the output failed.
    return n;
}

// Changes the mode alone; the history and rates stay, so it can be switched while blending runs.
void set_interpolation_blend(int mode) {
    render_sync_point_named("set_interpolation_blend");
    gl_blend.adaptive = mode == 1;
    gl_blend.hold_mode = mode == 2;
}

void set_interpolation_source(int source) {
    render_sync_point_named("set_interpolation_source");
    const int flip = source == 1 ? 1 : 0;
    // Compared with the old source, so this must come before the assignment.
    if (flip != gl_blend.flip_source) present_blend_reset();
    gl_blend.flip_source = flip;
    if (source == 1 && gl_blend.on) {
        std::printf("kelvane: GL temporal blending follows guest frame flips (flip-aware source)\n");
        std::fflush(stdout);
    }
}

void present_set_blend_hold(int hold) {
    // Reduced to 0 or 1 so that the comparison with held sees a real change: a hold of 5 after a
    // hold of 1 resets nothing.
    const int h = hold ? 1 : 0;
    if (render_should_queue()) {
        // The render thread runs this again from command 30; when the ring
        // cannot take the record nothing changes.
        if (void* p = render_ring_reserve(RENDER_CMD_SET_BLEND_HOLD, 0, 4)) {
            // The copy is as wide as the 4 bytes reserved, and the record is committed only once
            // it has been filled.
            const s32 v = h;
            std::memcpy(p, &v, 4);
            render_ring_commit();
        }
        return;
    }
    if (h != gl_blend.held) present_blend_reset();
    // Stored atomically: in threaded mode the render thread writes it (command
    // 30) while the emulation thread's frame end reads it (eligibility).
    std::atomic_ref<s32>(gl_blend.held).store(h, std::memory_order_relaxed);
}

int present_blend_allowed() {
    // Needs both a window and the switch; the hold is a separate pause that leaves the settings
    // intact.
    if (!gl_r.window || !gl_blend.on) return 0;
    const s32 held = std::atomic_ref<s32>(gl_blend.held).load(std::memory_order_relaxed);
    return !kVrSessionActive && !held ? 1 : 0;
}

double present_blend_display_hz() {
    // Zero tells the caller that there is no blending rate at the moment.
    if (!present_blend_allowed()) return 0.0;
    return gl_blend.present_hz >= 1.0 ? gl_blend.present_hz : gl_blend.host_hz;
}

void interpolation_diag(InterpolationDiag* out) {
    render_sync_point_named("interpolation_diag");
    // Checked after the sync point, so a call with null still passes through it.
    if (!out) return;
    *out = InterpolationDiag{gl_blend.on, gl_blend.held, gl_blend_history.count, gl_blend.host_hz,
                             gl_blend.present_hz, gl_blend_counters.presents};
}

void interpolation_source_diag(InterpolationSourceDiag* out) {
    render_sync_point_named("interpolation_source_diag");
    if (!out) return;
    const PresentCadence& c = gl_blend_history.cadence;
    *out = InterpolationSourceDiag{gl_blend.flip_source, static_cast<double>(c.per_frame),
                                   gl_blend_counters.captures, gl_blend_counters.repeats};
}

void present_blend_settings_reset() {
    gl_blend = BlendSettings{};
    gl_blend_counters = BlendCounters{};
    // The history is a separate object, so clearing the settings and counters above doesn't reach
    // it.
    present_blend_reset();
}

// The "frame_gen" diagnostics text: every setting and statistic as JSON
// members in a fixed order. Strings are the static reason texts only.
#include "framegen/frame_gen_diag.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "gl/present/present_thread.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Turns the settings, the statistics and the renderer's own cost figures into one run of JSON
// members for diagnostics. Small relaxed loads read the statistics one at a time, so the values in
// one text need not belong to the same moment. The time left on the breaker and on the hold is
// worked out against a single clock reading. The whole text comes from one snprintf call, whose
// format and argument list must be kept in step.
unsigned long long ull(const std::atomic<u64>& v) { return v.load(std::memory_order_relaxed); }
unsigned u(const std::atomic<u32>& v) { return v.load(std::memory_order_relaxed); }
int i(const std::atomic<s32>& v) { return v.load(std::memory_order_relaxed); }
double d(const std::atomic<double>& v) { return v.load(std::memory_order_relaxed); }
// A null pointer becomes the empty string, since %s must not be given null.
const char* text(const std::atomic<const char*>& v) {
    const char* s = v.load(std::memory_order_relaxed);
    return s ? s : "";
}

}  // namespace

// Answers the length the whole text needs, as snprintf counts it: a result of size or more means
// the text was cut. A null buffer, or a size of zero or less, gets nothing written and the length
// is still answered. The members come without enclosing braces, and strings are not escaped, so
// reason texts must hold no quote or backslash.
int frame_gen_json(char* buf, int size) {
    const FrameGenSettings& g = frame_gen_settings();
    const FrameGenStats& s = frame_gen_stats();
    const u64 now_ns = render_clock_ns();
    const double now_s = static_cast<double>(now_ns) / 1e9;
    const double breaker_left = d(s.breaker_until_s) - now_s;
    const bool breaker_holding = breaker_left > 0;
    const u64 hold_until = g.hold_until_ns.load(std::memory_order_relaxed);
    // Both times are unsigned, so a hold already over has to be caught before the subtraction,
    // which would wrap to a huge value.
    const double held_s = hold_until > now_ns ? static_cast<double>(hold_until - now_ns) / 1e9 : 0.0;
    const double real_ms = render_frame_cpu_seconds() * 1000.0;
    // The arccosine of the quaternion's w is half the rotation angle: w 0.9999 gives about 1.62
    // degrees. The absolute value treats w and -w as the same rotation, and the cap at 1 keeps a
    // rounding error from making acos answer NaN.
    const double cam_angle = 2.0 * std::acos(std::min(std::fabs(d(s.cam_w)), 1.0)) * 57.29578;
    char noplan[FrameGenText::SIZE];
    frame_gen_noplan_why(noplan);
    const int n = std::snprintf(
        buf, buf && size > 0 ? static_cast<size_t>(size) : 0,
        "\"enabled\":%d,\"active\":%d,\"forced\":%d,\"generated\":%llu,\"real\":%llu,\"flips\":%llu,\"dups\":%llu,"
        "\"flushed\":%llu,\"not_planned\":%llu,\"last_n\":%d,\"slots\":%d,\"flip_vblanks\":%d,\"refresh_hz\":%.1f,"
        "\"real_ms\":%.3f,\"gen_ms\":%.3f,\"gen_cpu_ms\":%.3f,\"gen_gpu_ms\":%.3f,\"swap_ms\":%.3f,\"match_ms\":%.3f,"
        "\"prims\":%u,\"views\":%u,\"pairs\":%u,\"inliers\":%u,\"src_triangles\":%u,\"breaker_s\":%.2f,\"trips\":%u,"
        "\"last_trip\":\"%s\",\"held_s\":%.2f,\"last_hold\":\"%s\",\"swaps\":%llu,\"gen_samples\":%u,\"gen_cold\":%u,"
        "\"gen_probes\":%u,\"ignored_late\":%llu,\"ignored_bp\":%llu,\"real_cpu_ms\":%.3f,\"real_gpu_ms\":%.3f,"
        "\"ceiling\":%d,\"trips_late\":%u,\"trips_backed_up\":%u,\"trips_behind\":%u,\"place_camera\":%u,"
        "\"place_object\":%u,\"place_neighbour\":%u,\"place_unchanged\":%u,\"cam_angle_deg\":%.3f,\"cam_shift\":%.1f,"
        "\"clamped\":%u,\"guessed\":%u,\"verdict_ok\":%d,\"rejected\":%llu,\"reject_why\":\"%s\",\"noplan_why\":\"%s\","
        "\"rp_ms\":[%.3f,%.3f,%.3f],\"rp_zn\":%u,\"reprojected\":%llu,\"reproject_fallback\":%llu,\"reproject\":%d,"
        "\"np\":[%llu,%llu,%llu,%llu],\"end_ahead\":%llu,\"end_bp\":%llu,\"end_phase\":%llu",
        g.enabled, g.enabled && render_threaded_mode() && !breaker_holding ? 1 : 0, g.forced, ull(s.generated),
        ull(s.real), ull(s.flips), ull(s.dups), ull(s.flushed), ull(s.not_planned), i(s.last_n), i(s.slots),
        i(g.flip_vblanks), d(g.host_hz), real_ms, d(s.gen_cost_s) * 1000.0, d(s.gen_cpu_ms), d(s.gen_gpu_ms),
        present_cost_seconds() * 1000.0, d(s.match_ms), u(s.prims), u(s.views), u(s.pairs), u(s.inliers),
        u(s.src_triangles), breaker_holding ? breaker_left : 0.0, u(s.trips), text(s.last_trip), held_s,
        text(s.last_hold), ull(s.swaps), u(s.gen_samples), u(s.gen_cold), u(s.gen_probes), ull(s.ignored_late),
        ull(s.ignored_bp), real_ms, render_frame_gpu_seconds() * 1000.0, i(s.ceiling), u(s.trips_late),
        u(s.trips_backed_up), u(s.trips_behind), u(s.place_camera), u(s.place_object), u(s.place_neighbour),
        u(s.place_unchanged), cam_angle, d(s.cam_shift), u(s.clamped), u(s.guessed), i(s.verdict_ok),
        ull(s.rejected), text(s.reject_why), noplan, 0.0, d(s.rp_splat_ms), d(s.rp_warp_ms), u(s.rp_zn),
        ull(s.reprojected), ull(s.reproject_fallback), g.method_reproject, ull(s.np[0]), ull(s.np[1]),
        ull(s.np[2]), ull(s.np[3]), ull(s.end_ahead), ull(s.end_bp), ull(s.end_phase));
    return n;
}

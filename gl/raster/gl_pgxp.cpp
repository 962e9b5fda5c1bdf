// Precision-geometry features of the GL rasterizer: the PGXP settings, the
// depth-clear arm with its reasons and counters, texture clamp limits, seam
// closing, the projected-oversize clipper and the triangle log.
#include "gl/raster/gl_pgxp.h"

#include "config/env_switch.h"
#include "gl/gl_backend.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_logs.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_raster.h"
#include "gl/thread/gl_threaded.h"
#include "gl/raster/gl_wide.h"
#include "gl/hd_textures.h"
#include "gl/postfx/postfx.h"
#include "gl/present/present_stage.h"
#include "gl/thread/render_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

// Decides whether a triangle is depth-tested, when the depth buffer is cleared before it and how
// far its corners move to cover seams. The setters write p, and depth_3d in the rasterizer then
// calls in a fixed order: the depth test, the clear check, the corner move, and the re-evaluation
// of colours, texture coordinates and finally depths from one set of barycentric coefficients.
// Oversize polygons are clipped before their divide by w and return to the textured queue as a fan
// of triangles. Environment tunables are cached apart from p, in t.
struct PgxpState {
    int depth = 0;
    int color_perspective = 0;
    int seam = 0;
    float threshold = 4096.0f;

    // The clear arm: false while armed (the next depth-tested triangle
    // clears), true once a clear was made since the last arming.
    bool cleared = false;
    int reason = PGXP_CLEAR_SETTING;
    // Set by a depth-tested triangle and dropped on arming. It gates both the jump test and the
    // arming by a fill or a present.
    bool drawn_3d = false;
    float previous_average = 0.0f;

    u64 depth_tested = 0, clears = 0, seams = 0, triangles = 0;
    // Indexed by PgxpClearReason, so a new reason needs a larger array here and in
    // pgxp_depth_clear_reasons.
    u64 clears_by_reason[5] = {};
};
PgxpState p;

// Switches read once a cache generation.
struct Tunables {
    u32 generation = 0;
    float near_limit = 1024.0f, tolerance = 0.02f, seam_px = 1.0f;
    std::string log_path;
};
Tunables t;

// Re-reads the environment when env_generation differs from the cached number; otherwise the check
// costs one relaxed load, cheap enough for per-triangle callers.
const Tunables& tunables() {
    const u32 g = env_generation.load(std::memory_order_relaxed);
    if (t.generation == g) return t;
    t.generation = g;
    t.near_limit = static_cast<float>(env_double("PSX_PGXP_DEPTH_NEAR", 1024.0));
    t.tolerance = std::clamp(static_cast<float>(env_double("PSX_PGXP_DEPTH_TOL", 0.02)), 0.0f, 0.5f);
    // std::clamp passes a NaN through because its comparisons are false, so a NaN is caught here
    // by comparing the value with itself.
    if (!(t.tolerance == t.tolerance)) t.tolerance = 0.02f;
    // The order of the arguments matters: std::max returns its first argument when the comparison
    // fails, so a NaN setting becomes 0, which turns mode 1 seams off.
    t.seam_px = std::max(0.0f, static_cast<float>(env_double("PSX_PGXP_SEAM_PX", 1.0)));
    const auto log = env_raw("PSX_PGXP_TRI_LOG");
    t.log_path = log ? log->substr(0, 399) : std::string();
    return t;
}

FILE* g_log = nullptr;

// The log is written while a file named after it with ".on" exists.
FILE* log_file() {
    const Tunables& k = tunables();
    if (k.log_path.empty()) return nullptr;
    struct stat st;
    if (stat((k.log_path + ".on").c_str(), &st) != 0) {
        if (g_log) std::fclose(g_log);
        g_log = nullptr;
        return nullptr;
    }
    if (!g_log) g_log = std::fopen(k.log_path.c_str(), "a");
    return g_log;
}

int wants() { return gl_wants_vertex_depth() ? 1 : 0; }

}  // namespace

// ---- settings ----

bool gl_wants_vertex_depth() {
    // The jump threshold has no part in this: it matters only to triangles that are already
    // depth-tested. The glow mask of post-processing can ask for depths with every PGXP setting
    // off.
    return p.depth || p.color_perspective || p.seam > 0 || postfx_mask_needed();
}

int set_pgxp_depth(int on) {
    render_sync_point("set_pgxp_depth");
    p.depth = on ? 1 : 0;
    // Arming makes the next depth-tested triangle clear first, so depths written under the old
    // setting cannot hide it. Dropping precise_depth_on below keeps depth_3d from using depths
    // staged before the change.
    gl_pgxp_arm_depth_clear(PGXP_CLEAR_SETTING);
    gl_state.precise_depth_on = 0;
    return wants();
}
int get_pgxp_depth() { return p.depth; }

int set_pgxp_color_perspective(int on) {
    render_sync_point("set_pgxp_color_perspective");
    p.color_perspective = on ? 1 : 0;
    return wants();
}
int get_pgxp_color_perspective() { return p.color_perspective; }

int set_pgxp_seam(int mode) {
    render_sync_point("set_pgxp_seam");
    // Out-of-range modes go to the nearest valid one: 5 is stored as 2 and -3 as 0.
    p.seam = std::clamp(mode, 0, 2);
    return wants();
}
int get_pgxp_seam() { return p.seam; }

void set_pgxp_depth_threshold(float threshold) {
    render_sync_point("set_pgxp_depth_threshold");
    p.threshold = threshold;
}
float get_pgxp_depth_threshold() { return p.threshold; }

void pgxp_render_stats(u64* depth_tris, u64* depth_clears, u64* seam_tris) {
    render_sync_point("pgxp_render_stats");
    if (depth_tris) *depth_tris = p.depth_tested;
    if (depth_clears) *depth_clears = p.clears;
    if (seam_tris) *seam_tris = p.seams;
}

void pgxp_depth_clear_reasons(u64 out[5]) {
    render_sync_point("pgxp_depth_clear_reasons");
    std::copy(p.clears_by_reason, p.clears_by_reason + 5, out);
}

// The share of noted primitives that are textured triangles: 30 textured triangles among 120 noted
// primitives give 0.25. With nothing noted it returns 0 instead of dividing by zero.
double perf_prim_split() {
    render_sync_point("perf_prim_split");
    const u64 noted = gl_raster_stats().primitives_noted;
    return noted ? static_cast<double>(p.triangles) / static_cast<double>(noted) : 0.0;
}

void gl_pgxp_count_triangle() { ++p.triangles; }

// The renderer keeps no GL timer queries, so no class has samples: the record
// is zeroed and the count is 0.
int perf_aggregate(int, PerfAggregate* out) {
    render_sync_point("perf_aggregate");
    if (out) *out = PerfAggregate{};
    return 0;
}

// ---- depth ----

void gl_pgxp_arm_depth_clear(int reason) {
    if ((reason == PGXP_CLEAR_FILL || reason == PGXP_CLEAR_PRESENT) && !p.drawn_3d) return;
    p.cleared = false;
    p.reason = reason;
    p.drawn_3d = false;
}

bool gl_pgxp_depth_tested(bool opaque, bool precise_positions, bool depths_valid, const float sz[3]) {
    if (!opaque || !p.depth || !precise_positions || !depths_valid) return false;
    float nearest = INFINITY;
    for (int i = 0; i < 3; ++i)
        if (sz[i] == sz[i]) nearest = std::min(nearest, sz[i]);
    return tunables().near_limit <= nearest;
}

float gl_pgxp_depth_tolerance() { return tunables().tolerance; }

int gl_pgxp_depth_clear(const float sz[3]) {
    const float average = (sz[0] + sz[1] + sz[2]) * 0.33333334f;
    // Compares with the triangle just before, not with the last clear. At a threshold of 4096,
    // averages of 2000 then 7000 clear, while 2000, 5000, 8000 do not, as each step is 3000. Steps
    // towards the viewer are negative and do not clear, and a threshold of 0 or less turns the
    // test off.
    const bool jump = p.drawn_3d && p.threshold > 0 && average - p.previous_average >= p.threshold;
    if (jump) {
        p.reason = PGXP_CLEAR_JUMP;
    } else {
        p.previous_average = average;
        // The usual way out: the buffer was cleared since the last arming and there is no jump, so
        // the triangle is just counted. When still armed, control falls through to the clear.
        if (p.cleared) {
            p.drawn_3d = true;
            ++p.depth_tested;
            return 0;
        }
    }
    p.previous_average = average;
    p.cleared = true;
    // The sites are counted before the flushes because gl_count_flush_site ignores an empty batch.
    // Both batches must be drawn before the quad: their triangles belong to the old depth
    // contents, and the quad itself is built in the flat batch.
    gl_count_flush_site(1, 4409);
    gl_count_flush_site(0, 4410);
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_depth_clear_quad();
    ++p.clears;
    ++p.clears_by_reason[p.reason];
    if (FILE* f = log_file()) std::fputs("C\n", f);
    p.drawn_3d = true;
    ++p.depth_tested;
    return 1;
}

// ---- texture limits ----

void gl_pgxp_texture_limits(const int x[3], const int y[3], int u[3], int v[3], bool perspective, s32 limits[4]) {
    // Twice the signed area; its sign gives the winding and 0 means a degenerate triangle.
    const s32 area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    int* coords[2] = {u, v};
    for (int c = 0; c < 2; ++c) {
        int* k = coords[c];
        int lo = std::min({k[0], k[1], k[2]}), hi = std::max({k[0], k[1], k[2]});
        s32 g = 0;
        if (!perspective) {
            // gx and gy are the coordinate's change per pixel in x and y, multiplied by area. This
            // avoids a division, but a negative area flips the sign, which is undone below.
            const s32 gx = k[0] * (y[1] - y[2]) + k[1] * (y[2] - y[0]) + k[2] * (y[0] - y[1]);
            const s32 gy = k[0] * (x[2] - x[1]) + k[1] * (x[0] - x[2]) + k[2] * (x[1] - x[0]);
            // Keeps a slope only when the coordinate varies along one axis; a rotated or skewed
            // mapping gives 0 and is left unadjusted.
            g = gy == 0 ? gx : gx == 0 ? gy : 0;
            if (area < 0) g = -g;
            if (area == 0) g = 0;
            // For corners (0,0), (16,0), (0,16), u of 0, 16, 0 rises and gives limits 0..15.
            // Mirrored u of 16, 0, 16 falls and gives 1..16, and the values later become 17, 1,
            // 17, so the first pixel centre samples 16.5, texel 16.
            if (lo < hi) {
                if (g > 0) hi -= 1;
                if (g < 0) lo += 1;
            }
        }
        // True when the ends differ above the low 8 bits. The range 250..260 crosses a page and
        // opens to 0..255, while 256..300 stays within one and wraps to 0..44.
        if ((lo ^ hi) > 255) {
            limits[c] = 0;
            limits[c + 2] = 255;
        } else {
            limits[c] = lo & 255;
            limits[c + 2] = hi & 255;
        }
        // Changes the caller's u or v, after the limits were taken from the unraised values.
        if (area != 0 && g < 0)
            for (int i = 0; i < 3; ++i) k[i] += 1;
    }
}

// ---- seams ----

float gl_pgxp_seam_distance(int mode, int scale) {
    if (scale < 2) return 0.0f;
    if (mode == 2) return 0.5f;
    if (mode == 1) return tunables().seam_px / static_cast<float>(scale);
    return 0.0f;
}

// The rejections all come before the first write to x, y or coeffs, so a return of 0 leaves the
// caller's data as it was.
int gl_seam_dilate(float x[3], float y[3], float distance, float coeffs[9]) {
    if (!(distance > 0.0f)) return 0;
    const double x0 = x[0], y0 = y[0], x1 = x[1], y1 = y[1], x2 = x[2], y2 = y[2];
    const double area2 = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    if (std::fabs(area2) < 1e-4) return 0;
    // Unit outward normal of each edge i (from vertex i to vertex i + 1).
    double nx[3], ny[3];
    const double px[3] = {x0, x1, x2}, py[3] = {y0, y1, y2};
    const double side = area2 > 0 ? 1.0 : -1.0;
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        const double ex = px[j] - px[i], ey = py[j] - py[i];
        const double len = std::sqrt(ex * ex + ey * ey);
        if (len < 1e-5) return 0;
        // With a positive signed area the interior lies left of each edge.
        nx[i] = side * ey / len;
        ny[i] = -side * ex / len;
    }
    double mx[3], my[3];
    for (int i = 0; i < 3; ++i) {
        const int a = (i + 2) % 3, b = i;  // the two edges that meet at vertex i
        double ox = nx[a] + nx[b], oy = ny[a] + ny[b];
        // Dividing the sum of the two unit normals by 1 plus their dot product moves both edges
        // out by exactly the distance. At a right angle the dot product is 0 and the corner moves
        // by 1 along each normal.
        const double denom = 1.0 + nx[a] * nx[b] + ny[a] * ny[b];
        // Corners sharper than about 41 degrees would shoot far out along the miter, so their move
        // is capped at twice the distance.
        if (denom < 0.25) {
            const double len = std::sqrt(ox * ox + oy * oy);
            if (len > 1e-6) {
                ox *= 2.0 / len;
                oy *= 2.0 / len;
            }
        } else {
            ox /= denom;
            oy /= denom;
        }
        mx[i] = px[i] + ox * distance;
        my[i] = py[i] + oy * distance;
    }
    // Barycentric coordinates of each moved vertex in the unmoved triangle.
    for (int i = 0; i < 3; ++i) {
        // The moved corners lie outside the triangle, so coefficients can be negative or above 1,
        // though they sum to 1. For (0,0), (10,0), (0,10) and distance 1, corner 0 moves to
        // (-1,-1) and gets 1.2, -0.1, -0.1.
        const double l1 = ((mx[i] - x0) * (y2 - y0) - (x2 - x0) * (my[i] - y0)) / area2;
        const double l2 = ((x1 - x0) * (my[i] - y0) - (mx[i] - x0) * (y1 - y0)) / area2;
        coeffs[i * 3 + 0] = static_cast<float>(1.0 - l1 - l2);
        coeffs[i * 3 + 1] = static_cast<float>(l1);
        coeffs[i * 3 + 2] = static_cast<float>(l2);
        x[i] = static_cast<float>(mx[i]);
        y[i] = static_cast<float>(my[i]);
    }
    ++p.seams;
    return 1;
}

void gl_seam_reinterpolate(const float coeffs[9], float* values, int stride, int count, const float* weights) {
    // The values are overwritten in place while later corners still need the unmoved ones, hence
    // the copy. It holds 8 attributes, and a larger count is cut to that.
    float original[3][8];
    count = std::min(count, 8);
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < count; ++c) original[i][c] = values[i * stride + c];
    for (int i = 0; i < 3; ++i) {
        const float* b = coeffs + i * 3;
        double wsum = 0.0;
        if (weights) wsum = b[0] * weights[0] + b[1] * weights[1] + b[2] * weights[2];
        // Negative coefficients can bring the blended weight to zero or below, where the division
        // would be meaningless; such a corner falls back to linear. With coefficients 1.2, -0.1,
        // -0.1, values 100, 200, 200 and weights 1, 0.5, 0.5 the result is 100 / 1.1, about 90.9,
        // against 80 linearly.
        const bool perspective = weights && wsum > 1e-12;
        for (int c = 0; c < count; ++c) {
            double value;
            if (perspective)
                value = (b[0] * weights[0] * original[0][c] + b[1] * weights[1] * original[1][c] +
                         b[2] * weights[2] * original[2][c]) /
                        wsum;
            else
                value = b[0] * original[0][c] + b[1] * original[1][c] + b[2] * original[2][c];
            values[i * stride + c] = static_cast<float>(value);
        }
    }
}

// Blends 1/SZ because that, unlike SZ, is linear across the screen: depths 1000, 2000, 2000 with
// 1.2, -0.1, -0.1 give 1 / 0.0011, about 909. A blend near or below zero keeps the old depth. It
// must run after the colours are re-evaluated, since their weights come from the unmoved depths.
void gl_seam_depths(const float coeffs[9], float sz[3]) {
    const float inv[3] = {1.0f / sz[0], 1.0f / sz[1], 1.0f / sz[2]};
    for (int i = 0; i < 3; ++i) {
        const float* b = coeffs + i * 3;
        const double blend = b[0] * inv[0] + b[1] * inv[1] + b[2] * inv[2];
        if (blend > 1e-9) sz[i] = static_cast<float>(std::clamp(1.0 / blend, 1.0, 65535.0));
    }
}

// ---- projected oversize ----

int gl_pgxp_clip_polygon(const double in[][8], int n, double left, double right, double top, double bottom,
                         double out[][8]) {
    // A convex polygon gains at most one corner per plane, so a triangle cut by five planes needs
    // 8 slots. The m < 9 checks below keep any other input inside the arrays.
    double a[9][8], b[9][8];
    std::copy(&in[0][0], &in[0][0] + n * 8, &a[0][0]);
    // Plane distances: w - 1, X - L w, Rt w - X, Y - T w, B w - Y.
    auto distance = [&](int plane, const double* v) {
        switch (plane) {
        case 0: return v[2] - 1.0;
        case 1: return v[0] - left * v[2];
        case 2: return right * v[2] - v[0];
        case 3: return v[1] - top * v[2];
        default: return bottom * v[2] - v[1];
        }
    };
    // Clips against one plane at a time, feeding the result to the next. The w plane comes first,
    // so what remains can be divided by w; once no vertex is left the loop ends and 0 is returned.
    for (int plane = 0; plane < 5 && n > 0; ++plane) {
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const double* prev = a[(i + n - 1) % n];
            const double* cur = a[i];
            const double dp = distance(plane, prev), dc = distance(plane, cur);
            if ((dp < 0) != (dc < 0) && m < 9) {
                // The signs differ here, so the divisor is not 0. Distances of 3 and -1 give s =
                // 0.75, three quarters of the way from prev to cur.
                const double s = dp / (dp - dc);
                for (int k = 0; k < 8; ++k) b[m][k] = prev[k] + (cur[k] - prev[k]) * s;
                ++m;
            }
            if (dc >= 0 && m < 9) {
                std::copy(cur, cur + 8, b[m]);
                ++m;
            }
        }
        n = m;
        std::copy(&b[0][0], &b[0][0] + n * 8, &a[0][0]);
    }
    std::copy(&a[0][0], &a[0][0] + n * 8, &out[0][0]);
    return n;
}

bool gl_projected_oversize_enabled() {
    if (!gl_renderer_active) return false;
    if (!gl_threaded_wide_current()) return false;
    return !gl_hd_cpu_authoritative() && !gl_cpu_authoritative() && !present_d24_mark();
}

void projected_oversize(const double records[3][8], u16 texpage, u16 clut_x, u16 clut_y, int raw, int semi,
                        int texture_correction) {
    // When the call is queued here, this function does nothing more.
    if (gl_threaded_queue_projected_oversize(records, texpage, clut_x, clut_y, raw, semi, texture_correction)) return;
    double polygon[9][8];
    const GlDrawState& s = gl_state;
    // The side planes reach the native-wide surface's edges: its margin and
    // window offset past the display x, and its width. Without a wide
    // surface both are 0 and the draw area alone bounds the polygon.
    double offset = 0.0, wide_width = 0.0;
    if (gl_selected_wide_framebuffer() != 0) {
        int x_offset = 0, clip_left = 0, clip_right = 0;
        gl_wide_window(&x_offset, &clip_left, &clip_right);
        offset = static_cast<double>(gl_wide_side_extension()) + x_offset - gl_selected_wide_key();
        wide_width = gl_wide_surface_width();
    }
    // The extra pixel on every side puts the cut edges outside the drawn area. With draw_left 0,
    // draw_right 319, offset 40 and a width of 400, the planes are at -41 and 361.
    const double left = std::min<double>(s.draw_left, -offset) - 1.0;
    const double right = std::max<double>(s.draw_right + 1, wide_width - offset) + 1.0;
    const int n = gl_pgxp_clip_polygon(records, 3, left, right, s.draw_top - 1.0, s.draw_bottom + 1.0, polygon);
    // The limits come from the unclipped records, so all triangles of the fan share the range of
    // the original one.
    double umin = records[0][3], umax = umin, vmin = records[0][4], vmax = vmin;
    for (int i = 1; i < 3; ++i) {
        umin = std::min(umin, records[i][3]), umax = std::max(umax, records[i][3]);
        vmin = std::min(vmin, records[i][4]), vmax = std::max(vmax, records[i][4]);
    }
    const s32 limits[4] = {static_cast<s32>(umin), static_cast<s32>(vmin), static_cast<s32>(umax),
                           static_cast<s32>(vmax)};
    // Fans the convex polygon from its first vertex: five vertices give three triangles, and fewer
    // than three give none.
    for (int i = 1; i + 1 < n; ++i) {
        const double* v[3] = {polygon[0], polygon[i], polygon[i + 1]};
        float x[3], y[3], u[3], tv[3];
        u32 colours[3];
        for (int k = 0; k < 3; ++k) {
            const double w = v[k][2];
            x[k] = static_cast<float>(v[k][0] / w);
            y[k] = static_cast<float>(v[k][1] / w);
            gl_state.precise_x[k] = x[k];
            gl_state.precise_y[k] = y[k];
            // Becomes the perspective weight q of the vertex; when weights_on is 0 the queue
            // stores 0 instead and the texture is mapped affinely.
            gl_state.weights[k] = static_cast<float>(1.0 / w);
            u[k] = static_cast<float>(v[k][3]);
            tv[k] = static_cast<float>(v[k][4]);
            u32 c = 0;
            for (int ch = 0; ch < 3; ++ch)
                c |= static_cast<u32>(std::clamp(std::lround(v[k][5 + ch] * 255.0), 0l, 255l)) << (8 * ch);
            colours[k] = c;
        }
        gl_state.precise_vertices_on = 1;
        gl_state.weights_on = texture_correction ? 1 : 0;
        gl_state.projected_in_progress = 1;
        gl_queue_textured_triangle(x, y, u, tv, colours, texpage, clut_x, clut_y, raw, semi, limits);
        gl_state.precise_vertices_on = 0;
        gl_state.weights_on = 0;
        gl_state.precise_depth_on = 0;
    }
    // Repeated after the loop because a fully clipped polygon skips the loop body, and flags left
    // set would make the next primitive take these stale positions or weights.
    gl_state.precise_vertices_on = 0;
    gl_state.weights_on = 0;
    gl_state.precise_depth_on = 0;
    gl_state.projected_in_progress = 0;
}

// ---- triangle log ----

void gl_pgxp_log_triangle(char kind, int depth_tested, int semi, int depths_valid, const float x[3],
                          const float y[3], const float sz[3]) {
    FILE* f = log_file();
    if (!f) return;
    std::fprintf(f, "%c %d %d %d", kind, depth_tested, semi, depths_valid);
    for (int i = 0; i < 3; ++i)
        std::fprintf(f, " %.3f %.3f %.1f", static_cast<double>(x[i]), static_cast<double>(y[i]),
                     depths_valid ? static_cast<double>(sz[i]) : 0.0);
    std::fprintf(f, " area %d %d %d %d\n", gl_state.draw_left, gl_state.draw_top, gl_state.draw_right,
                 gl_state.draw_bottom);
}

void gl_pgxp_reset() {
    p = PgxpState{};
    // Zero makes tunables() read the switches again as long as env_generation is not itself 0.
    t.generation = 0;
    if (g_log) std::fclose(g_log);
    g_log = nullptr;
}

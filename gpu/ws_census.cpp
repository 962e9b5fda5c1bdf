// Backdrop coverage census: textured rectangles drawn before the first
// polygon of a native-wide frame are marked in a coarse grid over the wide
// image; the grid tells whether a backdrop covers the 4:3 image but leaves the
// side bands short, which the 2D-scene decision reads.
#include "gpu/gpu_internal.h"
#include "gpu/ws.h"
#include "gpu/ws_internal.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The record lives in ws_frame, so the checkpoint saves and restores it with the rest.
WsCoverage& cov() { return ws_frame.coverage; }

// Turns a pixel edge into a column edge by rounding to 8-pixel cells, with a tie going down: an
// offset of 4 gives 0 and 5 gives 1. Both branches round alike on either side of zero.
int column_of(int x) {
    const int d = x - cov().grid_x0;
    return d >= -3 ? (d + 3) >> 3 : -((4 - d) >> 3);
}

// Rounds up for both signs given a positive b; plain division already rounds a negative a towards
// zero.
int ceil_div(int a, int b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

void start_frame(u32 f, int e) {
    WsCoverage& c = cov();
    if (c.active) {
        // A frame number that went backwards drops the whole record, history included. Otherwise a
        // frame still pending had nothing to close it, so it is judged now, before its marks are
        // wiped.
        if (f < c.frame) {
            WsCoverage fresh;
            c = fresh;
        } else if (c.pending) {
            gpu_ws_backdrop_evaluate();
        }
    }
    c.active = c.pending = 1;
    c.frame = f;
    c.width = gpu_ws_draw_base_width();
    c.height = ws_display_height();
    c.extra = e;
    const int s = c.width + 2 * e;
    // The mask array is capped at 1024 columns of 8 pixels; a wider image gets a grid centred on
    // the native width.
    if (s > 8192) {
        c.grid_x0 = (c.width - 8192) / 2;
        c.grid_cols = 1024;
    } else {
        c.grid_x0 = -e;
        c.grid_cols = std::max(0, (s + 7) / 8);
    }
    // Keeps the rows within the 32 bits of a column mask: height 240 gives 8-pixel rows and 30 of
    // them, height 480 gives 15-pixel rows and 32.
    c.row_height = c.height > 0 ? (c.height + 31) >> 5 : 1;
    c.grid_rows = c.height > 0 ? ceil_div(c.height, c.row_height) : 0;
    c.marks = 0;
    // The extremes start reversed so that the first mark sets both.
    c.mark_min_x = 2147483647;
    c.mark_max_x = -2147483647 - 1;
    std::memset(c.masks, 0, sizeof c.masks);
}

}  // namespace

void gpu_ws_backdrop_census_step(u8 opcode) {
    if (gpu_ws_mode() != 2) return;
    const int e = gpu_ws_extra_columns();
    if (e <= 0) return;
    WsCoverage& c = cov();
    const u32 f = ws_now();
    if (!(c.active && c.frame == f)) start_frame(f, e);
    if (opcode >= 0x60 && opcode <= 0x7F) {
        // Only textured rectangles that are untagged and off the wide path count as backdrop.
        // Those skipped here do not end the marking.
        if (!(opcode & 0x04) || gpu_ws_packet_tag_lookup(gpu_st.gp0_cmd_source_addr) ||
            gpu_ws_prim_takes_wide_path())
            return;
        const u32* w = gpu_st.gp0_cmd_buf;
        const int x = vertex_x(w[1]), y = vertex_y(w[1]);
        int rw, rh;
        // Bits 3 and 4 select the size; only size 0 carries its own width and height, in the word
        // after the texture coordinates.
        switch ((opcode >> 3) & 3) {
        case 0:
            rw = static_cast<int>(w[3] & 0x3FF);
            rh = static_cast<int>((w[3] >> 16) & 0x1FF);
            break;
        case 1: rw = rh = 1; break;
        case 2: rw = rh = 8; break;
        default: rw = rh = 16; break;
        }
        gpu_ws_backdrop_mark(x, y, x + rw, y + rh);
        return;
    }
    // The first other primitive closes the frame's marking. Rectangles after it are ignored,
    // because a mark needs the pending flag.
    if (c.pending) {
        c.pending = 0;
        gpu_ws_backdrop_evaluate();
    }
}

void gpu_ws_backdrop_mark(int left, int top, int right, int bottom) {
    WsCoverage& c = cov();
    if (bottom <= top || right <= left || !c.active || !c.pending) return;
    // Count and extremes are taken before clipping, so a rectangle that covers no grid cell still
    // shows in them.
    c.marks += 1;
    c.mark_min_x = std::min(c.mark_min_x, left);
    c.mark_max_x = std::max(c.mark_max_x, right);
    const int c0 = std::max(0, column_of(left)), c1 = std::min(c.grid_cols, column_of(right));
    const int h = c.row_height, half = h / 2;
    const int r0 = std::max(0, ceil_div(top - half, h));
    const int r1 = std::min(c.grid_rows, ceil_div(bottom - half, h));
    if (c0 >= c1 || r0 >= r1) return;
    // Shifting a 32-bit value by 32 is undefined, so a full set of rows is written out directly.
    const u32 hi = r1 >= 32 ? 0xFFFFFFFFu : ((1u << r1) - 1);
    const u32 mask = hi & ~((1u << r0) - 1);
    for (int col = c0; col < c1; ++col) c.masks[col] |= mask;
}

void gpu_ws_backdrop_evaluate() {
    WsCoverage& c = cov();
    if (!c.active || c.marks == 0 || c.extra <= 0 || c.width <= 0 || c.height <= 0) return;
    // The columns of the native image: with e 53 and width 320 they are 7 up to but not including
    // 47, and 30 rows make 1200 cells.
    const int lo = std::max(0, column_of(0)), hi = std::min(c.grid_cols, column_of(c.width));
    const u32 R = c.grid_rows >= 32 ? 0xFFFFFFFFu : ((1u << c.grid_rows) - 1);
    u64 t = 0;
    const int cols = std::max(0, hi - lo);
    const u64 u = static_cast<u64>(c.grid_rows) * static_cast<u64>(cols);
    int row_count[32] = {};
    for (int col = lo; col < hi; ++col) {
        const u32 m = c.masks[col] & R;
        t += static_cast<u64>(std::popcount(m));
        for (int r = 0; r < std::min(c.grid_rows, 32); ++r)
            if (m & (1u << r)) row_count[r] += 1;
    }
    c.evaluations += 1;
    c.eval_frame = c.frame;
    c.rects = c.marks;
    c.min_x = c.mark_min_x;
    c.max_x = c.mark_max_x;
    c.rec_extra = static_cast<u32>(c.extra);
    if (u == 0) {
        c.full = c.short_ = c.canon_pct = c.left_pct = c.right_pct = 0;
        return;
    }
    c.canon_pct = static_cast<u32>(t * 100 / u);
    // Compares products rather than the rounded percentage, so 1079 of 1200 cells is not full
    // while 1080 is.
    c.full = t * 100 >= 90 * u;
    c.short_ = 0;
    c.left_pct = c.right_pct = 0;
    if (!c.full) return;
    u32 K = 0;
    int k = 0;
    // Only rows at least 90 percent covered across the native width are expected to continue into
    // the side bands.
    for (int r = 0; r < std::min(c.grid_rows, 32); ++r)
        if (static_cast<u64>(row_count[r]) * 100 >= 90ull * static_cast<u64>(cols)) {
            K |= 1u << r;
            k += 1;
        }
    u64 a = 0, A = 0, b = 0, B = 0;
    for (int col = 0; col < c.grid_cols; ++col) {
        if (col >= lo && col < hi) continue;
        const u64 bits = static_cast<u64>(std::popcount(c.masks[col] & K));
        if (col < lo) {
            a += bits;
            A += static_cast<u64>(k);
        } else {
            b += bits;
            B += static_cast<u64>(k);
        }
    }
    // A band with no cells to cover reads as complete.
    c.left_pct = A ? static_cast<u32>(a * 100 / A) : 100;
    c.right_pct = B ? static_cast<u32>(b * 100 / B) : 100;
    bool edge_short;
    // Where the capped grid stops inside the wide image, the outer pixels have no cells, so the
    // marks' extremes decide instead.
    if (c.grid_x0 > -c.extra && c.mark_min_x > -c.extra)
        edge_short = true;
    else
        edge_short = (c.grid_x0 + 8 * c.grid_cols < c.width + c.extra) &&
                     (c.mark_max_x < c.width + c.extra);
    c.short_ = (a < A || b < B) ? 1 : (edge_short ? 1 : 0);
    if (!c.short_) return;
    c.short_frames += 1;
    const u32 f = c.frame;
    // One short frame is not enough: a second within 6 frames, such as 100 and then 106, sets
    // reveal. The flag then stays until the record is replaced.
    if (c.short_seen && f - c.last_short <= 6) {
        c.reveal_frame = f;
        c.reveal = 1;
    }
    c.last_short = f;
    c.short_seen = 1;
}

// Copies the last evaluated figures; a frame without marks leaves the earlier ones standing.
void gpu_ws_backdrop_coverage(BackdropCoverage* out) {
    if (!out) return;
    const WsCoverage& c = cov();
    *out = BackdropCoverage{c.eval_frame, c.rects,      c.min_x,        c.max_x,
                            c.rec_extra,  c.full,       c.short_,       c.canon_pct,
                            c.left_pct,   c.right_pct,  c.short_seen,   c.reveal,
                            c.last_short, c.reveal_frame, c.evaluations, c.short_frames};
}

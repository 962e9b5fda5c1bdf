// Native-wide adjustments of primitives: HUD shifts into the side bands,
// widened full-screen rectangles and edge-hugging quads, scaled quads, the
// widened cull bounds, the centre divider of split screens, and the bands
// that tagged bars and backdrop sprites extend into.
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "gpu/display.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "gpu/ws_internal.h"
#include "gpu/ws_tables.h"

#include <algorithm>
#include <cmath>

namespace {

// Moves, widens or scales primitives so that the picture fills the columns added at both sides,
// and draws extra pieces where moving vertices is not enough. The functions take the extra
// columns, origin and base width from the layout calls, then change coordinates in place or draw
// through the backend. Tags are found by the source address of the current GP0 command, so gpu_st
// must still describe the primitive being handled. For HUD shifts an explicit tag takes precedence
// over a guess from position. Centre dividers are drawn outside the wide buffer, after which the
// draw target is chosen again.
bool nw_on() { return gpu_ws_native_wide_on() != 0; }

u32 cmd_addr() { return gpu_st.gp0_cmd_source_addr; }
// All ones marks a command without a known source address, for which no tag can be looked up.
bool cmd_known() { return cmd_addr() != 0xFFFFFFFFu; }

// Falls back to 0 when there is no wide geometry, so callers can subtract the result without a
// check.
int origin() {
    int o = 0;
    return gpu_ws_wide_geometry(&o, nullptr, nullptr, nullptr) ? o : 0;
}

// Rounded (half away from zero, integer half) quotient.
s64 div_half(s64 v, s64 d, s64 half) { return v >= 0 ? (v + half) / d : -((half - v) / d); }

// The command's address lies in RAM below the RAM size, word aligned.
bool ram_cmd(u32 a) { return a != 0xFFFFFFFFu && (a & 3) == 0 && (a & WS_ADDR_MASK) < mem_ram_size(); }

// Bit 25 of the command word is the semi-transparency flag; a translucent black shape does not
// count as a divider.
bool black_opaque(u32 w0) { return bgr555(w0) == 0 && !(w0 & (1u << 25)); }

// Gives the middle column in the coordinates that vertices have after the drawing offset:
// display_x 0 and width 320 give 160.
int divider_centre(int* display_h) {
    DisplayArea a;
    gpu_get_display_area(&a);
    *display_h = a.height != 0 ? a.height : 240;
    return a.display_x + a.width / 2;
}

bool divider_gate() {
    return nw_on() && gpu_ws_wide_geometry(nullptr, nullptr, nullptr, nullptr);
}

// The wide buffer has to be ended before the draw, and gpu_ws_retarget has to come last so that
// later primitives get their proper target back.
void draw_divider_rect(int x, int y, int w, int h, u32 w0) {
    backend_end_wide_buffer();
    backend_set_semi_transparency(0, static_cast<int>(gpu_st.semi_transparency));
    backend_draw_flat_rect(x, y, w, h, bgr555(w0));
    gpu_ws_retarget();
}

}  // namespace

// Returns 1 for a current tag, even one whose value is 0, so "tagged 0" differs from "no tag".
// *value is written only on a hit, and value may be null.
int gpu_ws_tag_value(int* value) {
    const u32 a = cmd_addr();
    const int n = ws_cmd_words();
    if (!cmd_known() || n < 1 || n > 12 || (a & 3)) return 0;
    if (!((a & WS_ADDR_MASK) < mem_ram_size() || mem_ext_arena_contains(a, 4))) return 0;
    int v = 0;
    const int r = gpu_ws_packet_hash_lookup(ws_frame.tags.plugin, WS_TAGS - 1, mem_ot_address(a), &v);
    TagStats& st = ws_plugin_stats();
    if (r == 1) {
        st.hit += 1;
        st.last_hit_frame = ws_now();
        if (value) *value = v;
        return 1;
    }
    // Stale entries and guard mismatches are counted apart but count as no tag for the caller.
    if (r == -1) st.stale += 1;
    if (r == -2) st.guard_mismatch += 1;
    return 0;
}

// The first source that answers wins: the packet's flag byte, then the plug-in tag, then the
// position on screen.
int gpu_ws_hud_shift(int x, int w) {
    if (!nw_on()) return 0;
    const int extra = gpu_ws_extra_columns();
    if (extra <= 0) return 0;
    if (cmd_known() && mem_ot_address(cmd_addr() - 4) != 0) {
        const int b = ws_packet_flag_byte(true);
        if (b != 0) return extra * b;
    }
    int v = 0;
    // Only the sign of the tag counts. A tag of 0 returns here too, which keeps the position rule
    // from moving that primitive.
    if (gpu_ws_tag_value(&v)) return extra * (v < 0 ? -1 : v > 0 ? 1 : 0);
    const u32 a = cmd_addr() & WS_ADDR_MASK;
    const WsSettings& s = ws.set;
    // The address range includes lo and excludes hi, and is off unless hi is above lo. Commands
    // inside it get the position rule even with nw_hud_corners off.
    const bool left_hud = s.nw_left_hud_hi > s.nw_left_hud_lo && cmd_known() &&
                          a >= s.nw_left_hud_lo && a < s.nw_left_hud_hi;
    if (!left_hud && !s.nw_hud_corners) return 0;
    if (ws.aspect.sprite_anchor != 0 && !s.hud_tag_rects && gpu_ws_packet_tag_lookup(cmd_addr()))
        return 0;
    const int o = origin(), b = gpu_ws_draw_base_width();
    // c is six times the middle of the item, so the limits 2b and 4b are one and two thirds of the
    // width without division. With b 320, o 0 and w 40, x 10 gives 180, below 640, and moves left;
    // x 140 gives 960 and stays; x 260 gives 1680, above 1280, and moves right.
    const int c = 6 * (x - o) + 3 * w;
    if (c > 4 * b) return extra;
    if (c < 2 * b) return -extra;
    return 0;
}

void gpu_ws_shift_polygon(int* xs, int n) {
    if (!nw_on()) return;
    int v = 0;
    if (gpu_ws_tag_value(&v)) {
        const int extra = gpu_ws_extra_columns();
        if (extra > 0 && v != 0)
            for (int k = 0; k < n; ++k) xs[k] += extra * (v < 0 ? -1 : 1);
        return;
    }
    if (ws.aspect.sprite_anchor != 0) return;
    // One shift from the bounding width moves all vertices, so the shape is kept. n must be at
    // least 1.
    const int lo = *std::min_element(xs, xs + n), hi = *std::max_element(xs, xs + n);
    const int shift = gpu_ws_hud_shift(lo, hi - lo);
    for (int k = 0; k < n; ++k) xs[k] += shift;
}

int gpu_ws_wide_draw_extra() {
    if (!nw_on()) return 0;
    int key;
    // Passes despite_split, so the exclusion of other views under a split-screen policy does not
    // apply here.
    return ws_draw_area_owns_wide(&key, true) ? gpu_ws_extra_columns() : 0;
}

void gpu_ws_cull_bounds(int* left, int* right) {
    const int e = gpu_ws_wide_draw_extra();
    if (e <= 0) return;
    // With a drawing area of 0..319, e 53 and base width 320, the bounds become -53 and 372. They
    // are left as the caller set them when e is not positive.
    const int l = static_cast<int>(gpu_st.draw_area_left), r = static_cast<int>(gpu_st.draw_area_right);
    *left = std::min(l, l - e);
    *right = std::max(r, l + e + gpu_ws_draw_base_width() - 1);
}

void gpu_ws_widen_fullscreen_rect(int* x, int y, int* w, int h) {
    if (!nw_on()) return;
    const int o = origin(), b = gpu_ws_draw_base_width(), extra = gpu_ws_extra_columns();
    // Only a rectangle that covers the whole display is widened: with o 0, b 320 and extra 53, x 0
    // and w 320 become -53 and 426.
    if (*x <= o && y <= 0 && *x + *w >= o + b && y + h >= ws_display_height()) {
        *x -= extra;
        *w += 2 * extra;
    }
}

void gpu_ws_stretch_edge_quad(int* xs, int* ys) {
    if (!ws.set.nw_backdrop || !nw_on() || gpu_ws_tag_value(nullptr)) return;
    const int extra = gpu_ws_extra_columns();
    if (extra < 1) return;
    const int o = origin(), b = gpu_ws_draw_base_width();
    const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    // The quad must come within 24 pixels of both display sides, or pass them, and be at least 64
    // lines high.
    if (!(x0 <= o + 24 && x1 >= o + b - 24 && y1 - y0 >= 64)) return;
    // All corners are tested before one is moved, so a rejected quad stays intact. A corner far
    // from the edges of the bounding box means the shape is not close to a rectangle.
    for (int k = 0; k < 4; ++k) {
        if (!(xs[k] - x0 <= 24 || x1 - xs[k] <= 24)) return;
        if (!(ys[k] - y0 <= 24 || y1 - ys[k] <= 24)) return;
    }
    // Scales x about the display middle. With o 0, b 320 and extra 53, m is 160, so x 0 goes to
    // -53 and x 320 to 373.
    const s64 m = o + b / 2;
    for (int k = 0; k < 4; ++k)
        xs[k] = static_cast<int>(m + div_half((xs[k] - m) * (b + 2 * extra), b, b / 2));
}

int gpu_ws_scale_quad(int* xs, int* ys) {
    if (!nw_on()) return 0;
    if (ws.margins.own_view && !ws.margins.local_view_pass) return 0;
    int margin;
    // The margin only decides whether to scale; the amount comes from the table entry. An override
    // of 0 turns scaling off.
    if (ws.margins.override_px >= 0)
        margin = ws.margins.override_px;
    else
        margin = ws_wider_than_43() ? gpu_ws_extra_columns() + ws.margins.guard_pixels : 0;
    if (margin <= 0 || !cmd_known()) return 0;
    const PacketXEntry* e = ws_packet_x_lookup(mem_ot_address(cmd_addr()));
    if (!e) return 0;
    const double s = e->x;
    const int W = gpu_ws_draw_base_width(), H = ws_display_height();
    // Still returns 1 for a factor outside 1..64 or not finite: an entry was found, but the quad
    // is left unchanged.
    if (W <= 0 || H <= 0 || !std::isfinite(s) || s > 64 || s < 1) return 1;
    // Scales about the middle of the base picture: with s 1.5 and W 320, x 0 becomes -80 and x 320
    // becomes 400.
    for (int k = 0; k < 4; ++k) {
        xs[k] = static_cast<int>(std::llround((xs[k] - W / 2.0) * s + W / 2.0));
        ys[k] = static_cast<int>(std::llround((ys[k] - H / 2.0) * s + H / 2.0));
    }
    return 1;
}

// --- centre divider -----------------------------------------------------------------

int gpu_ws_centre_divider_rect(int x, int y, int w, int h, u32 w0, u32 size_word) {
    if (!divider_gate() || !black_opaque(w0)) return 0;
    int dh;
    const int centre = divider_centre(&dh);
    const int px = x + gpu_st.draw_offset_x;
    // The bar may touch only the two columns around the centre: with centre 160, x 159 and w 2
    // pass. The vertical test uses y before the drawing offset, while the draw adds it.
    if (!(px >= centre - 1 && px + w <= centre + 1 && y <= 0 && (size_word & 0xFFFF) != 0 &&
          y + h >= dh))
        return 0;
    draw_divider_rect(px, y + gpu_st.draw_offset_y, w, h, w0);
    return 1;
}

// Both end points of a line are drawn, hence the + 1 in the height test: y 0 to 239 covers 240
// lines. Returns 1 once the divider has been drawn here.
int gpu_ws_centre_divider_line(const int* xs, const int* ys, u32 w0) {
    if (!divider_gate() || !black_opaque(w0) || xs[0] != xs[1]) return 0;
    int dh;
    const int centre = divider_centre(&dh);
    const int px = xs[0] + gpu_st.draw_offset_x;
    if (!(centre - 1 <= px && px <= centre && std::min(ys[0], ys[1]) <= 0 &&
          std::max(ys[0], ys[1]) + 1 >= dh))
        return 0;
    backend_end_wide_buffer();
    backend_set_semi_transparency(0, static_cast<int>(gpu_st.semi_transparency));
    const int oy = gpu_st.draw_offset_y;
    backend_draw_flat_line(px, ys[0] + oy, px, ys[1] + oy, bgr555(w0));
    gpu_ws_retarget();
    return 1;
}

int gpu_ws_centre_divider_quad(const int* x, const int* y, u32 w0) {
    if (!divider_gate() || !black_opaque(w0)) return 0;
    // Requires an upright rectangle with vertices in the order top left, top right, bottom left,
    // bottom right.
    if (!(x[0] == x[2] && x[1] == x[3] && y[0] == y[1] && y[2] == y[3])) return 0;
    int dh;
    const int centre = divider_centre(&dh);
    const int ox = gpu_st.draw_offset_x;
    if (!(x[0] + ox >= centre - 1 && x[1] + ox <= centre + 1 && y[0] <= 0 && x[0] < x[1] &&
          y[2] >= dh))
        return 0;
    draw_divider_rect(x[0] + ox, y[0] + gpu_st.draw_offset_y, x[1] - x[0], y[2] - y[0], w0);
    return 1;
}

// --- tagged bands -----------------------------------------------------------------

int gpu_ws_flat_quad_tagged() {
    // Five words are the length of a flat quad: one colour and command word and four vertices.
    if (!nw_on() || !cmd_known() || ws_cmd_words() != 5) return 0;
    return gpu_ws_packet_hash_lookup(ws_frame.tags.flat_quad, WS_TAGS - 1, mem_ot_address(cmd_addr()),
                          nullptr) == 1;
}

// Draws only the added side pieces, not the quad itself. L and R are in the quad's coordinates,
// before the drawing offset.
void gpu_ws_flat_quad_bands(const int* x, const int* y, u32 w0) {
    const int e = gpu_ws_wide_draw_extra(), W = gpu_ws_draw_base_width(), H = ws_display_height();
    if (e <= 0 || W <= 0) return;
    const int L = -e, R = W + e;
    struct Band {
        int x, y, w, h;
    } bands[2];
    int n = 0;
    const bool axis = x[0] == x[2] && x[1] == x[3] && y[0] == y[1] && y[2] == y[3];
    // A bar across the full width that reaches exactly one of top and bottom. With W 320, H 240
    // and e 53, a bar from (0,0) to (320,24) gets pieces at x -53 and 320, both 53 wide and 24
    // high.
    if (axis && y[0] < y[2] && x[0] <= 0 && x[1] >= W && ((y[0] <= 0) != (y[2] >= H))) {
        if (x[0] > L) bands[n++] = {L, y[0], x[0] - L, y[2] - y[0]};
        if (x[1] < R) bands[n++] = {x[1], y[0], R - x[1], y[2] - y[0]};
    } else if (axis && y[0] == 0 && y[2] == H) {
        // A full-height quad is extended outwards from the display edge it touches: one covering x
        // 0 to 100 gets a piece from -53 to 0.
        if (-e < x[0] && x[0] <= 0 && x[0] < x[1] && x[0] < x[3])
            bands[n++] = {L, 0, x[0] - L, H};
        else if (x[1] >= W && x[1] < R && x[1] > x[0] && x[1] > x[2])
            bands[n++] = {x[1], 0, R - x[1], H};
    }
    for (int i = 0; i < n; ++i) {
        backend_set_semi_transparency((w0 >> 25) & 1, static_cast<int>(gpu_st.semi_transparency));
        backend_draw_flat_rect(bands[i].x + gpu_st.draw_offset_x, bands[i].y + gpu_st.draw_offset_y,
                               bands[i].w, bands[i].h, bgr555(w0));
    }
}

void gpu_ws_sprite_band_clear(int y, int h) {
    if (!nw_on() || h == 0 || !ram_cmd(cmd_addr())) return;
    const u32 a = cmd_addr() & WS_ADDR_MASK;
    if (gpu_ws_packet_hash_lookup(ws_frame.tags.sprite, WS_TAGS - 1, a, nullptr) != 1) return;
    int key;
    if (!ws_draw_area_owns_wide(&key)) return;
    const int yp = y + gpu_st.draw_offset_y;
    const int top = std::max(static_cast<int>(gpu_st.draw_area_top), yp);
    // The bottom of the drawing area is inclusive, hence the + 1. With an area of 0..239, a sprite
    // at 200 of height 64 clears the 40 rows from 200.
    const int end = std::min(static_cast<int>(gpu_st.draw_area_bottom) + 1, yp + h);
    if (end > top) backend_wide_fill_sides(key, top, end - top, 0, 3);
}

// Continues a tagged backdrop tile into both side bands at the period stored with its tag. x and y
// must already include the drawing offset, as they are compared with the drawing area and drawn as
// given.
void gpu_ws_backdrop_tile_repeat(int x, int y, int w, int h, int u, int v, u16 clut_x, u16 clut_y,
                                 u16 tp) {
    const int e = gpu_ws_wide_draw_extra();
    if (e < 1 || !ram_cmd(cmd_addr())) return;
    const int W = gpu_ws_draw_base_width();
    const GpuState& s = gpu_st;
    const int left = static_cast<int>(s.draw_area_left);
    if (static_cast<int>(s.draw_area_right) - left + 1 != W) return;
    const PacketSpanEntry* sp = ws_span_lookup(cmd_addr() & WS_ADDR_MASK);
    if (!sp || sp->value == 0) return;
    const int P = sp->value;
    // u + w may not pass 256, so a copy never runs over the end of the 8-bit texture coordinates.
    if (w < 1 || w > 256 || x < -8192 || x > 8192 || u + w > 256 || e > 2048 || P > 4096 ||
        left > 1023 || W - 1 > 1023)
        return;
    struct Piece {
        // s is the first visible column, n the visible width and copy the left edge of the whole
        // tile, from which the texture offset follows.
        int s, n, copy;
    } pieces[128];
    int count = 0, copies = 0;
    const int bands[2][2] = {{left - e, left}, {left + W, left + W + e}};
    for (const auto& b : bands) {
        // Copies [x + kP, x + kP + w) that overlap [b0, b1).
        const s64 num = static_cast<s64>(b[0]) - x - w;
        // Division rounded down, so the walk starts at or before the first overlapping copy. With
        // x 0, w 64, P 64 and the band -53..0, num is -117 and k0 is -2; that copy ends at -64 and
        // is skipped, and the one at -64 is cut to start at -53.
        const s64 k0 = num >= 0 ? num / P : -((-num + P - 1) / P);
        for (s64 k = k0;; ++k) {
            const s64 cs = x + k * P;
            if (cs >= b[1]) break;
            if (cs + w <= b[0]) continue;
            // Drawing starts only after both bands are collected, so going over the limit draws
            // nothing rather than part of a row.
            if (++copies > 128) return;
            const int s0 = static_cast<int>(std::max<s64>(cs, b[0]));
            const int s1 = static_cast<int>(std::min<s64>(cs + w, b[1]));
            if (s1 <= s0) continue;
            if (count == 128) return;
            pieces[count++] = {s0, s1 - s0, static_cast<int>(cs)};
        }
    }
    int cl = left, cr = static_cast<int>(s.draw_area_right);
    gpu_ws_cull_bounds(&cl, &cr);
    const int top = static_cast<int>(s.draw_area_top), bottom = static_cast<int>(s.draw_area_bottom);
    for (int i = 0; i < count; ++i) {
        const Piece& p = pieces[i];
        if (p.s + p.n <= cl || p.s > cr || y + h <= top || y > bottom) continue;
        // Skips the texels cut off at the left: a copy at -64 that starts at -53 begins at u + 11.
        backend_draw_textured_rect(p.s, y, p.n, h, u + (p.s - p.copy), v, clut_x, clut_y, tp);
    }
}

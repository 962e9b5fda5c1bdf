// UI squash of primitives (projection mode): interface primitives are pulled
// toward their anchors by squash_den / squash_num so that the presentation's
// horizontal stretch gives them their 4:3 shape back.
#include "core/memory/arena.h"
#include "gpu/display.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "gpu/ws_internal.h"
#include "gpu/ws_tables.h"

#include <algorithm>
#include <cmath>

namespace {

// Counts transformed UI items, not vertices: item_transform and the item path of
// gpu_ws_squash_rect add one per primitive. Squashes made through tags are not counted.
u64 ui_transforms = 0;

s64 num() { return ws.aspect.squash_num; }
s64 den() { return ws.aspect.squash_den; }

// Squash of v about a, and of a width.
int sq(s64 v, s64 a) {
    // Rounds to nearest with halves away from the anchor. C++ division truncates toward zero, so
    // negative offsets are negated first to mirror positive ones. With num 4, den 3 and a 40, v
    // 100 gives (180 + 2) / 4 = 45, hence 85, and v -20 gives 40 - 45 = -5.
    const s64 p = (v - a) * den(), h = num() / 2;
    return static_cast<int>(a + (p >= 0 ? (p + h) / num() : -((h - p) / num())));
}
// Rounds like sq but never returns less than 1, so a thin primitive does not vanish. With num 4
// and den 3, a width of 10 becomes (30 + 2) / 4 = 8.
int sq_width(s64 w) { return static_cast<int>(std::max<s64>(1, (w * den() + num() / 2) / num())); }

int origin() {
    int o = 0;
    return gpu_ws_wide_geometry(&o, nullptr, nullptr, nullptr) ? o : 0;
}
int base_w() { return gpu_ws_draw_base_width(); }

bool cmd_known() { return gpu_st.gp0_cmd_source_addr != 0xFFFFFFFFu; }

double gpu_ws_squash_scale() {
    // The mode and num tests come first because the division below needs a positive num.
    if (ws.aspect.mode == 2 || num() <= 0 || !ws.set.auto_ui_size_proportional) return 1.0;
    // r compares the squash with 3/4. At 3/4 or weaker r is at least 1 and no extra scale applies.
    // With num 16 and den 9, r is 0.75 and the result about 0.866, which item_x and item_y apply
    // to both axes.
    const double r = (static_cast<double>(den()) * 4.0 / 3.0) / static_cast<double>(num());
    return r < 1.0 ? std::sqrt(r) : 1.0;
}

int item_x(s64 x, s64 a, double d) {
    // Without extra scale the integer path is used, so items round exactly as tagged primitives
    // do. The pass offset is added after the squash and is therefore not squashed itself.
    if (d >= 1.0) return sq(x, a) + gpu_ws_pass_offset();
    return static_cast<int>(a + std::lround(static_cast<double>(den()) * static_cast<double>(x - a) /
                                            static_cast<double>(num()) * d)) +
           gpu_ws_pass_offset();
}
int item_y(s64 y, s64 v, double d) {
    return static_cast<int>(v + std::lround(static_cast<double>(y - v) * d));
}

void item_transform(const UiItem& it, int* xs, int* ys, int n) {
    const double d = gpu_ws_squash_scale();
    for (int k = 0; k < n; ++k) {
        xs[k] = item_x(xs[k], it.anchor, d);
        if (d < 1.0) ys[k] = item_y(ys[k], it.v_anchor, d);
    }
    ui_transforms += 1;
}

// Tagged for native-wide, or carrying a packet tag: the squash keeps off.
bool tagged_elsewhere() {
    // In native-wide mode a 3D scene's tag value means the primitive is placed by other means. The
    // callers try gpu_ws_tag_anchor before this test.
    if (ws.aspect.mode == 2 && !gpu_ws_is_2d_scene() && gpu_ws_tag_value(nullptr)) return true;
    return gpu_ws_packet_tag_lookup(gpu_st.gp0_cmd_source_addr) != 0;
}

bool covers_or_large(int x0, int x1, int y0, int y1) {
    const int o = origin(), B = base_w(), H = ws_display_height();
    // Backgrounds and large panels keep their shape. The first test catches full coverage of the
    // base picture, the second anything over half its width and over a quarter of its height: with
    // 320x240, more than 160 wide and more than 60 high.
    if (x0 <= o && x1 >= o + B && y0 <= 0 && y1 >= H) return true;
    return x1 - x0 > B / 2 && y1 - y0 > H / 4;
}

int thirds_anchor(int x, int s) {
    const int o = origin(), B = base_w();
    // Six times the sprite's centre relative to the origin, so that thirds can be compared without
    // fractions. With B 320, x - o 90 and s 16, c is 588, below 640, and the left edge is the
    // anchor; at x - o 100 it is 648 and the middle is taken.
    const int c = 6 * (x - o) + 3 * s;
    return c < 2 * B ? o : c > 4 * B ? o + B : o + B / 2;
}

}  // namespace

int gpu_ws_pass_offset() {
    const int p = gpu_exec.ws_pass;
    if (p < 0) return 0;
    const int B = base_w();
    // Moves the picture's centre to a quarter of the base width in pass 0 and to three quarters in
    // any later pass. With a base of 320 the offsets are -80 and +80. A negative pass number means
    // no split.
    return (p ? 3 * B : B) / 4 - B / 2;
}

u64 gpu_ws_ui_transforms() { return ui_transforms; }
void ws_squash_reset_transforms() { ui_transforms = 0; }

int gpu_ws_tag_anchor(int* anchor) {
    int v = 0;
    if (!gpu_ws_tag_value(&v)) return 0;
    const int o = origin(), B = base_w();
    *anchor = v < 0 ? o : v == 0 ? o + B / 2 : o + B;
    return 1;
}

int gpu_ws_anchor_x(int* anchor) {
    const u32 s = gpu_st.gp0_cmd_source_addr;
    if (ws.aspect.mode == 0 || s == 0xFFFFFFFFu) return 0;
    // Tags made by gpu_ws_tag_packet are keyed by the word before the command, hence s - 4 first.
    // The command's own address is the second choice.
    const u32 keys[2] = {mem_ot_address(s - 4), mem_ot_address(s)};
    for (u32 key : keys) {
        if (key == 0) continue;
        for (int k = 0; k < 8; ++k) {
            const PacketTag& t = ws_frame.tags.packet[((key >> 2) + k) & (WS_TAGS - 1)];
            // The unsigned age test accepts this frame and the two before it. A tag that recorded
            // its words must also match the current command, or reused packet memory would inherit
            // an old anchor.
            if (t.key == key && ws_now() - t.frame <= 2 &&
                (!t.has_words || (t.word_count == ws_cmd_words() && t.hash == ws_cmd_hash()))) {
                *anchor = t.anchor;
                return 1;
            }
        }
    }
    return 0;
}

const UiItem* gpu_ws_ui_group_lookup() {
    if (!ws.set.auto_ui_squash || !ws_squash_active() || !cmd_known()) return nullptr;
    const u32 key = mem_ot_address(gpu_st.gp0_cmd_source_addr);
    const WsUiLists& ui = ws_frame.ui;
    for (u32 i = 0; i < ui.item_count; ++i) {
        const UiItem& it = ui.items[i];
        if (it.src != key) continue;
        // A matching address is not enough: if the words differ, the packet has been rewritten
        // since the item was recorded, so the item is invalidated and the primitive stays as it
        // is.
        if (it.word_count == static_cast<u32>(ws_cmd_words()) && it.hash == ws_cmd_hash()) return &it;
        ws_ui_invalidate(key, -1);
        return nullptr;
    }
    return nullptr;
}

int gpu_ws_split_centred_item() {
    const UiItem* it = gpu_ws_ui_group_lookup();
    return it && it->centred;
}

void gpu_ws_squash_polygon(int* xs, int* ys, int n) {
    if (!ws_squash_active()) return;
    int a;
    // An explicit tag wins over the item list and changes x only. An item may also change y,
    // through item_transform.
    if (gpu_ws_tag_anchor(&a)) {
        for (int k = 0; k < n; ++k) xs[k] = sq(xs[k], a);
        return;
    }
    if (tagged_elsewhere()) return;
    if (const UiItem* it = gpu_ws_ui_group_lookup()) item_transform(*it, xs, ys, n);
}

void gpu_ws_squash_quad(int* xs, int* ys) {
    if (!ws_squash_active()) return;
    int a;
    if (gpu_ws_tag_anchor(&a)) {
        for (int k = 0; k < 4; ++k) xs[k] = sq(xs[k], a);
        return;
    }
    if (tagged_elsewhere()) return;
    // Only axis-aligned quads get the size test, since their bounding box is their true shape.
    // Other quads go on to the polygon path, where an item match is enough.
    if (gpu_quad_is_axis_rect(xs, ys)) {
        const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
        const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
        if (covers_or_large(x0, x1, y0, y1)) return;
        if (const UiItem* it = gpu_ws_ui_group_lookup()) item_transform(*it, xs, ys, 4);
        return;
    }
    gpu_ws_squash_polygon(xs, ys, 4);
}

void gpu_ws_squash_textured_quad(int* xs, int* ys) {
    if (!ws_squash_active()) return;
    int a;
    if (gpu_ws_anchor_x(&a))
        for (int k = 0; k < 4; ++k) xs[k] = sq(xs[k], a);
    gpu_ws_squash_quad(xs, ys);
}

void gpu_ws_remap_quad(int* xs) {
    const PacketTag* e = gpu_ws_anchor_lookup();
    if (!e) return;
    if (e->range_lo < e->range_hi) {
        const s64 lo = e->range_lo, hi = e->range_hi;
        // A range tag gives its two ends separate anchors: range_anchor squashes lo and
        // range_value squashes hi. The x values are then interpolated between the two results.
        const s64 L = sq(lo, e->range_anchor), R = sq(hi, e->range_value);
        for (int k = 0; k < 4; ++k) {
            // The range test above keeps d positive. With num 4, den 3, lo 100, hi 200 and anchors
            // 0 and 320, L is 75 and R is 230, so x 150 gives p 7750 and (7750 + 50) / 100 = 78,
            // hence 153.
            const s64 p = (xs[k] - lo) * (R - L), d = hi - lo, h = d / 2;
            xs[k] = static_cast<int>(L + (p >= 0 ? (p + h) / d : -((h - p) / d)));
        }
        return;
    }
    for (int k = 0; k < 4; ++k) xs[k] = sq(xs[k], e->anchor);
}

int gpu_ws_squash_rect(int* x, int* y, int* w, int* h) {
    // Returns 1 when the rectangle was changed and 0 when it is untouched, which callers use to go
    // on to their fallback.
    if (*w <= 0 || !ws_squash_active()) return 0;
    int a;
    if (gpu_ws_tag_anchor(&a)) {
        *x = sq(*x, a);
        *w = sq_width(*w);
        return 1;
    }
    if (tagged_elsewhere()) return 0;
    if (covers_or_large(*x, *x + *w, *y, *y + *h)) return 0;
    const UiItem* it = gpu_ws_ui_group_lookup();
    if (!it) return 0;
    const double d = gpu_ws_squash_scale();
    const s64 A = it->anchor;
    if (d >= 1.0) {
        *x = sq(*x, A) + gpu_ws_pass_offset();
        *w = sq_width(*w);
    } else {
        auto map = [&](s64 e) {
            return static_cast<int>(A + std::lround(static_cast<double>(den()) *
                                                    static_cast<double>(e - A) /
                                                    static_cast<double>(num()) * d));
        };
        // Both edges are mapped and the width taken from their difference, so neighbours sharing
        // an edge still meet. With num 16, den 9 and A 0, x 100 and 116 map to 49 and 57, and the
        // next tile starts at 57. The pass offset is left out of the width.
        const int l = map(*x), r = map(*x + *w);
        *x = l + gpu_ws_pass_offset();
        *w = std::max(1, r - l);
        const int t = item_y(*y, it->v_anchor, d), b = item_y(*y + *h, it->v_anchor, d);
        *y = t;
        *h = std::max(1, b - t);
    }
    ui_transforms += 1;
    return 1;
}

int gpu_ws_squash_sprite(int* x, int* y, int s, int* h) {
    if (!ws_squash_active()) return 0;
    int a;
    if (gpu_ws_anchor_x(&a)) {
        *x = sq(*x, a);
        return sq_width(s);
    }
    int w = s;
    // Returns the new width, or 0 for an unchanged sprite. Any 0 from gpu_ws_squash_rect,
    // including one for a large or tagged sprite, leads to the thirds fallback if that is enabled.
    if (gpu_ws_squash_rect(x, y, &w, h)) return w;
    if (!ws.aspect.hud_sprite_squash) return 0;
    *x = sq(*x, thirds_anchor(*x, s));
    return sq_width(s);
}

int gpu_ws_squash_flat_rect(int* x, int* y, int* w, int* h) {
    if (!ws_squash_active() || *w <= 0) return 0;
    if (const PacketTag* e = gpu_ws_anchor_lookup()) {
        *x = sq(*x, e->anchor);
        *w = sq_width(*w);
        return 1;
    }
    return gpu_ws_squash_rect(x, y, w, h);
}

int gpu_ws_squash_textured_rect(int* x, int* y, int* w, int* h, int*) {
    if (!ws_squash_active() || *w < 1) return 0;
    int a;
    if (gpu_ws_anchor_x(&a)) {
        *x = sq(*x, a);
        *w = sq_width(*w);
        return 1;
    }
    if (gpu_ws_squash_rect(x, y, w, h)) return 1;
    if (!ws.aspect.hud_sprite_squash) return 0;
    // The width before squashing is kept because the choice of third depends on the sprite's
    // original centre.
    const int s = *w;
    *x = sq(*x, thirds_anchor(*x, s));
    *w = sq_width(s);
    return 1;
}

int gpu_ws_anchored_tiling(int* x, int y, int w, int h, int* u, int v, u16 clut_x, u16 clut_y,
                           u16 tp) {
    if (w == 0 || h == 0) return 0;
    const PacketTag* e = gpu_ws_anchor_lookup();
    if (!e || e->b <= 0) return 0;
    // P is the distance between repeats and T the width drawn for each. When the tag gives a tile
    // width in c, x is moved back by u so that tiles start at texture column 0.
    const s64 P = e->b;
    s64 T = w;
    if (e->c >= 1) {
        T = e->c;
        *x -= *u;
        *u = 0;
    }
    const s64 a = e->anchor, o = origin(), B = base_w();
    // Applies the inverse squash to the picture's edges to find which unsquashed span must be
    // filled. With a 160, o 0, B 320, num 4 and den 3, L is -53 and R is 373.
    const s64 L = a + (o - a) * num() / den(), R = a + (o + B - a) * num() / den();
    // The extra tile at each end makes up for division truncating toward zero. The overlap test in
    // the loop drops those not needed.
    const s64 first = (L - *x) / P - 1, last = (R - *x) / P + 1;
    if (last - first > 128) return 0;
    const GpuState& s = gpu_st;
    int cl = static_cast<int>(s.draw_area_left), cr = static_cast<int>(s.draw_area_right);
    gpu_ws_cull_bounds(&cl, &cr);
    const int top = static_cast<int>(s.draw_area_top), bottom = static_cast<int>(s.draw_area_bottom);
    for (s64 k = first; k <= last; ++k) {
        const s64 tx = *x + k * P;
        if (!(tx < R && tx + T > L)) continue;
        // Squashing both edges instead of the width keeps adjoining tiles free of gaps when T
        // equals P.
        const int x0 = sq(tx, a), x1 = sq(tx + T, a);
        if (x1 - x0 <= 0) continue;
        const int px = x0 + s.draw_offset_x, py = y + s.draw_offset_y;
        if (px + (x1 - x0) <= cl || px > cr || py + h <= top || py > bottom) continue;
        // The texture span stays T columns wide while the screen span is x1 - x0, so the image is
        // compressed rather than cropped.
        backend_draw_textured_rect_span(px, py, x1 - x0, h, *u, v, *u + static_cast<int>(T), v + h,
                                        clut_x, clut_y, tp);
    }
    return 1;
}

int gpu_ws_tiling_pending(int w, int h) {
    if (w == 0 || h == 0) return 0;
    // Makes the tag checks of gpu_ws_anchored_tiling without drawing or moving anything. The tile
    // count limit there is not tested here.
    const PacketTag* e = gpu_ws_anchor_lookup();
    return e && e->b > 0;
}

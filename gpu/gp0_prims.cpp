// Primitive decoding: turns one collected GP0 drawing command (0x20..0x7F)
// into renderer-front calls. Quads become the triangles (P0, P1, P2) and
// (P2, P1, P3); textured quads that are axis-aligned sprites become rectangles.
#include "core/gte/gte_geom.h"
#include "core/pgxp/pgxp.h"
#include "gl/hd_textures.h"
#include "gpu/display.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "mods/host_packets.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

// Decodes the words in gp0_cmd_buf by opcode and hands finished shapes to the backend. Each path
// works in the command's own coordinates while the gpu_ws_* calls adjust them for the wide
// picture, then adds the draw offset, drops what lies outside the draw area, sets the blend state
// and draws. That order matters, because the adjustments expect positions without the offset and
// the cull expects them with it. Textured polygons also store their texture page in gpu_st, where
// later rectangles pick it up.
bool gpu_quad_is_axis_rect(const int* xs, const int* ys) {
    const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    unsigned corners = 0;
    for (int k = 0; k < 4; ++k) {
        const bool left = xs[k] == x0, right = xs[k] == x1;
        const bool top = ys[k] == y0, bottom = ys[k] == y1;
        if (!(left || right) || !(top || bottom)) return false;
        // Each corner has its own bit, so 0xF means that the four points sit on four different
        // corners, in any order. A quad without width sets just bits 1 and 3 and fails.
        corners |= 1u << ((right ? 1 : 0) | (bottom ? 2 : 0));
    }
    return corners == 0xF;
}

namespace {

// Opcode bits of the drawing commands.
constexpr bool op_raw(u8 op) { return op & 0x01; }
constexpr bool op_semi(u8 op) { return op & 0x02; }
constexpr bool op_textured(u8 op) { return op & 0x04; }
constexpr bool op_quad(u8 op) { return op & 0x08; }
constexpr bool op_shaded(u8 op) { return op & 0x10; }

// Texture coordinate and CLUT word, and the texture-page attribute.
constexpr int tc_u(u32 w) { return static_cast<int>(w & 0xFF); }
constexpr int tc_v(u32 w) { return static_cast<int>((w >> 8) & 0xFF); }
// The field counts in steps of 16 pixels, and shifting by 12 rather than 16 multiplies it: a field
// of 5 gives x = 80.
constexpr u16 tc_clut_x(u32 w) { return static_cast<u16>((w >> 12) & 0x3F0); }
constexpr u16 tc_clut_y(u32 w) { return static_cast<u16>((w >> 22) & 0x1FF); }
constexpr u16 tc_page(u32 w) { return static_cast<u16>((w >> 16) & 0x1FF); }

// Words per vertex of a polygon (vertex, then texcoord and colour when present).
constexpr int poly_stride(u8 op) { return 1 + (op_textured(op) ? 1 : 0) + (op_shaded(op) ? 1 : 0); }
// Word 0 holds the opcode and first colour, so vertices start at word 1. A shaded textured polygon
// has stride 3 and its vertices at words 1, 4, 7 and 10.
constexpr int poly_vertex_index(u8 op, int k) { return 1 + k * poly_stride(op); }

// A decoded polygon: positions, texcoords, colours and word indices.
struct Poly {
    int n = 3;
    int xs[4], ys[4];
    int us[4] = {}, vs[4] = {};
    u32 cs[4] = {};
    // Index of each vertex in the command words, by which the precise-vertex code finds it. For a
    // triangle the fourth position and index are never written and must not be read.
    int idx[4];
    u16 clut_x = 0, clut_y = 0, tp = 0;
};

// Replaces the page, blend mode and colour depth of the draw mode, so they stay in force for later
// commands. Dithering and the other draw mode bits are left alone.
void apply_texpage(u16 tp) {
    GpuState& s = gpu_st;
    s.texpage_x = tp & 0xF;
    s.texpage_y = (tp >> 4) & 1;
    s.semi_transparency = (tp >> 5) & 3;
    s.texpage_colors = (tp >> 7) & 3;
}

// Packs the same fields back into the layout apply_texpage reads; rectangles carry no page of
// their own.
u16 draw_mode_texpage() {
    const GpuState& s = gpu_st;
    return static_cast<u16>((s.texpage_x & 0xF) | (s.texpage_y & 1) << 4 |
                            (s.semi_transparency & 3) << 5 | (s.texpage_colors & 3) << 7);
}

// The polygon of the collected command, decoded for one kind of polygon
// (the opcode's textured, quad and shaded bits).
template <u8 Kind>
Poly decode_poly_of(const u32* w) {
    // A compile-time opcode lets the tests below be settled for each kind, so the loop carries no
    // branches on it.
    constexpr u8 op = Kind;
    Poly p;
    p.n = op_quad(op) ? 4 : 3;
    for (int k = 0; k < (op_quad(op) ? 4 : 3); ++k) {
        const int i = poly_vertex_index(op, k);
        p.idx[k] = i;
        p.xs[k] = vertex_x(w[i]);
        p.ys[k] = vertex_y(w[i]);
        // A shaded vertex has its colour in the word before it, which for the first vertex is word
        // 0. An unshaded polygon repeats word 0 for each vertex. The mask removes the opcode.
        p.cs[k] = (op_shaded(op) ? w[i - 1] : w[0]) & 0xFFFFFF;
        if (op_textured(op)) {
            p.us[k] = tc_u(w[i + 1]);
            p.vs[k] = tc_v(w[i + 1]);
        }
    }
    if (op_textured(op)) {
        // The first texcoord word carries the CLUT and the second one the page. Word 2 is right
        // for both strides, since the first vertex is at word 1.
        p.clut_x = tc_clut_x(w[2]);
        p.clut_y = tc_clut_y(w[2]);
        p.tp = tc_page(w[p.idx[1] + 1]);
        // Happens during decoding, so the page changes even if the polygon is culled afterwards.
        apply_texpage(p.tp);
    }
    return p;
}

Poly decode_poly(u8 op) {
    const u32* w = gpu_st.gp0_cmd_buf;
    // Keeps the shaded, quad and textured bits; the raw and semi-transparent bits do not affect
    // the layout. The default case is the one value left, 0x1C.
    switch (op & 0x1C) {
    case 0x00: return decode_poly_of<0x00>(w);
    case 0x04: return decode_poly_of<0x04>(w);
    case 0x08: return decode_poly_of<0x08>(w);
    case 0x0C: return decode_poly_of<0x0C>(w);
    case 0x10: return decode_poly_of<0x10>(w);
    case 0x14: return decode_poly_of<0x14>(w);
    case 0x18: return decode_poly_of<0x18>(w);
    default: return decode_poly_of<0x1C>(w);
    }
}

void add_offset(Poly& p) {
    for (int k = 0; k < p.n; ++k) {
        p.xs[k] += gpu_st.draw_offset_x;
        p.ys[k] += gpu_st.draw_offset_y;
    }
}

// The lowest byte of c goes first, then the next two.
void set_modulation(u32 c, u8 op) {
    backend_set_texture_modulation(static_cast<u8>(c), static_cast<u8>(c >> 8),
                                   static_cast<u8>(c >> 16), op_raw(op) ? 1 : 0);
}

// Takes the blend mode from gpu_st, so for a textured polygon it has to follow decode_poly, which
// may have changed it.
void set_semi(u8 op) {
    backend_set_semi_transparency(op_semi(op) ? 1 : 0,
                                  static_cast<int>(gpu_st.semi_transparency));
}

// Draws the triangle of vertices a, b, c of the polygon (precise vertices
// handed over first).
void draw_triangle(u8 op, const Poly& p, int a, int b, int c) {
    const int xs[3] = {p.xs[a], p.xs[b], p.xs[c]}, ys[3] = {p.ys[a], p.ys[b], p.ys[c]};
    // Applies to the next triangle drawn, so it must directly precede the backend call.
    gpu_pgxp_prepare_triangle(p.idx[a], p.idx[b], p.idx[c], xs, ys);
    // Perspective weights matter for texture mapping alone, so untextured triangles go without.
    if (op_textured(op)) gpu_pgxp_prepare_vertex_w(p.idx[a], p.idx[b], p.idx[c]);
    if (!op_textured(op) && !op_shaded(op)) {
        // An unshaded polygon has the same colour at each vertex, so the first will do.
        backend_draw_flat_triangle(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], bgr555(p.cs[0]));
    } else if (!op_textured(op)) {
        backend_draw_shaded_triangle(xs[0], ys[0], bgr555(p.cs[a]), xs[1], ys[1], bgr555(p.cs[b]),
                                     xs[2], ys[2], bgr555(p.cs[c]));
    } else if (!op_shaded(op)) {
        backend_draw_textured_triangle(xs[0], ys[0], p.us[a], p.vs[a], xs[1], ys[1], p.us[b],
                                       p.vs[b], xs[2], ys[2], p.us[c], p.vs[c], p.clut_x, p.clut_y,
                                       p.tp);
    } else {
        backend_draw_textured_shaded_triangle(
            xs[0], ys[0], p.us[a], p.vs[a], static_cast<int>(p.cs[a]), xs[1], ys[1], p.us[b],
            p.vs[b], static_cast<int>(p.cs[b]), xs[2], ys[2], p.us[c], p.vs[c],
            static_cast<int>(p.cs[c]), p.clut_x, p.clut_y, p.tp, op_raw(op) ? 1 : 0);
    }
}

// A shaded textured triangle placed in a host allocation with a texture bank:
// drawn only by the OpenGL backend with the bank bound.
void draw_banked_triangle(u8 op, const Poly& p, u16 bank) {
    // On another backend, or if the bank cannot be selected, the triangle is not drawn at all.
    if (render_backend_kind() != RENDERER_OPENGL || !select_texture_bank(bank)) return;
    set_semi(op);
    const int xs[3] = {p.xs[0], p.xs[1], p.xs[2]}, ys[3] = {p.ys[0], p.ys[1], p.ys[2]};
    gpu_pgxp_prepare_triangle(p.idx[0], p.idx[1], p.idx[2], xs, ys);
    gpu_pgxp_prepare_vertex_w(p.idx[0], p.idx[1], p.idx[2]);
    float weights[3], xy[6];
    // The packet's own positions and weights replace those prepared just above, so this has to
    // come second.
    if (host_packet_params(gpu_st.gp0_cmd_source_addr, weights, xy)) {
        s32 fx[6];
        for (int i = 0; i < 6; ++i) {
            // xy alternates x and y, so odd entries take the vertical offset.
            const float off = static_cast<float>(i & 1 ? gpu_st.draw_offset_y : gpu_st.draw_offset_x);
            // Converts to 16.16 fixed point: 10.5 with no offset becomes 688128.
            fx[i] = static_cast<s32>((xy[i] + off) * 65536.0f);
        }
        backend_set_subpixel_vertices(1, fx[0], fx[1], fx[2], fx[3], fx[4], fx[5]);
        backend_set_vertex_w(1, weights[0], weights[1], weights[2]);
    }
    backend_draw_textured_shaded_triangle(
        xs[0], ys[0], p.us[0], p.vs[0], static_cast<int>(p.cs[0]), xs[1], ys[1], p.us[1], p.vs[1],
        static_cast<int>(p.cs[1]), xs[2], ys[2], p.us[2], p.vs[2], static_cast<int>(p.cs[2]),
        p.clut_x, p.clut_y, p.tp, op_raw(op) ? 1 : 0);
    // Back to bank 0, or the draws that follow would keep using this bank.
    select_texture_bank(0);
}

void draw_triangle_command(u8 op) {
    // Tested before decoding, so a polygon rejected here leaves the texture page unchanged.
    if (op_textured(op) && gpu_ws_oversize_polygon()) return;
    Poly p = decode_poly(op);
    // Measures the coordinates as sent; squashing first could bring an oversized triangle under
    // the limit.
    if (gpu_prim_size_check(p.xs, p.ys, 0, 2)) return;
    gpu_ws_squash_polygon(p.xs, p.ys, 3);
    gpu_ws_shift_polygon(p.xs, 3);
    add_offset(p);
    if (gpu_prim_outside_draw_area(p.xs, p.ys, 3)) return;
    if (op_textured(op) && op_shaded(op)) {
        // 9 is the length of this command in words: three vertices of colour, position and
        // texcoord.
        const u16 bank = host_packet_texture_bank(gpu_st.gp0_cmd_source_addr, gpu_st.gp0_cmd_buf, 9);
        if (bank != 0) {
            draw_banked_triangle(op, p, bank);
            return;
        }
    }
    // A shaded textured triangle needs no modulation colour here, as its vertex colours and raw
    // flag go along with the draw call.
    if (op_textured(op) && !op_shaded(op)) set_modulation(gpu_st.gp0_cmd_buf[0], op);
    set_semi(op);
    draw_triangle(op, p, 0, 1, 2);
}

// A flat quad covering the whole display is drawn as one rectangle.
bool draw_fullscreen_flat_quad(u8 op, const Poly& p) {
    const int* x = p.xs;
    const int* y = p.ys;
    DisplayArea a;
    gpu_get_display_area(&a);
    // An area without lines is treated as 240 high, so that the comparison below still means
    // something.
    const int display_h = a.height != 0 ? a.height : 240;
    // Requires the order top left, top right, bottom left, bottom right, reaching or passing each
    // display edge. On a 320 by 240 display whose base width is 320, corners (0, 0) and (320, 240)
    // qualify.
    if (!(x[0] == x[2] && x[0] <= 0 && x[1] == x[3] && x[1] >= gpu_ws_draw_base_width() &&
          y[0] == y[1] && y[0] <= 0 && y[2] == y[3] && y[2] >= display_h && x[1] > x[0] &&
          y[2] > y[0]))
        return false;
    int rx = x[0], rw = x[1] - x[0];
    const int rh = y[2] - y[0];
    gpu_ws_widen_fullscreen_rect(&rx, y[0], &rw, rh);
    set_semi(op);
    // The draw offset is added here because the quad command calls this before add_offset.
    backend_draw_flat_rect(rx + gpu_st.draw_offset_x, y[0] + gpu_st.draw_offset_y, rw, rh,
                           bgr555(p.cs[0]));
    return true;
}

// A textured quad that is an axis-aligned rectangle with an axis-aligned
// mapping becomes one rectangle (true), unless all four vertices are precise.
bool draw_quad_as_sprite(const Poly& p) {
    const int* x = p.xs;
    const int* y = p.ys;
    const int* u = p.us;
    const int* v = p.vs;
    // Opposite edges must agree in position and in texture, and neither side may be zero. Mirrored
    // quads pass.
    if (!(x[0] == x[2] && x[1] == x[3] && y[0] == y[1] && y[2] == y[3] && u[0] == u[2] &&
          u[1] == u[3] && v[0] == v[1] && v[2] == v[3] && x[0] != x[1] && y[0] != y[2]))
        return false;
    const u32 addr = gpu_st.gp0_cmd_source_addr;
    if ((gte_geom_enabled() || gpu_vstats.texture_correction_on) && addr != 0xFFFFFFFFu) {
        int precise = 0;
        for (int k = 0; k < 4; ++k) {
            const u32 word = gpu_st.gp0_cmd_buf[p.idx[k]];
            // Probes the vertex words as sent, at their own source addresses, not the adjusted
            // positions in p; a result of 2 counts as precise.
            precise += pgxp_probe_vertex(addr + 4u * static_cast<u32>(p.idx[k]), word,
                                         vertex_x(word), vertex_y(word)) == 2;
        }
        // With four precise vertices the caller draws two triangles instead, which keeps the
        // sub-pixel positions that a whole-pixel rectangle would lose.
        if (precise == 4) {
            pgxp_count_precise_draw(1);
            return false;
        }
        if (precise > 0) pgxp_count_precise_draw(0);
    }
    const int rx = std::min(x[0], x[1]), ry = std::min(y[0], y[2]);
    const int w = std::abs(x[1] - x[0]), h = std::abs(y[2] - y[0]);
    // Orders the texture edges by screen position. If x runs from 100 down to 50 while u runs from
    // 0 to 16, the left edge gets u = 16 and the right edge u = 0.
    const int ul = x[0] < x[1] ? u[0] : u[1], ur = x[0] < x[1] ? u[1] : u[0];
    const int vt = y[0] < y[2] ? v[0] : v[2], vb = y[0] < y[2] ? v[2] : v[0];
    // One texel per pixel in both directions allows the plain rectangle. Scaled or mirrored
    // mappings need the span form, which takes both texture ends.
    if (ur - ul == w && vb - vt == h)
        backend_draw_textured_rect(rx, ry, w, h, ul, vt, p.clut_x, p.clut_y, p.tp);
    else
        backend_draw_textured_rect_span(rx, ry, w, h, ul, vt, ur, vb, p.clut_x, p.clut_y, p.tp);
    return true;
}

void draw_quad_command(u8 op) {
    if (op_textured(op) && gpu_ws_oversize_polygon()) return;
    Poly p = decode_poly(op);
    if ((op & 0x14) == 0 && gpu_ws_centre_divider_quad(p.xs, p.ys, gpu_st.gp0_cmd_buf[0])) return;
    // The two halves are checked separately, so a quad with one oversized triangle can still draw
    // the other. Both halves use vertex 1, which gpu_prim_size_check reads by itself.
    const bool first_ok = !gpu_prim_size_check(p.xs, p.ys, 0, 2);
    const bool second_ok = !gpu_prim_size_check(p.xs, p.ys, 2, 3);
    if (!first_ok && !second_ok) return;

    switch (op & 0x14) {
    case 0x00: {  // flat
        const bool scaled = gpu_ws_scale_quad(p.xs, p.ys) != 0;
        const bool tagged = gpu_ws_flat_quad_tagged() != 0;
        if (!scaled && !tagged) gpu_ws_squash_quad(p.xs, p.ys);
        if (tagged) gpu_ws_flat_quad_bands(p.xs, p.ys, gpu_st.gp0_cmd_buf[0]);
        gpu_ws_remap_quad(p.xs);
        // Comes before the stretch and shift and before the draw offset, since it compares the
        // quad with the display edges.
        if (draw_fullscreen_flat_quad(op, p)) return;
        // A quad already scaled or drawn in bands has its final place, and moving it again would
        // apply the widening twice.
        if (!scaled && !tagged) {
            gpu_ws_stretch_edge_quad(p.xs, p.ys);
            gpu_ws_shift_polygon(p.xs, 4);
        }
        break;
    }
    case 0x04:  // textured
        gpu_ws_squash_textured_quad(p.xs, p.ys);
        gpu_ws_stretch_edge_quad(p.xs, p.ys);
        gpu_ws_shift_polygon(p.xs, 4);
        break;
    case 0x10:  // shaded
        // A non-zero result means that the scaling has placed the quad, so the other adjustments
        // are skipped.
        if (!gpu_ws_scale_quad(p.xs, p.ys)) {
            gpu_ws_remap_quad(p.xs);
            gpu_ws_squash_quad(p.xs, p.ys);
            gpu_ws_stretch_edge_quad(p.xs, p.ys);
            gpu_ws_shift_polygon(p.xs, 4);
        }
        break;
    default:  // shaded textured
        gpu_ws_remap_quad(p.xs);
        gpu_ws_squash_quad(p.xs, p.ys);
        gpu_ws_shift_polygon(p.xs, 4);
        break;
    }

    // From here on the positions include the draw offset, as the draw area and the backend expect.
    add_offset(p);
    if (gpu_prim_outside_draw_area(p.xs, p.ys, 4)) return;

    switch (op & 0x14) {
    case 0x00:
        set_semi(op);
        // One rectangle has no diagonal where two blended triangles would meet. Opaque quads stay
        // two triangles.
        if (op_semi(op) && gpu_quad_is_axis_rect(p.xs, p.ys)) {
            const int x0 = std::min({p.xs[0], p.xs[1], p.xs[2], p.xs[3]});
            const int x1 = std::max({p.xs[0], p.xs[1], p.xs[2], p.xs[3]});
            const int y0 = std::min({p.ys[0], p.ys[1], p.ys[2], p.ys[3]});
            const int y1 = std::max({p.ys[0], p.ys[1], p.ys[2], p.ys[3]});
            if (x1 - x0 > 0 && y1 - y0 > 0) {
                backend_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, bgr555(p.cs[0]));
                return;
            }
        }
        break;
    case 0x04:
        set_modulation(gpu_st.gp0_cmd_buf[0], op);
        set_semi(op);
        // Needs the modulation and blend state set above. A false result falls through to the
        // triangles below.
        if (draw_quad_as_sprite(p)) return;
        break;
    case 0x10:
        gpu_diag_capture_quad(p.xs, p.ys, p.cs);
        set_semi(op);
        break;
    default: set_semi(op); break;
    }
    if (first_ok) draw_triangle(op, p, 0, 1, 2);
    // The order (P2, P1, P3) keeps the shared edge P1-P2 and matches the vertices checked for
    // second_ok.
    if (second_ok) draw_triangle(op, p, 2, 1, 3);
}

void draw_line_command(u8 op) {
    const u32* w = gpu_st.gp0_cmd_buf;
    const bool shaded = op_shaded(op);
    // A shaded line has its second colour in word 2, which moves the second end point to word 3.
    const u32 w0 = w[1], w1 = shaded ? w[3] : w[2];
    int xs[2] = {vertex_x(w0), vertex_x(w1)}, ys[2] = {vertex_y(w0), vertex_y(w1)};
    // The same limit as for polygons: a distance of 1023 across is drawn, 1024 is dropped.
    if (std::abs(xs[1] - xs[0]) > 1023 || std::abs(ys[1] - ys[0]) > 511) return;
    if (!shaded && gpu_ws_centre_divider_line(xs, ys, w[0])) return;
    gpu_ws_shift_polygon(xs, 2);
    for (int k = 0; k < 2; ++k) {
        xs[k] += gpu_st.draw_offset_x;
        ys[k] += gpu_st.draw_offset_y;
    }
    if (gpu_prim_outside_draw_area(xs, ys, 2)) return;
    set_semi(op);
    if (shaded)
        backend_draw_shaded_line(xs[0], ys[0], bgr555(w[0]), xs[1], ys[1], bgr555(w[2]));
    else
        backend_draw_flat_line(xs[0], ys[0], xs[1], ys[1], bgr555(w[0]));
}

void draw_rect_command(u8 op) {
    const GpuState& s = gpu_st;
    const u32* w = s.gp0_cmd_buf;
    const bool textured = op_textured(op);
    const int size_code = (op >> 3) & 3;  // 0 variable, 1 1x1, 2 8x8, 3 16x16
    int x = vertex_x(w[1]), y = vertex_y(w[1]);
    const u32 tc = textured ? w[2] : 0;
    int u = tc_u(tc);
    const int v = tc_v(tc);
    // The page comes from the last draw mode command or textured polygon, whichever was later.
    const u16 tp = draw_mode_texpage();
    int width, height;
    if (size_code == 0) {
        const u32 size = w[textured ? 3 : 2];
        if (textured) {
            // The masks turn a width of 1024 into 0, and the test for sizes below 1 then drops the
            // rectangle. Flat rectangles are limited instead, so 1024 becomes 1023.
            width = static_cast<int>(size & 0x3FF);
            height = static_cast<int>((size >> 16) & 0x1FF);
            gpu_ws_sprite_band_clear(y, height);
            if (gpu_ws_tiling_pending(width, height)) {
                // The tiling may draw by itself, so colour and blend state have to be ready before
                // the call.
                set_modulation(w[0], op);
                set_semi(op);
                if (gpu_ws_anchored_tiling(&x, y, width, height, &u, v, tc_clut_x(tc),
                                           tc_clut_y(tc), tp))
                    return;
            }
            gpu_ws_squash_textured_rect(&x, &y, &width, &height, &u);
        } else {
            width = static_cast<int>(std::min<u32>(size & 0xFFFF, 1023));
            height = static_cast<int>(std::min<u32>(size >> 16, 511));
            if (gpu_ws_centre_divider_rect(x, y, width, height, w[0], size)) return;
            gpu_ws_widen_fullscreen_rect(&x, y, &width, height);
            gpu_ws_squash_flat_rect(&x, &y, &width, &height);
        }
    } else {
        width = height = size_code == 1 ? 1 : size_code == 2 ? 8 : 16;
        const int nominal = width;
        const int squashed = gpu_ws_squash_sprite(&x, &y, nominal, &height);
        // A result of 0 or the nominal size means no change, and a single pixel keeps its width.
        if (squashed != 0 && squashed != nominal && nominal != 1) width = squashed;
    }
    // Word 3 matters just for textured rectangles of variable size. The nominal size keeps the
    // texel count, while width and height may have been squashed.
    const u32 nominal_size = w[3];
    const int nominal_w = size_code == 0 ? static_cast<int>(textured ? (nominal_size & 0x3FF) : width)
                                         : (size_code == 1 ? 1 : size_code == 2 ? 8 : 16);
    const int nominal_h = size_code == 0 ? static_cast<int>(textured ? ((nominal_size >> 16) & 0x1FF)
                                                                     : height)
                                         : nominal_w;
    const int shift = gpu_ws_hud_shift(x, width);
    if (width < 1 || height < 1) return;
    // The HUD shift and the draw offset come last, after the adjustments in the command's own
    // coordinates.
    const int px = x + shift + s.draw_offset_x, py = y + s.draw_offset_y;

    int left = static_cast<int>(s.draw_area_left), right = static_cast<int>(s.draw_area_right);
    gpu_ws_cull_bounds(&left, &right);
    const int top = static_cast<int>(s.draw_area_top), bottom = static_cast<int>(s.draw_area_bottom);
    if (size_code == 1 && !textured) {
        if (px < left || px > right || py < top || py > bottom) return;
    } else if (!(size_code == 1 && textured) && !(size_code == 3 && !textured)) {
        // The right and bottom limits are inclusive, so a rectangle starting exactly on them is
        // still drawn. On the other sides, one that ends where the area begins is dropped.
        if (px + width <= left || px > right || py + height <= top || py > bottom) return;
    }

    if (textured) set_modulation(w[0], op);
    set_semi(op);
    if (!textured) {
        backend_draw_flat_rect(px, py, width, height, bgr555(w[0]));
        return;
    }
    // If the size changed, the original texels are spread over the new one: a 16-wide sprite
    // squashed to 12 pixels still shows u to u + 16.
    if (width == nominal_w && height == nominal_h)
        backend_draw_textured_rect(px, py, width, height, u, v, tc_clut_x(tc), tc_clut_y(tc), tp);
    else
        backend_draw_textured_rect_span(px, py, width, height, u, v, u + nominal_w, v + nominal_h,
                                        tc_clut_x(tc), tc_clut_y(tc), tp);
    if (size_code == 0)
        gpu_ws_backdrop_tile_repeat(px, py, width, height, u, v, tc_clut_x(tc), tc_clut_y(tc), tp);
}

}  // namespace

// Expects 0x20..0x7F, split by range into polygons, lines and rectangles; bit 3 tells quads from
// triangles.
void gpu_gp0_draw(u8 op) {
    if (op < 0x40) {
        if (op_quad(op))
            draw_quad_command(op);
        else
            draw_triangle_command(op);
    } else if (op < 0x60) {
        draw_line_command(op);
    } else {
        draw_rect_command(op);
    }
}

// Gives the raw horizontal span, without the draw offset or wide-picture changes. Lines and
// rectangles report their first vertex as both ends.
void gpu_prim_vertex_bounds(u8 op, int* min_x, int* max_x) {
    const u32* w = gpu_st.gp0_cmd_buf;
    if (op < 0x20 || op > 0x3F) {
        *min_x = *max_x = vertex_x(w[1]);
        return;
    }
    const int n = op_quad(op) ? 4 : 3;
    int lo = INT32_MAX, hi = INT32_MIN;
    for (int k = 0; k < n; ++k) {
        const int x = vertex_x(w[poly_vertex_index(op, k)]);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    *min_x = lo;
    *max_x = hi;
}

// Returns 1 if the triangle of vertices a, 1 and b must be dropped. It has to span less than 1024
// across and less than 512 down; x from -600 to 500 spans 1100 and fails.
int gpu_prim_size_check(const int* xs, const int* ys, int a, int b) {
    const int x0 = xs[a], x1 = xs[1], x2 = xs[b];
    const int y0 = ys[a], y1 = ys[1], y2 = ys[b];
    if (std::max({x0, x1, x2}) - std::min({x0, x1, x2}) < 1024 &&
        std::max({y0, y1, y2}) - std::min({y0, y1, y2}) < 512)
        return 0;
    // The precise-vertex code is asked just for oversized triangles and can let one through.
    return gpu_pgxp_oversize_recovery(a, b) ? 0 : 1;
}

// Compares the bounding box with the draw area, whose edges are inclusive, so touching an edge
// counts as inside. A slanted shape may pass without covering a pixel. gpu_ws_cull_bounds can move
// the left and right limits; the top and bottom are taken as they stand. n must be at least 1.
int gpu_prim_outside_draw_area(const int* xs, const int* ys, int n) {
    const GpuState& s = gpu_st;
    int left = static_cast<int>(s.draw_area_left), right = static_cast<int>(s.draw_area_right);
    gpu_ws_cull_bounds(&left, &right);
    int min_x = xs[0], max_x = xs[0], min_y = ys[0], max_y = ys[0];
    for (int k = 1; k < n; ++k) {
        min_x = std::min(min_x, xs[k]);
        max_x = std::max(max_x, xs[k]);
        min_y = std::min(min_y, ys[k]);
        max_y = std::max(max_y, ys[k]);
    }
    return max_x < left || min_x > right || max_y < static_cast<int>(s.draw_area_top) ||
           min_y > static_cast<int>(s.draw_area_bottom);
}

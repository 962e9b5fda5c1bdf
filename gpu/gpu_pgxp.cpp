// Precise vertices and depth hand-off: looks up the precision shadow for the
// vertex words of each triangle about to be drawn and hands sub-pixel
// positions, depths and perspective weights to the renderer front.
#include "core/gte/gte_geom.h"
#include "core/memory/bus.h"
#include "core/pgxp/pgxp.h"
#include "framegen/framegen.h"
#include "gl/gl_backend.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Matches the vertex words in the GP0 command buffer with precise values recorded for the same
// guest addresses, and passes the results to the renderer. gpu_pgxp_prepare_triangle sets
// sub-pixel positions and depths, and gpu_pgxp_prepare_vertex_w sets perspective weights; the
// first also clears the weights, so it has to run before the second. The two oversize functions
// deal with polygons whose coordinates hit the 11-bit limits: one draws them itself from projected
// data, the other only answers whether the shadow vouches for a triangle. All of them depend on
// gp0_cmd_source_addr, and fall back to plain integer drawing without it.
constexpr u32 UNKNOWN_ADDR = 0xFFFFFFFFu;

bool on_gl() { return render_backend_kind() == RENDERER_OPENGL; }

// Native-wide, projection-corrected 3D drawing with extra columns.
bool projection_recovery_applies() {
    return gpu_vstats.projection_correction_on && gpu_ws_mode() == 2 && !gpu_ws_is_2d_scene() &&
           gpu_ws_extra_columns() > 0;
}

u32 word_address(int index) {
    const u32 base = gpu_st.gp0_cmd_source_addr;
    // The unknown marker must pass through unchanged; adding 4 to it would wrap to address 3 and
    // look like a real one.
    return base == UNKNOWN_ADDR ? UNKNOWN_ADDR : base + 4u * static_cast<u32>(index);
}

void note_wide_triangle(const int idx[3]) {
    const u32* w = gpu_st.gp0_cmd_buf;
    int x[3], y[3];
    for (int k = 0; k < 3; ++k) {
        x[k] = vertex_x(w[idx[k]]);
        y[k] = vertex_y(w[idx[k]]);
    }
    const int ex = std::max({x[0], x[1], x[2]}) - std::min({x[0], x[1], x[2]});
    const int ey = std::max({y[0], y[1], y[2]}) - std::min({y[0], y[1], y[2]});
    // Extents come from the raw command words, before any offset. Spans of 1024 or more across, or
    // 512 or more down, count as wide: x from -600 to 500 spans 1100 and sets the flag.
    const bool flag = gpu_vstats.projection_correction_on && gpu_ws_mode() == 2 &&
                      !gpu_ws_is_2d_scene() && (ex > 1023 || ey >= 512);
    // Reported for narrow triangles too, so the renderer is told 0 as well as 1.
    render_note_wide_triangle(flag ? 1 : 0);
}

// Frame-generation vertex data from the per-screen-position depth cache.
void note_framegen_vertices(const int idx[3], const int* xs, const int* ys) {
    GteDepthEntry found[3][2];
    int count[3];
    for (int k = 0; k < 3; ++k) count[k] = gte_depth_cache_lookup(gpu_st.gp0_cmd_buf[idx[k]], found[k]);
    // Zeroed, so a vertex with no usable candidate is passed on as all zeros.
    GteDepthEntry chosen[3] = {};
    for (int k = 0; k < 3; ++k) {
        if (count[k] == 1) {
            chosen[k] = found[k][0];
            continue;
        }
        // Two candidates mean the screen position is ambiguous; the triangle's unambiguous
        // vertices decide between them.
        if (count[k] != 2) continue;
        int pick = -1, first_single = -1;
        for (int o = 0; o < 3 && pick < 0; ++o) {
            if (o == k || count[o] != 1) continue;
            if (first_single < 0) first_single = o;
            // Prefers the candidate whose w[1] equals that of a vertex with a single entry; if
            // both match, the first wins.
            if (found[k][0].w[1] == found[o][0].w[1])
                pick = 0;
            else if (found[k][1].w[1] == found[o][0].w[1])
                pick = 1;
        }
        // With no w[1] match, takes the candidate whose w[4] is nearer to the first unambiguous
        // vertex. For a reference of 500 and candidates 480 and 900 the distances are 20 and 400,
        // so candidate 0 is picked; a tie also goes to 0.
        if (pick < 0 && first_single >= 0) {
            const s64 ref = found[first_single][0].w[4];
            const s64 d0 = std::llabs(static_cast<s64>(found[k][0].w[4]) - ref);
            const s64 d1 = std::llabs(static_cast<s64>(found[k][1].w[4]) - ref);
            pick = d0 > d1 ? 1 : 0;
        }
        if (pick >= 0) chosen[k] = found[k][pick];
    }
    u32 first[3], last[3];
    u8 block[36];
    for (int k = 0; k < 3; ++k) {
        first[k] = chosen[k].w[0];
        last[k] = chosen[k].w[5];
        const u8* bytes = reinterpret_cast<const u8*>(chosen[k].w);
        // Packs bytes 8 to 19 of each entry, 12 per vertex, filling the 36-byte block.
        std::copy(bytes + 8, bytes + 20, block + 12 * k);
    }
    const s32 x3[3] = {xs[0], xs[1], xs[2]}, y3[3] = {ys[0], ys[1], ys[2]};
    frame_gen_note_precise_vertices(first, block, last, x3, y3);
}

// Shadow x of a vertex clamped to the 11-bit range, when the shadow proves it
// lies beyond the clamp.
bool recover_clamped_x(u32 address, u32 word, int x, int y, s32* sx) {
    s32 px, py;
    u16 pz;
    if (!gte_geom_lookup(address, word, &px, &py, &pz) || pz == 0) return false;
    // Coordinates are 16.16 fixed point. The whole part of y must equal the drawn y, which ties
    // the shadow to this vertex, and x must lie within about 4096 pixels of zero.
    if ((py >> 16) != y || !(px > -0x10000000 && px < 0x0FFFFFFF)) return false;
    // Only a value truly past the limit counts. For x = 1023, a shadow of 1023.5 is rejected as an
    // ordinary fraction, while 1500.0 is accepted.
    if (x == -1024 ? px >= -1024 * 65536 : px < 1024 * 65536) return false;
    *sx = px;
    return true;
}

}  // namespace

void gpu_pgxp_prepare_triangle(int i0, int i1, int i2, const int* xs, const int* ys) {
    const int idx[3] = {i0, i1, i2};
    const u32* w = gpu_st.gp0_cmd_buf;
    if (on_gl()) {
        note_wide_triangle(idx);
        // Brings the depth cache in line with the frame-generation switch before it is used, so
        // toggling the switch takes effect at the next triangle on OpenGL.
        if (frame_generation_enabled() != gte_depth_cache_active())
            gte_depth_cache_enable(frame_generation_enabled() ? 1 : 0);
        if (gte_depth_cache_active()) note_framegen_vertices(idx, xs, ys);
    }
    const bool wants_depth = gl_wants_vertex_depth();
    // Clears the previous triangle's weights and depths first, since the paths below may return
    // without setting new ones.
    backend_set_vertex_w(0, 0, 0, 0);
    if (wants_depth) backend_set_vertex_depth(0, 0, 0, 0);

    const bool geom = gte_geom_enabled();
    if (!geom && !gpu_vstats.projection_correction_on) {
        backend_set_subpixel_vertices(0, 0, 0, 0, 0, 0, 0);
        return;
    }
    bool precise = false;
    int hits = 0;
    s32 sub_x[3], sub_y[3];
    u16 z[3];
    PgxpTriangleRecord rec{};
    for (int k = 0; k < 3; ++k) {
        const u32 word = w[idx[k]];
        const int x = vertex_x(word), y = vertex_y(word);
        const u32 address = word_address(idx[k]);
        // Shifting as unsigned avoids a left shift of a negative number; x = -3 becomes
        // 0xFFFD0000, which is -3.0 in 16.16.
        s32 sx = static_cast<s32>(static_cast<u32>(x) << 16);
        s32 sy = static_cast<s32>(static_cast<u32>(y) << 16);
        z[k] = 0;
        bool hit = false;
        if (geom && pgxp_resolve_vertex(address, word, x, y, &sx, &sy, &z[k]) != 0) {
            hit = true;
            precise = true;
            hits += 1;
        }
        // Runs even with GTE geometry off. A recovered x makes the triangle precise but is not
        // counted as a hit.
        if (address != UNKNOWN_ADDR && (x == -1024 || x == 1023) && projection_recovery_applies() &&
            recover_clamped_x(address, word, x, y, &sx)) {
            gpu_vstats.projection_vertices += 1;
            precise = true;
        }
        // xs[k] - x is the shift the caller applied to the raw coordinate, so the precise one
        // moves by the same amount. With x = 100, xs = 420 and a precise 100.25, the result is
        // 420.25.
        sub_x[k] = static_cast<s32>(static_cast<u32>(sx) + (static_cast<u32>(xs[k] - x) << 16));
        sub_y[k] = static_cast<s32>(static_cast<u32>(sy) + (static_cast<u32>(ys[k] - y) << 16));
        rec.v[k] = PgxpTriangleVertex{static_cast<u8>(hit), static_cast<u8>(idx[k]),
                                      static_cast<s16>(x), static_cast<s16>(y), z[k], word,
                                      sub_x[k], sub_y[k]};
    }
    if (geom) {
        pgxp_count_vertex_hits(hits);
        rec.frame = gpu_frame_number();
        rec.address = gpu_st.gp0_cmd_source_addr;
        rec.opcode = static_cast<u8>(w[0] >> 24);
        pgxp_log_triangle(&rec);
    }
    // Depth needs all three vertices, while one precise vertex is enough to send positions; the
    // others then go as whole pixels.
    const bool depth_ok = wants_depth && z[0] != 0 && z[1] != 0 && z[2] != 0;
    if (precise || depth_ok) {
        backend_set_subpixel_vertices(1, sub_x[0], sub_y[0], sub_x[1], sub_y[1], sub_x[2],
                                      sub_y[2]);
        if (depth_ok) backend_set_vertex_depth(1, z[0], z[1], z[2]);
        return;
    }
    backend_set_subpixel_vertices(0, 0, 0, 0, 0, 0, 0);
}

void gpu_pgxp_prepare_vertex_w(int i0, int i1, int i2) {
    GpuVertexStats& st = gpu_vstats;
    backend_set_vertex_w(0, 0, 0, 0);
    // Each attempt ends in exactly one of armed, no_correction, no_source or no_depth, so those
    // four add up to attempts.
    st.attempts += 1;
    if (!st.texture_correction_on) {
        st.no_correction += 1;
        return;
    }
    const u32 base = gpu_st.gp0_cmd_source_addr;
    if (base == UNKNOWN_ADDR) {
        st.no_source += 1;
        return;
    }
    const int idx[3] = {i0, i1, i2};
    float wk[3];
    for (int k = 0; k < 3; ++k) {
        s32 px, py;
        u16 z = 0;
        const u32 address = mem_ot_address(base + 4u * static_cast<u32>(idx[k]));
        // One vertex without depth gives up the whole triangle, leaving the weights off as set at
        // the top.
        if (!gte_geom_lookup(address, gpu_st.gp0_cmd_buf[idx[k]], &px, &py, &z) || z == 0) {
            st.no_depth += 1;
            return;
        }
        wk[k] = 1.0f / static_cast<float>(z);
    }
    const float m = std::max({wk[0], wk[1], wk[2]});
    if (!(m > 0.0f)) {
        st.no_depth += 1;
        return;
    }
    st.armed += 1;
    // Scaled so the nearest vertex weighs 1. Depths 1000, 2000 and 4000 give weights 1, 0.5 and
    // 0.25.
    backend_set_vertex_w(1, wk[0] / m, wk[1] / m, wk[2] / m);
}

// Returns 1 when it has drawn the polygon itself, and 0 with nothing drawn and the GPU state
// unchanged. The word layout it reads is that of textured polygons.
int gpu_ws_oversize_polygon() {
    const GpuState& s = gpu_st;
    if (!pgxp_depth_enabled() || !projection_recovery_applies() || !on_gl() ||
        !gl_projected_oversize_enabled() || s.gp0_cmd_source_addr == UNKNOWN_ADDR)
        return 0;
    const u32* w = s.gp0_cmd_buf;
    const u8 op = static_cast<u8>(w[0] >> 24);
    const int n = (op & 0x08) ? 4 : 3;
    const bool shaded = op & 0x10;
    // Words per vertex: position and texture coordinate, plus a colour when shaded. The first
    // colour shares word 0 with the opcode, so positions start at word 1.
    const int per = shaded ? 3 : 2;
    double rec[4][8];
    bool qualifies = false;
    for (int k = 0; k < n; ++k) {
        const int i = 1 + k * per;
        const u32 word = w[i];
        float v[4];
        if (!pgxp_vertex_at(s.gp0_cmd_source_addr + 4u * static_cast<u32>(i), word, v)) return 0;
        const u32 colour = shaded ? w[k * per] : w[0];
        const u32 tc = w[i + 1];
        // x and y are still multiplied by v[2], so the offset must be too. With v[0] = 640, v[2] =
        // 2 and offset 160, 960 / 2 gives 480, which is 320 + 160.
        rec[k][0] = v[0] + static_cast<double>(s.draw_offset_x) * v[2];
        rec[k][1] = v[1] + static_cast<double>(s.draw_offset_y) * v[2];
        rec[k][2] = v[2];
        rec[k][3] = tc & 0xFF;
        rec[k][4] = (tc >> 8) & 0xFF;
        rec[k][5] = (colour & 0xFF) / 255.0;
        rec[k][6] = ((colour >> 8) & 0xFF) / 255.0;
        rec[k][7] = ((colour >> 16) & 0xFF) / 255.0;
        const int x = vertex_x(word), y = vertex_y(word);
        // One vertex at a coordinate limit, or with v[2] below v[3], is enough; otherwise the
        // polygon is left to the normal path.
        if (x == -1024 || x == 1023 || y == -1024 || y == 1023 || v[2] < v[3]) qualifies = true;
    }
    if (!qualifies) return 0;
    // The texture page is in the upper half of the second vertex's texture word: word 4 when flat,
    // word 5 when shaded. It is stored in the GPU state only now that the polygon is certain to be
    // drawn here.
    const u32 page_word = w[1 + per + 1];
    const u16 tp = static_cast<u16>((page_word >> 16) & 0x1FF);
    GpuState& ms = gpu_st;
    ms.texpage_x = tp & 0xF;
    ms.texpage_y = (tp >> 4) & 1;
    ms.semi_transparency = (tp >> 5) & 3;
    ms.texpage_colors = (tp >> 7) & 3;
    // The palette position is in the upper half of word 2, with x in steps of 16. A half of 0x7A05
    // gives x = 80 and y = 488.
    const u16 clut_x = static_cast<u16>((w[2] >> 12) & 0x3F0);
    const u16 clut_y = static_cast<u16>((w[2] >> 22) & 0x1FF);
    const int raw = op & 1;
    const int semi = (op & 0x02) ? static_cast<int>(ms.semi_transparency) : -1;
    const double tri1[3][8] = {
        {rec[0][0], rec[0][1], rec[0][2], rec[0][3], rec[0][4], rec[0][5], rec[0][6], rec[0][7]},
        {rec[1][0], rec[1][1], rec[1][2], rec[1][3], rec[1][4], rec[1][5], rec[1][6], rec[1][7]},
        {rec[2][0], rec[2][1], rec[2][2], rec[2][3], rec[2][4], rec[2][5], rec[2][6], rec[2][7]}};
    projected_oversize(tri1, tp, clut_x, clut_y, raw, semi, gpu_vstats.texture_correction_on);
    if (n == 4) {
        // The order 2, 1, 3 shares the edge between vertices 1 and 2 and keeps the same winding as
        // 0, 1, 2.
        const double tri2[3][8] = {
            {rec[2][0], rec[2][1], rec[2][2], rec[2][3], rec[2][4], rec[2][5], rec[2][6], rec[2][7]},
            {rec[1][0], rec[1][1], rec[1][2], rec[1][3], rec[1][4], rec[1][5], rec[1][6], rec[1][7]},
            {rec[3][0], rec[3][1], rec[3][2], rec[3][3], rec[3][4], rec[3][5], rec[3][6], rec[3][7]}};
        projected_oversize(tri2, tp, clut_x, clut_y, raw, semi, gpu_vstats.texture_correction_on);
    }
    return 1;
}

// Draws nothing; returns 1 only if all three vertices pass. a and b are vertex numbers, not word
// indices, and vertex 1 is included in either half of a quad.
int gpu_pgxp_oversize_recovery(int a, int b) {
    const GpuState& s = gpu_st;
    if (!projection_recovery_applies() || !on_gl() || s.gp0_cmd_source_addr == UNKNOWN_ADDR)
        return 0;
    const u8 op = static_cast<u8>(s.gp0_cmd_buf[0] >> 24);
    const int per = 1 + ((op >> 2) & 1) + ((op >> 4) & 1);
    const int verts[3] = {a, 1, b};
    for (int j : verts) {
        const int i = j * per + 1;
        const u32 word = s.gp0_cmd_buf[i];
        const int x = vertex_x(word), y = vertex_y(word);
        s32 px, py;
        u16 pz;
        if (!gte_geom_lookup(s.gp0_cmd_source_addr + 4u * static_cast<u32>(i), word, &px, &py,
                             &pz) ||
            pz == 0)
            return 0;
        // A y at its limit is refused, as only x may differ from the shadow.
        if ((py >> 16) != y || y == 1023 || y == -1024 || !(px > -0x10000000 && px < 0x0FFFFFFF))
            return 0;
        const s32 p = px >> 16;
        // At a limit the shadow may lie at or beyond it, elsewhere the whole pixels must agree: x
        // = 1023 with a shadow of 1400 passes, x = 200 with 201 fails.
        if (x == 1023 ? p < 1023 : x == -1024 ? p > -1024 : p != x) return 0;
    }
    return 1;
}

// The redraw of a recorded frame: its commands run again through the OpenGL
// backend's direct operations, straight from the record's bytes, with every
// triangle moved to where it lies at the in-between's phase.
#include "framegen/frame_gen_internal.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_redraw.h"
#include "framegen/frame_gen_reproject.h"
#include "gl/gl_backend.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_route.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_draw_record.h"
#include "gl/thread/render_thread.h"
#include "gpu/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Passed to frame_gen_interpolate_untracked on both paths of frame_gen_rerender. The reprojection
// calls frame_gen_mark_moving_untracked with the same 24, so the flags it sets and the positions
// computed here come from the same matching; change both together.
constexpr float kUntrackedTolerance = 24.0f;

const RendererBackendOps& ops() { return *gl_direct_ops(); }

// Some payload words hold the bits of a float. Copying the bytes reinterprets them without a
// numeric conversion and without breaking the aliasing rules.
float word_float(const s32* w, int i) {
    float f;
    std::memcpy(&f, w + i, 4);
    return f;
}
u16 half(const s32* w, int i) { return static_cast<u16>(w[i]); }

// The first rectangle has inclusive edges, while d is x, y, width, height with an exclusive far
// edge. With d = 0, 0, 320, 240 a shape starting at x = 320 does not overlap and one ending at x =
// 0 does.
bool overlaps(int l, int t, int r, int b, const s32 d[4]) {
    return r >= d[0] && l < d[0] + d[2] && b >= d[1] && t < d[1] + d[3];
}

// Words per vertex of a triangle command: x, y, then colour and/or u, v.
int vertex_stride(int op) {
    switch (op) {
    case RENDER_CMD_DRAW_FLAT_TRIANGLE: return 2;
    case RENDER_CMD_DRAW_SHADED_TRIANGLE: return 3;
    case RENDER_CMD_DRAW_TEXTURED_TRIANGLE: return 4;
    default: return 5;
    }
}

// The perspective weights, precise positions and precise depth belong to one triangle. They are
// dropped after it is drawn and also when it is skipped, or the next triangle would pick them up.
void clear_pending_precise() {
    gl_state.precise_vertices_on = 0;
    gl_state.weights_on = 0;
    gl_state.precise_depth_on = 0;
}

// A position far outside VRAM still draws nothing, and stays a valid int in
// 16.16 form.
double tame(double v) { return std::clamp(v, -30000.0, 30000.0); }

// Draws a recorded triangle at the absolute positions x[3], y[3].
void draw_triangle(int op, const void* payload, u32 bytes, const double x[3], const double y[3]) {
    if (bytes < frame_gen_primitive_payload_bytes(op)) return;
    double px[3], py[3];
    // Stays true while all six coordinates are whole numbers, in which case the integer vertices
    // of the command already say everything and no subpixel positions are needed.
    bool exact = true;
    for (int k = 0; k < 3; ++k) {
        px[k] = tame(x[k]);
        py[k] = tame(y[k]);
        exact = exact && px[k] == std::floor(px[k]) && py[k] == std::floor(py[k]);
    }
    if (op == RENDER_CMD_PROJECTED_OVERSIZE) {
        // The payload is copied before its positions are replaced, which leaves the recorded frame
        // unchanged for the next in-between and avoids reading a structure at an unaligned
        // address.
        RenderProjectedPayload p;
        std::memcpy(&p, payload, sizeof p);
        for (int k = 0; k < 3; ++k) {
            p.records[k][0] = px[k];
            p.records[k][1] = py[k];
        }
        projected_oversize(p.records, static_cast<u16>(p.texpage), static_cast<u16>(p.clut_x),
                           static_cast<u16>(p.clut_y), p.raw, p.semi, p.texture_correction);
        clear_pending_precise();
        return;
    }
    // Precise depth makes the subpixel positions necessary even for whole coordinates. In 16.16
    // form 10.5 becomes 688128, and the limit of 30000 becomes 1966080000, still inside a signed
    // 32-bit integer.
    if (!exact || gl_state.precise_depth_on) {
        s32 fx[6];
        for (int k = 0; k < 3; ++k) {
            fx[2 * k] = static_cast<s32>(std::lround(px[k] * 65536.0));
            fx[2 * k + 1] = static_cast<s32>(std::lround(py[k] * 65536.0));
        }
        if (ops().set_subpixel_vertices) ops().set_subpixel_vertices(1, fx[0], fx[1], fx[2], fx[3], fx[4], fx[5]);
    }
    // Sized for the longest layout, the textured shaded triangle: three vertices of five words,
    // then words 15 to 18.
    s32 w[19];
    std::memcpy(w, payload, frame_gen_primitive_payload_bytes(op));
    const int stride = vertex_stride(op);
    // Overwrites x and y of each vertex in the copied words, leaving colours and texture
    // coordinates as recorded. With a stride of 4 these are words 0, 1, 4, 5, 8 and 9. Adding 0.5
    // before the floor rounds halves upwards, so -2.5 becomes -2.
    for (int k = 0; k < 3; ++k) {
        w[stride * k] = static_cast<s32>(std::floor(px[k] + 0.5));
        w[stride * k + 1] = static_cast<s32>(std::floor(py[k] + 0.5));
    }
    const RendererBackendOps& t = ops();
    switch (op) {
    case RENDER_CMD_DRAW_FLAT_TRIANGLE: t.draw_flat_triangle(w[0], w[1], w[2], w[3], w[4], w[5], half(w, 6)); break;
    case RENDER_CMD_DRAW_SHADED_TRIANGLE:
        t.draw_shaded_triangle(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]);
        break;
    case RENDER_CMD_DRAW_TEXTURED_TRIANGLE:
        t.draw_textured_triangle(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11],
                                 half(w, 12), half(w, 13), half(w, 14));
        break;
    default:
        t.draw_textured_shaded_triangle(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11],
                                        w[12], w[13], w[14], half(w, 15), half(w, 16), half(w, 17), w[18]);
        break;
    }
    clear_pending_precise();
}

// The recorded screen bounds of a projection.
void bounds(const FrameGenProjection& p, float* w, float* h) {
    const float x0 = std::min({p.sx[0], p.sx[1], p.sx[2]}), x1 = std::max({p.sx[0], p.sx[1], p.sx[2]});
    const float y0 = std::min({p.sy[0], p.sy[1], p.sy[2]}), y1 = std::max({p.sy[0], p.sy[1], p.sy[2]});
    *w = x1 - x0;
    *h = y1 - y0;
}

// The perspective in-between of an independent mover from its recorded
// positions: false when a depth is below 1.
bool perspective_move(const FrameGenProjection& p, const FrameGenVertexState* st, double phase, double x[3],
                      double y[3]) {
    // Adds the change in projected position to the recorded one, so the projection centre cancels
    // out and need not be known. With h = 200, X = 100, Z = 200, a previous X of 60 at the same
    // depth and phase 0.5, Xi is 80 and x shifts by 200 x (0.4 - 0.5) = -20. A false return may
    // leave x and y partly changed, so the caller must not draw them.
    for (int k = 0; k < 3; ++k) {
        const double X = p.xyz[3 * k], Y = p.xyz[3 * k + 1], Z = p.xyz[3 * k + 2];
        const double pX = st[k].previous[0], pY = st[k].previous[1], pZ = st[k].previous[2];
        const double Zi = pZ + (Z - pZ) * phase;
        if (!(Z >= 1) || !(Zi >= 1)) return false;
        const double Xi = pX + (X - pX) * phase, Yi = pY + (Y - pY) * phase;
        x[k] += p.h[k] * (Xi / Zi - X / Z);
        y[k] += p.h[k] * (Yi / Zi - Y / Z);
    }
    return true;
}

}  // namespace

// Carries the newer position of each vertex back to the older frame with the camera motion at
// phase 0 and compares it with the position recorded there. What remains is movement the camera
// does not explain. One vertex that is not placed as an object, or has no view or camera matrix,
// makes the answer 0 for the whole triangle.
int frame_gen_moves_independently(const FrameGenProjectionList* base, u32 index) {
    const FrameGenRuntime& rt = frame_gen_runtime();
    if (!base || index >= base->count || !rt.states) return 0;
    const FrameGenProjection& p = base->items[index];
    const FrameGenVertexState* st = rt.states + 3 * u64{index};
    int moved = 0;
    for (int k = 0; k < 3; ++k) {
        if (st[k].place != FRAME_GEN_PLACE_OBJECT || st[k].view < 0) return 0;
        float m[9], t[3];
        if (!frame_gen_camera_matrix(&rt.camera, st[k].view, 0.0, m, t)) return 0;
        const float X = p.xyz[3 * k], Y = p.xyz[3 * k + 1], Z = p.xyz[3 * k + 2];
        const float q[3] = {m[0] * X + m[1] * Y + m[2] * Z + t[0], m[3] * X + m[4] * Y + m[5] * Z + t[1],
                            m[6] * X + m[7] * Y + m[8] * Z + t[2]};
        const float dx = q[0] - st[k].previous[0], dy = q[1] - st[k].previous[1], dz = q[2] - st[k].previous[2];
        // The tolerance grows with distance: at Z = 99 the vertex must be off by more than 4
        // units, at Z = 999 by more than 40.
        if (std::sqrt(dx * dx + dy * dy + dz * dz) > (std::fabs(Z) + 1.0f) * 0.04f) moved = 1;
    }
    return moved;
}

// Works in three steps: choose where the triangle positions come from, restore the state the base
// frame began with, then replay its commands in recorded order. The order matters because state
// commands affect the drawing that follows them. After a reprojection, lines, rectangles and fills
// are left out and triangles are drawn only if flagged as moving or found to move independently.
void frame_gen_rerender(const FrameGenRecordedFrame* other, const FrameGenRecordedFrame* base, double phase,
                        u32 wide_target) {
    FrameGenRuntime& rt = frame_gen_runtime();
    rt.gaps = FrameGenEdgeGaps{};
    const FrameGenProjectionList& list = base->projections;
    const bool reprojected = rt.reprojected != 0;

    // Positions.
    enum { RECORDED, COMPUTED, REPROJECTED } mode = RECORDED;
    // Set once the flags match this list in length and the position arrays could be grown.
    // Otherwise flags and rt.pos_x may not be indexed for this frame, and flagged triangles take
    // the ordinary reprojected path.
    bool consult_flags = false;
    u32 flag_count = 0;
    const u8* flags = frame_gen_moving_flags(&flag_count);
    if (reprojected) {
        mode = REPROJECTED;
        if (other && flags && flag_count == list.count && frame_gen_grow_positions(list.count)) {
            for (u32 i = 0; i < list.count; ++i)
                for (int k = 0; k < 3; ++k) {
                    // Start from the recorded positions, so that elements the interpolation leaves
                    // alone keep their place.
                    rt.pos_x[3 * i + k] = list.items[i].sx[k];
                    rt.pos_y[3 * i + k] = list.items[i].sy[k];
                }
            // The weight counts back from the base, which is the newer frame: phase 0.75 gives
            // 0.25, and phase 1 gives 0.
            frame_gen_interpolate_untracked(&list, &other->projections, 1 - phase, rt.pos_x, rt.pos_y,
                                            kUntrackedTolerance);
            consult_flags = true;
        }
    } else if (rt.states && rt.states_capacity >= u64{list.count} * 3 && frame_gen_grow_positions(list.count)) {
        frame_gen_build_inbetween(&list, &rt.camera, rt.states, phase, rt.pos_x, rt.pos_y, &rt.gaps);
        if (other)
            frame_gen_interpolate_untracked(&list, &other->projections, 1 - phase, rt.pos_x, rt.pos_y,
                                            kUntrackedTolerance);
        mode = COMPUTED;
    }

    // State: the base's snapshot, the wide buffer redirected to the target.
    s32 state[FRAME_GEN_STATE_WORDS];
    std::memcpy(state, base->state, sizeof state);
    const s32 ox = base->display[0], oy = base->display[1];
    // The recorded word names a framebuffer of the live renderer. It is replaced by the generated
    // one if the wide buffer was selected for this display's x, and by 0 otherwise, so the replay
    // does not draw into the live wide surface.
    state[18] = state[18] && state[19] == ox ? static_cast<s32>(wide_target) : 0;
    frame_gen_restore_state(state, state[18]);

    const RendererBackendOps& t = ops();
    // One bit per view, set when a triangle that follows the camera has been met in it. Bits 0 to
    // 3 are the views and bit 4 collects triangles without a usable view.
    u8 view_mask = 0;
    bool drawn = false;
    for (s32 c = 0; c < base->count; ++c) {
        const u8* entry = base->bytes + base->offsets[c];
        s16 head[2];
        u32 bytes;
        std::memcpy(head, entry, 4);
        std::memcpy(&bytes, entry + 4, 4);
        const void* payload = entry + 8;
        // Zero-filled first, so a payload shorter than eight words leaves the remaining arguments
        // at 0 instead of reading past the entry.
        s32 w[8] = {};
        std::memcpy(w, payload, std::min<u32>(bytes, sizeof w));
        const int op = head[0];
        const u16 tag = static_cast<u16>(head[1]);
        // The tag packs three fields: bit 0, bit 1 and a two-bit class. A tag of 13 gives
        // prim_wide 1, prim_wide_alt 0 and class 3.
        gl_prim_wide.prim_wide = tag & 1;
        gl_prim_wide.prim_wide_alt = (tag >> 1) & 1;
        gl_prim_wide.prim_wide_class = (tag >> 2) & 3;
        switch (op) {
        case RENDER_CMD_SET_SEMI_TRANSPARENCY: t.set_semi_transparency(w[0], w[1]); break;
        case RENDER_CMD_SET_MASK_BITS: t.set_mask_bits(w[0], w[1]); break;
        case RENDER_CMD_SET_TEXTURE_WINDOW: t.set_texture_window(static_cast<u32>(w[0])); break;
        case RENDER_CMD_SET_TEXTURE_MODULATION:
            t.set_texture_modulation(static_cast<u8>(w[0]), static_cast<u8>(w[1]), static_cast<u8>(w[2]), w[3]);
            break;
        case RENDER_CMD_SET_PERSPECTIVE_WEIGHTS:
            if (t.set_vertex_w) t.set_vertex_w(w[0], word_float(w, 1), word_float(w, 2), word_float(w, 3));
            break;
        case RENDER_CMD_SET_PRECISE_DEPTH:
            if (t.set_vertex_depth) t.set_vertex_depth(w[0], word_float(w, 1), word_float(w, 2), word_float(w, 3));
            break;
        case RENDER_CMD_SET_DITHER:
            if (t.set_dither) t.set_dither(w[0]);
            break;
        case RENDER_CMD_SET_DRAW_AREA: t.set_draw_area(w[0], w[1], w[2], w[3]); break;
        case RENDER_CMD_SET_DRAW_OFFSET: t.set_draw_offset(w[0], w[1]); break;
        case RENDER_CMD_SET_WIDE_WINDOW:
            if (t.set_wide_window) t.set_wide_window(w[0], w[1], w[2], w[3]);
            break;
        case RENDER_CMD_SET_WIDE_STATE: render_set_wide_state(GlWideState{w[0], w[1], w[2]}); break;
        case RENDER_CMD_SELECT_WIDE_SURFACE:
            // Queued triangles belong to the surface that is bound now, so they must be drawn
            // before the target changes.
            gl_flush_flat_batch();
            gl_flush_textured_batch();
            if (t.begin_wide_buffer && wide_target && w[0] == ox) t.begin_wide_buffer(w[0]);
            break;
        case RENDER_CMD_RELEASE_WIDE_SURFACE:
            gl_flush_flat_batch();
            gl_flush_textured_batch();
            if (t.end_wide_buffer) t.end_wide_buffer();
            break;
        case RENDER_CMD_WIDE_FILL_ROWS:
            if (!reprojected && wide_target && w[0] == ox && t.wide_fill_rows)
                t.wide_fill_rows(w[0], w[1], w[2], half(w, 3));
            break;
        case RENDER_CMD_WIDE_FILL_MARGINS:
            if (!reprojected && wide_target && w[0] == ox && t.wide_fill_sides)
                t.wide_fill_sides(w[0], w[1], w[2], half(w, 3), w[4]);
            break;
        case RENDER_CMD_FILL:
            // A fill counts only once something has been drawn, and only if it has an area and
            // touches the display. Width and height become inclusive edges for the overlap test.
            if (!reprojected && drawn && w[2] > 0 && w[3] > 0 &&
                overlaps(w[0], w[1], w[0] + w[2] - 1, w[1] + w[3] - 1, base->display))
                t.fill(w[0], w[1], w[2], w[3], half(w, 4));
            break;
        case RENDER_CMD_DRAW_RECT:
        case RENDER_CMD_DRAW_SPRITE:
        case RENDER_CMD_DRAW_SPRITE_SCALED:
        case RENDER_CMD_DRAW_LINE:
        case RENDER_CMD_DRAW_SHADED_LINE: {
            if (reprojected ||
                !overlaps(gl_state.draw_left, gl_state.draw_top, gl_state.draw_right, gl_state.draw_bottom,
                          base->display))
                break;
            s32 p[11] = {};
            std::memcpy(p, payload, std::min<u32>(bytes, sizeof p));
            render_draw_rect_or_line(t, op, p);
            drawn = true;
            break;
        }
        case RENDER_CMD_DRAW_FLAT_TRIANGLE:
        case RENDER_CMD_DRAW_SHADED_TRIANGLE:
        case RENDER_CMD_DRAW_TEXTURED_TRIANGLE:
        case RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE:
        case RENDER_CMD_PROJECTED_OVERSIZE: {
            // The map leads from a command's position in the record to its projection. Without a
            // valid entry there are no positions to move, so the triangle is skipped.
            const s32 index = base->command_map && static_cast<u32>(c) < base->command_map_capacity
                                  ? base->command_map[c]
                                  : -1;
            if (index < 0 || static_cast<u32>(index) >= list.count) {
                clear_pending_precise();
                break;
            }
            const FrameGenProjection& p = list.items[index];
            double x[3], y[3];
            bool draw = true;
            if (mode == RECORDED) {
                for (int k = 0; k < 3; ++k) {
                    x[k] = p.sx[k];
                    y[k] = p.sy[k];
                }
            } else if (mode == COMPUTED) {
                for (int k = 0; k < 3; ++k) {
                    x[k] = rt.pos_x[3 * index + k];
                    y[k] = rt.pos_y[3 * index + k];
                }
            } else if (consult_flags && flags[index]) {
                for (int k = 0; k < 3; ++k) {
                    x[k] = rt.pos_x[3 * index + k];
                    y[k] = rt.pos_y[3 * index + k];
                }
            } else {
                const FrameGenVertexState* st =
                    rt.states && rt.states_capacity >= u64{list.count} * 3 ? rt.states + 3 * u64(index) : nullptr;
                int view = 4;
                bool follows = false;
                // Takes the first vertex that has a view, with numbers above 3 going to the shared
                // entry 4, and notes whether one of the vertices is placed by the camera.
                for (int k = 0; st && k < 3; ++k) {
                    if (view == 4 && st[k].view >= 0) view = st[k].view <= 3 ? st[k].view : 4;
                    follows = follows || st[k].place == FRAME_GEN_PLACE_CAMERA;
                }
                draw = false;
                // Until a camera-following triangle has appeared in a view, nothing there is
                // redrawn, and that triangle itself is only noted because the warp has already
                // moved it. Later textured triangles are redrawn if they move independently.
                if (!(view_mask & (1u << view))) {
                    if (follows) view_mask = static_cast<u8>(view_mask | (1u << view));
                } else if (st && (op == RENDER_CMD_DRAW_TEXTURED_TRIANGLE ||
                                  op == RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE ||
                                  op == RENDER_CMD_PROJECTED_OVERSIZE) &&
                           frame_gen_moves_independently(&list, static_cast<u32>(index))) {
                    float bw, bh;
                    bounds(p, &bw, &bh);
                    // Larger triangles stay as the reprojected image shows them. The limit is 96
                    // by 64 pixels of recorded extent.
                    if (bw <= 96 && bh <= 64) {
                        for (int k = 0; k < 3; ++k) {
                            x[k] = p.sx[k];
                            y[k] = p.sy[k];
                        }
                        draw = perspective_move(p, st, phase, x, y);
                    }
                }
            }
            // Any position that is not finite (x or y) leaves the triangle out.
            for (int k = 0; k < 3 && draw; ++k) draw = std::isfinite(x[k]) && std::isfinite(y[k]);
            if (!draw) {
                clear_pending_precise();
                break;
            }
            // Projections are relative to the display's corner, while the drawing commands expect
            // VRAM coordinates.
            for (int k = 0; k < 3; ++k) {
                x[k] += ox;
                y[k] += oy;
            }
            draw_triangle(op, payload, bytes, x, y);
            drawn = true;
            break;
        }
        default: break;  // 5, 8, 18, 19, 22, 29-32, 34-38, 40: nothing
        }
        gl_prim_wide.prim_wide = 0;
    }
    // The batches still hold triangles after the last command. They must reach the generated
    // surface before the caller goes on to use it or changes the GL state.
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_flush_wide_queue();
}

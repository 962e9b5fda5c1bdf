// Producing and showing one in-between: the generated-frame surface stands
// in for the renderer's VRAM surface while the newer real frame is copied
// into it and the recorded commands are redrawn (or the frame reprojected),
// then it is composed like a real present and handed to the window. The
// renderer's state is saved before and put back after, so the game's next
// real drawing is unaffected.
#include "framegen/frame_gen_internal.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_redraw.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_reproject.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "gl/dynres/dynres.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_raster.h"
#include "gl/raster/gl_route.h"
#include "gl/raster/gl_wide.h"
#include "gl/present/present_queue.h"
#include "gl/present/present_stage.h"
#include "gl/present/present_thread.h"
#include "gl/thread/render_internal.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/renderer.h"
#include "textures/hd_track.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Zeroing the names makes a repeated call harmless and lets frame_gen_surfaces see from a zero
// framebuffer that it has to allocate again.
void delete_surface(GLuint* fb, GLuint* tex, GLuint* depth) {
    if (*fb) gl.DeleteFramebuffers(1, fb);
    if (*tex) gl.DeleteTextures(1, tex);
    if (*depth) gl.DeleteRenderbuffers(1, depth);
    *fb = *tex = *depth = 0;
}

// The 27 state words of the live rasterizer, with its native-wide words.
void live_state(s32 out[FRAME_GEN_STATE_WORDS]) {
    const GlDrawState& g = gl_state;
    const GlWideState w = render_wide_state();
    int wx = 0, wl = 0, wr = 0;
    gl_wide_window(&wx, &wl, &wr);
    // The order is a contract with frame_gen_restore_state, which reads these words by index: 12
    // to 15 are the drawing area, 18 says whether a wide buffer is selected, 19 is its key, 20 to
    // 23 are the wide window and 24 to 26 the wide state. A word moved here must move there too.
    const s32 words[FRAME_GEN_STATE_WORDS] = {g.semi_enabled,
                                              g.semi_mode,
                                              g.mask_set,
                                              g.mask_check,
                                              g.tw_mask_x,
                                              g.tw_mask_y,
                                              g.tw_offset_x,
                                              g.tw_offset_y,
                                              g.modulation_r,
                                              g.modulation_g,
                                              g.modulation_b,
                                              g.raw_texture,
                                              g.draw_left,
                                              g.draw_top,
                                              g.draw_right,
                                              g.draw_bottom,
                                              g.draw_offset_x,
                                              g.draw_offset_y,
                                              gl_selected_wide_framebuffer() ? 1 : 0,
                                              gl_selected_wide_key(),
                                              gl_wide_window_on(),
                                              wx,
                                              wl,
                                              wr,
                                              w.flat_backdrop,
                                              w.wide_span,
                                              w.hud_tags_active};
    std::memcpy(out, words, sizeof words);
}

// The three GL names that decide where the rasterizer draws; they are swapped and put back
// together.
struct Redirect {
    GLuint fb, tex, depth;
};

// What a redraw changes besides the 27 words, saved at step 8.
struct SavedDrawing {
    // The words are replayed through the backend's setters, which also bring back the wide buffer
    // and window. The full structure below is then copied over the result, because the words do
    // not hold the per-primitive values.
    s32 words[FRAME_GEN_STATE_WORDS];
    GlDrawState draw;
    GlPrimWide prim_wide;
    GlGrowRect resolve, readback;
    bool readback_needed;
    u64 present_tiles[32];
    Redirect target;
};

void save_drawing(SavedDrawing* s) {
    live_state(s->words);
    s->draw = gl_state;
    s->prim_wide = gl_prim_wide;
    s->resolve = gl_r.resolve_rect;
    s->readback = gl_r.readback_rect;
    s->readback_needed = gl_r.readback_needed;
    std::memcpy(s->present_tiles, gl_r.present_dirty_tiles, sizeof s->present_tiles);
    s->target = {gl_r.target_fb, gl_r.target_tex, gl_r.target_depth};
}

void restore_drawing(const SavedDrawing& s, int row0, int rows, int x, int width) {
    // The target names go back first, so the setter calls that follow already run against the
    // renderer's own surface.
    gl_r.target_fb = s.target.fb;
    gl_r.target_tex = s.target.tex;
    gl_r.target_depth = s.target.depth;
    frame_gen_restore_state(s.words, s.words[18]);
    // frame_gen_restore_state has just cleared the precise-vertex, weight and depth flags, and
    // this copy brings them back. The copy is repeated after the two setters below, so nothing
    // they change in gl_state remains.
    gl_state = s.draw;
    const RendererBackendOps& t = *gl_direct_ops();
    // The CPU model's pending one-primitive values follow the rasterizer's again.
    if (t.set_subpixel_vertices) {
        s32 fx[6];
        for (int k = 0; k < 3; ++k) {
            // The setter takes 16.16 fixed point, so 1.5 becomes 98304; lround rounds to the
            // nearest step instead of cutting off.
            fx[2 * k] = static_cast<s32>(std::lround(static_cast<double>(s.draw.precise_x[k]) * 65536.0));
            fx[2 * k + 1] = static_cast<s32>(std::lround(static_cast<double>(s.draw.precise_y[k]) * 65536.0));
        }
        t.set_subpixel_vertices(s.draw.precise_vertices_on, fx[0], fx[1], fx[2], fx[3], fx[4], fx[5]);
    }
    if (t.set_vertex_w)
        t.set_vertex_w(s.draw.weights_on, s.draw.weights[0], s.draw.weights[1], s.draw.weights[2]);
    gl_state = s.draw;
    gl_prim_wide = s.prim_wide;
    gl_r.resolve_rect = s.resolve;
    gl_r.readback_rect = s.readback;
    gl_r.readback_needed = s.readback_needed;
    std::memcpy(gl_r.present_dirty_tiles, s.present_tiles, sizeof s.present_tiles);
    // A texture read of the displayed rows during the redraw packed the
    // generated picture: the real one is packed again at the next read.
    if (rows > 0 && width > 0) gl_r.resolve_rect.grow(x, row0, x + width - 1, row0 + rows - 1);
}

// The generated-frame GPU timing, settled at the first in-between.
bool timing_begin(FrameGenRuntime& rt) {
    // A negative value means undecided, 0 that the query functions are absent, and 1 that four
    // queries exist. The choice is made once, because the entry points can be tested only with a
    // context loaded.
    if (rt.timing < 0) {
        rt.timing = 0;
        if (gl.GenQueries && gl.BeginQuery && gl.EndQuery && gl.GetQueryObjectui64v) {
            gl.GenQueries(4, rt.queries);
            rt.timing = 1;
        }
    }
    // The counters run on freely and their difference is the number of unread queries. With all
    // four waiting, this in-between goes untimed instead of overwriting a result; the mask with 3
    // picks the slot.
    if (rt.timing != 1 || rt.query_write - rt.query_read >= 4) return false;
    gl.BeginQuery(GL_TIME_ELAPSED, rt.queries[rt.query_write & 3]);
    return true;
}

}  // namespace

// ---- the shared GL steps ----

void frame_gen_clear_surface(GLuint framebuffer) {
    // A scissor box would limit the clear to part of the surface, so the test is switched off and
    // put back as it was. The framebuffer binding is not preserved: it ends at 0.
    GLboolean scissor = gl.IsEnabled(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.Disable(GL_SCISSOR_TEST);
    gl.ClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    gl.ClearStencil(0);
    gl.ClearDepth(1.0);
    // The stencil write mask applies to clears as well; a narrower mask left by earlier drawing
    // would keep old stencil bits.
    gl.StencilMask(255);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    if (scissor) gl.Enable(GL_SCISSOR_TEST);
    gl.Flush();
    frame_gen_cost_skip(&frame_gen_cost_window(), 2);
}

// Coordinates are surface pixels, so callers multiply VRAM positions by the scale first. Source
// and destination have the same size, which makes this a one-to-one copy; depth and stencil are
// left alone, and both bindings end at 0.
void frame_gen_blit_rect(GLuint source, GLuint destination, int sx, int sy, int dx, int dy, int w, int h) {
    GLboolean scissor = gl.IsEnabled(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, source);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, destination);
    // The scissor box clips blits too, so a leftover drawing area would cut the copied rectangle.
    gl.Disable(GL_SCISSOR_TEST);
    gl.BlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    if (scissor) gl.Enable(GL_SCISSOR_TEST);
}

void frame_gen_flush_flat_batch() { gl_flush_flat_batch(); }

// Word 18 is not read here: wide_mode decides whether a wide buffer is selected, so a caller can
// replay recorded words into either form. The optional backend entries are tested for null before
// use, the others are required.
void frame_gen_restore_state(const s32 state[27], int wide_mode) {
    const RendererBackendOps& t = *gl_direct_ops();
    t.set_semi_transparency(state[0], state[1]);
    t.set_mask_bits(state[2], state[3]);
    // Four 5-bit fields are packed from bit 0 upward, mask x and y and then offset x and y. Words
    // 1, 2, 3 and 4 give 1 + 64 + 3072 + 131072 = 134209.
    t.set_texture_window(static_cast<u32>((state[4] & 31) | (state[5] & 31) << 5 | (state[6] & 31) << 10 |
                                          (state[7] & 31) << 15));
    t.set_texture_modulation(static_cast<u8>(state[8]), static_cast<u8>(state[9]), static_cast<u8>(state[10]),
                             state[11]);
    t.set_draw_area(state[12], state[13], state[14], state[15]);
    t.set_draw_offset(state[16], state[17]);
    // The buffer is switched only when none is selected or the key differs, so replaying the same
    // state does not begin it again.
    if (wide_mode) {
        if (gl_selected_wide_key() != state[19] || !gl_selected_wide_framebuffer())
            if (t.begin_wide_buffer) t.begin_wide_buffer(state[19]);
    } else if (gl_selected_wide_framebuffer() && t.end_wide_buffer) {
        t.end_wide_buffer();
    }
    // Read after the buffer switch, so the comparison is with the window in force now; the setter
    // runs only if one of the four values differs.
    int wx = 0, wl = 0, wr = 0;
    gl_wide_window(&wx, &wl, &wr);
    if ((state[20] != gl_wide_window_on() || state[21] != wx || state[22] != wl || state[23] != wr) &&
        t.set_wide_window)
        t.set_wide_window(state[20], state[21], state[22], state[23]);
    render_set_wide_state(GlWideState{state[24], state[25], state[26]});
    // These values belong to a single primitive and are not among the 27 words. Left on, they
    // would apply the previous triangle's vertices, weights or depth to the next one drawn.
    gl_state.precise_vertices_on = 0;
    gl_state.weights_on = 0;
    gl_state.precise_depth_on = 0;
}

// Returns 1 when the surfaces match the current scale and, if asked for, the wide width. Matching
// surfaces keep their contents, so repeated calls cost only comparisons; new ones are cleared. On
// failure the result is 0 and the caller must not draw.
int frame_gen_surfaces(int need_wide) {
    FrameGenRuntime& rt = frame_gen_runtime();
    const int s = std::max(gl_r.target_scale, 1);
    if (!rt.surface_fb || rt.surface_scale != s) {
        delete_surface(&rt.surface_fb, &rt.surface_tex, &rt.surface_depth);
        // The scale is zeroed before the allocation and set only after it succeeds, so a failed
        // attempt is not mistaken for a usable surface and the next call tries again.
        rt.surface_scale = 0;
        if (!dynres_alloc_surface(s, &rt.surface_tex, &rt.surface_depth, &rt.surface_fb)) return 0;
        rt.surface_scale = s;
        frame_gen_clear_surface(rt.surface_fb);
    }
    if (need_wide) {
        const int width = gl_wide_surface_width();
        // The wide surface depends on the width as well as the scale, so a change in either one
        // replaces it.
        if (!rt.wide_fb || rt.wide_scale != s || rt.wide_width != width) {
            delete_surface(&rt.wide_fb, &rt.wide_tex, &rt.wide_depth);
            rt.wide_scale = rt.wide_width = 0;
            if (width <= 0 || !gl_alloc_wide_surface(s, &rt.wide_tex, &rt.wide_depth, &rt.wide_fb)) return 0;
            rt.wide_scale = s;
            rt.wide_width = width;
            frame_gen_clear_surface(rt.wide_fb);
        }
    }
    return 1;
}

void frame_gen_release_surfaces() {
    // Without a context there is nothing to delete with, and the names stay as they are. With one,
    // the sizes are zeroed as well, so the next frame_gen_surfaces call allocates afresh.
    if (!gl_r.gl_ready) return;
    FrameGenRuntime& rt = frame_gen_runtime();
    delete_surface(&rt.surface_fb, &rt.surface_tex, &rt.surface_depth);
    delete_surface(&rt.wide_fb, &rt.wide_tex, &rt.wide_depth);
    rt.surface_scale = rt.wide_scale = rt.wide_width = 0;
}

// ---- one in-between ----

int frame_gen_make_inbetween(double phase) {
    if (!gl_r.gl_ready) return 0;
    FrameGenRuntime& rt = frame_gen_runtime();
    FrameGenSettings& g = frame_gen_settings();
    const FrameGenPlan& plan = frame_gen_plan();
    FrameGenRecordedFrame* newer = frame_gen_record(plan.newer_record);
    FrameGenRecordedFrame* older = frame_gen_record(plan.older_record);
    // The last early exit: past this point the measurement is suspended and a query may be open.
    // Later failures only clear ok, so the closing steps still end the query, clear the overlays
    // and resume the measurement.
    if (!newer || !older) return 0;

    // 1-4. The real frame's measurement pauses; surfaces, programs, timing.
    render_timing_suspend();
    const bool wide = newer->wide_present != 0;
    bool ok = frame_gen_surfaces(wide) != 0;
    if (g.method_reproject) frame_gen_build_programs();
    // GL allows one GL_TIME_ELAPSED query at a time, so this has to follow the suspension above.
    // The result is kept because an untimed in-between must not call EndQuery.
    const bool timed = timing_begin(rt);
    const u64 cpu_start = render_clock_ns();
    // Starting point for the presentation time spent during this in-between, which is subtracted
    // from its CPU cost at step 17.
    const u64 handoff_start = present_cost_total_ns();

    // 5. The overlay images of the set-aside present.
    if (plan.present_copy) render_present_overlays_take(plan.present_copy, rt.present_bytes, rt.present_seq);

    // 6. Preconditions.
    ok = ok && older->valid && newer->valid && !gl_r.gl_hires_window;
    // The wide surface is looked up by the displayed area's x. It must still exist with the width
    // it had when the frame was recorded, since the rows are copied across that whole width.
    int k = -1;
    GlWideSurfaceInfo kinfo{};
    if (ok && wide) {
        const GLuint fb = gl_wide_framebuffer_for_key(newer->display[0]);
        k = fb ? gl_wide_slot_of(fb) : -1;
        ok = gl_wide_surface_width() > 0 && gl_wide_surface_width() == newer->wide_width && k >= 0;
        if (ok) kinfo = gl_wide_surface_info(k);
    }

    bool drawn = false;
    if (ok) {
        // 7. Queued work first, then the surfaces again.
        gl_flush_flat_batch();
        // What is still queued belongs to the real frame and has to reach the renderer's own
        // surfaces before step 11 redirects the target; flushed later, it would land in the
        // in-between and be missing from the game's picture.
        gl_flush_textured_batch();
        gl_upload_dirty_vram();
        gl_flush_wide_queue();
        gl_flush_dirty_union();
        // The flushes above run renderer code after the first check, so scale and width are
        // compared again; if nothing changed, this allocates nothing.
        ok = frame_gen_surfaces(wide) != 0;
    }
    // The base frame gives the rows that are drawn and composed, and the other frame is passed
    // along to place the geometry between the two. The seed picture is the newer frame in either
    // case.
    const FrameGenRecordedFrame* base = plan.base_is_older ? older : newer;
    const FrameGenRecordedFrame* other = plan.base_is_older ? newer : older;
    const int s = std::max(gl_r.target_scale, 1);
    const int x = newer->display[0], width = newer->display[2];
    // Rows are clamped to the 512 lines of VRAM. A display at y = 300 with height 240 keeps 212
    // rows, and one at y = -4 starts at row 0 with 236.
    const int newer_row0 = std::max(newer->display[1], 0);
    const int newer_rows = std::min(newer->display[1] + newer->display[3], 512) - newer_row0;
    const int base_row0 = std::max(base->display[1], 0);
    const int base_rows = std::min(base->display[1] + base->display[3], 512) - base_row0;
    // The copies below shift rows only, so both frames must agree in x, width and visible row
    // count. A change of display size between them therefore yields no in-between.
    ok = ok && base->display[0] == x && base_rows == newer_rows && base->display[2] == width && newer_rows > 0;

    if (ok) {
        // 8. Save what the redraw changes.
        SavedDrawing saved;
        save_drawing(&saved);
        // Swapping base and other reverses the direction of the blend, so the phase is mirrored:
        // 0.25 becomes 0.75 when the base is the older frame.
        const double p = plan.base_is_older ? 1.0 - phase : phase;

        // 9-10. Reproject, or seed the surface with the newer frame.
        const bool reproject = g.method_reproject && !plan.base_is_older && rt.camera.verdict_ok;
        // The VRAM surface itself: a fallback after step 11 copies from it too.
        const GLuint vram_fb = gl_r.target_fb;
        const auto copy_newer = [&] {
            frame_gen_blit_rect(vram_fb, rt.surface_fb, s * x, s * newer_row0, s * x, s * base_row0,
                                s * width, s * newer_rows);
            if (wide)
                frame_gen_blit_rect(kinfo.framebuffer, rt.wide_fb, 0, s * newer_row0, 0, s * base_row0,
                                    s * rt.wide_width, s * newer_rows);
        };
        if (!reproject) copy_newer();

        // 11. Drawing goes to the generated surface.
        gl_r.target_fb = rt.surface_fb;
        gl_r.target_tex = rt.surface_tex;
        gl_r.target_depth = rt.surface_depth;
        // Marks the displayed rows as changed, so a texture read from them during the redraw
        // resolves the generated picture and not an earlier resolve.
        gl_r.resolve_rect.grow(x, base_row0, x + width - 1, base_row0 + base_rows - 1);
        rt.drawing_generated = 1;
        gl_r.generated_frame_active = 1;

        // 12. Reprojection.
        rt.reprojected = 0;
        if (reproject) {
            gl_flush_flat_batch();
            gl_flush_textured_batch();
            // A zero result means the reprojection did not take place. The surface is then seeded
            // after all, so the redraw starts from the newer frame just as it would without
            // reprojection.
            rt.reprojected = static_cast<u8>(frame_gen_reproject(
                base, other, p, wide ? rt.wide_fb : rt.surface_fb, wide ? 0 : x, base_row0, wide ? rt.wide_width : width,
                base_rows, wide ? static_cast<float>(base->wide_margin) : 0.0f, s));
            if (!rt.reprojected) copy_newer();
        }

        // 13. The redraw.
        hd_set_replay_mode(1);
        frame_gen_rerender(other, base, p, wide ? rt.wide_fb : 0);
        hd_set_replay_mode(0);
        // The flag has to stay set through frame_gen_rerender and is dropped only after it.
        rt.reprojected = 0;
        // The last batched triangles must be in the generated surface before the edge strips are
        // copied over it and before the target is switched back.
        gl_flush_flat_batch();
        gl_flush_textured_batch();

        // 14. Edge strips the moved geometry left uncovered come from the newer frame.
        const GLuint edge_source = wide ? kinfo.framebuffer : saved.target.fb;
        const GLuint edge_target = wide ? rt.wide_fb : rt.surface_fb;
        const int x0 = wide ? 0 : x;
        const int span = wide ? rt.wide_width : width;
        // Added to a base row to find the same picture line in the newer frame: base rows at 0 and
        // newer rows at 240 give 240.
        const int shift = newer_row0 - base_row0;
        for (u32 v = 0; v < rt.camera.views && v < FRAME_GEN_MAX_VIEWS; ++v) {
            const float* a = rt.camera.view[v].area;
            // The area is relative to the display and its right and bottom edges are inclusive;
            // the added 1 turns them into exclusive ends. An area of 0, 0, 319, 239 in a 320 by
            // 240 display gives columns x0 to x0 + 320 and 240 rows. Clamping keeps the strips
            // inside the displayed picture, and a view left with no size is skipped.
            const int c0 = std::clamp(x0 + static_cast<int>(std::floor(a[0])), x0, x0 + span);
            const int c1 = std::clamp(x0 + static_cast<int>(std::ceil(a[2])) + 1, x0, x0 + span);
            const int r0 = std::clamp(base_row0 + static_cast<int>(a[1]), base_row0, base_row0 + base_rows);
            const int r1 = std::clamp(base_row0 + static_cast<int>(a[3]) + 1, base_row0, base_row0 + base_rows);
            const int vw = c1 - c0, vh = r1 - r0;
            if (vw <= 0 || vh <= 0) continue;
            const FrameGenEdgeGap& gap = rt.gaps.view[v];
            // The gap is rounded up with one pixel more to cover partly filled edges, then limited
            // to the view: a gap of 2.3 gives 4 columns.
            const auto strip = [](float g, int limit) {
                return std::min(static_cast<int>(std::ceil(g)) + 1, limit);
            };
            // Works in unscaled pixels and moves rows by shift only. Where two strips meet in a
            // corner, the same source pixels are written twice, so the order of the four copies
            // does not matter.
            const auto copy = [&](int cx, int cy, int cw, int ch) {
                frame_gen_blit_rect(edge_source, edge_target, s * cx, s * (cy + shift), s * cx, s * cy, s * cw,
                                    s * ch);
            };
            if (gap.left > 0) copy(c0, r0, strip(gap.left, vw), vh);
            if (gap.right > 0) {
                // The strip is measured back from the exclusive edge: 4 columns with c1 at 320
                // start at 316.
                const int n = strip(gap.right, vw);
                copy(c1 - n, r0, n, vh);
            }
            if (gap.top > 0) copy(c0, r0, vw, strip(gap.top, vh));
            if (gap.bottom > 0) {
                const int n = strip(gap.bottom, vh);
                copy(c0, r1 - n, vw, n);
            }
        }

        // 15. Compose for the window.
        present_generated_composite(*base, wide ? rt.wide_fb : 0, wide ? rt.wide_tex : 0, newer->linear_filter,
                                    newer->fixed_4_3);

        // 16. Everything back.
        gl_r.generated_frame_active = 0;
        restore_drawing(saved, base_row0, base_rows, x, width);
        drawn = true;
    }

    // 17. The generated frame's cost.
    if (timed) {
        // Tied to timed and not to drawn: a query that was begun must be ended even if nothing was
        // drawn, or the next BeginQuery on this target would fail.
        gl.EndQuery(GL_TIME_ELAPSED);
        const u64 handoff = present_cost_total_ns() - handoff_start;
        const u64 spent = render_clock_ns() - cpu_start;
        // Stored in the same slot as the query, so the CPU and GPU times of one in-between stay
        // paired. With 5 ms spent and 2 ms of it handoff, 3 ms are kept; the comparison stops the
        // unsigned subtraction from wrapping.
        rt.query_cpu_s[rt.query_write & 3] = static_cast<double>(spent > handoff ? spent - handoff : 0) / 1e9;
        ++rt.query_write;
    }

    // 18. Hand it to the window.
    if (drawn) {
        // The swap comes after the query has ended and the CPU time is taken, so waiting for the
        // window does not count as generation cost. The renderer's state is already back by now.
        present_swap();
        frame_gen_stats().generated.fetch_add(1, std::memory_order_relaxed);
        frame_gen_plan().last_generated_ns = frame_gen_now_ns();
    }
    // Runs whether or not a frame was drawn, so overlay images taken at step 5 do not stay behind
    // for a later present.
    render_present_overlays_clear();
    rt.drawing_generated = 0;

    // 19. The real frame's measurement goes on.
    render_timing_resume();
    // 0 tells the caller that nothing was shown; the generated counter and the last-generated time
    // are then unchanged.
    return drawn ? 1 : 0;
}

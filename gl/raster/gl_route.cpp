// Draw routing into the high-resolution windows and the native-wide surface.
// A window holds native columns [x0, x1) at the internal scale; a wide
// surface holds the display widened by its side columns. Both are drawn with
// the VRAM target's programs, whose x mapping (u_xoff, u_xhalf) and sample
// alignment (u_shift, u_st) are pointed at the surface for the draw.
#include "gl/raster/gl_route.h"

#include "gl/gl_internal.h"
#include "gl/gl_options.h"
#include "gl/thread/gl_threaded.h"
#include "gl/raster/gl_wide.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/sw_raster.h"
#include "gpu/ws.h"

#include "config/env_switch.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

struct RouteState {
    bool suppress_wide = false;
    // The high-resolution copy scratch, grown on demand.
    GLuint copy_tex = 0, copy_fb = 0;
    s32 copy_w = 0, copy_h = 0;
    bool copy_refusal_printed = false;
    // The wide queue: its entries and one store for their vertices; both
    // keep their allocation between frames.
    std::vector<WideQueueEntry> entries;
    std::vector<float> floats;
    size_t floats_used = 0;
    int queue_switch = -1;  // PSX_GL_WIDE_QUEUE, read once a renderer start
    bool draining = false;
    GlWideQueueStats stats;
};
RouteState rt;

bool windows_on() { return gl_r.gl_hires_window && present_hires_window_count() > 0; }
int window_scale() { return std::max(gl_state.scale, 1); }

// The x mapping and alignment uniforms of one raster program, looked up once
// for each program object.
struct SurfaceUniforms {
    GLuint program = 0;
    GLint shift = -1, xoff = -1, xhalf = -1, st = -1, xscale = -1, xcenter = -1;
};
SurfaceUniforms uniform_cache[4];

struct SurfaceMapping {
    float shift_x, shift_y;
    int scale, origin, columns;
    float x_scale, x_centre;
};

void set_program_uniforms(int which, GLuint program, const SurfaceMapping& m) {
    SurfaceUniforms& u = uniform_cache[which];
    if (u.program != program) {
        u.program = program;
        u.shift = gl.GetUniformLocation(program, "u_shift");
        u.xoff = gl.GetUniformLocation(program, "u_xoff");
        u.xhalf = gl.GetUniformLocation(program, "u_xhalf");
        u.st = gl.GetUniformLocation(program, "u_st");
        u.xscale = gl.GetUniformLocation(program, "u_xscale");
        u.xcenter = gl.GetUniformLocation(program, "u_xcenter");
    }
    gl.UseProgram(program);
    gl.Uniform2f(u.shift, m.shift_x, m.shift_y);
    gl.Uniform1f(u.xoff, static_cast<float>(-m.origin));
    gl.Uniform1f(u.xhalf, m.columns == 1024 ? 0.0f : static_cast<float>(m.columns) / 2.0f);
    if (u.st >= 0) gl.Uniform1i(u.st, m.scale);
    if (u.xscale >= 0) gl.Uniform1f(u.xscale, m.x_scale);
    if (u.xcenter >= 0) gl.Uniform1f(u.xcenter, m.x_centre);
}

// The window's overlap with a native rectangle, in window pixels; false when
// they do not meet.
bool window_overlap(const HighResWindow& w, int x, int y, int width, int height, int s, s32 out[4]) {
    const int a = std::max(x, w.x0), b = std::min(x + width, w.x1);
    if (a >= b || width <= 0 || height <= 0) return false;
    out[0] = (a - w.x0) * s;
    out[1] = y * s;
    out[2] = (b - a) * s;
    out[3] = height * s;
    return true;
}

bool ensure_copy_scratch(int w, int h) {
    return gl_grow_scratch("high-resolution copy scratch", w, h, &rt.copy_tex, &rt.copy_fb, &rt.copy_w, &rt.copy_h,
                           &rt.copy_refusal_printed) != 0;
}

// Calls fn(window, a, b) for every window holding VRAM columns [a, b) of a
// copy piece's rectangle columns [c0, c1).
template <typename Fn>
void each_window_run(const GlCopyPiece& p, int c0, int c1, Fn fn) {
    const int r0 = std::max(p.ox, c0), r1 = std::min(p.ox + p.w, c1);
    if (r0 >= r1) return;
    for (int j = 0; j < present_hires_window_count(); ++j) {
        const HighResWindow& win = *present_hires_window(j);
        const int a = std::max(p.x + r0 - p.ox, win.x0), b = std::min(p.x + r1 - p.ox, win.x1);
        if (a < b) fn(win, a, b);
    }
}

}  // namespace

void gl_set_surface_uniforms(int scale, int origin, int columns, float x_scale, float x_centre) {
    const SurfaceMapping m{0.5f / static_cast<float>(scale) - gl_r.sample_x,
                           0.5f / static_cast<float>(scale) - gl_r.sample_y,
                           scale,
                           origin,
                           columns,
                           x_scale,
                           x_centre};
    set_program_uniforms(0, gl_r.upload_program, m);
    set_program_uniforms(1, gl_r.flat_program, m);
    set_program_uniforms(2, gl_r.textured_program, m);
    set_program_uniforms(3, gl_r.textured_filter_program, m);
}

int gl_route_targets(GlRouteTarget out[GL_ROUTE_TARGETS_MAX], int* windows) {
    int n = 0;
    const int left = std::max(gl_state.draw_left, 0), right = std::min(gl_state.draw_right, 1023);
    const int top = std::max(gl_state.draw_top, 0), bottom = std::min(gl_state.draw_bottom, 511);
    const int s = window_scale();
    if (windows_on() && left <= right && top <= bottom) {
        for (int i = 0; i < present_hires_window_count(); ++i) {
            const HighResWindow& w = *present_hires_window(i);
            GlRouteTarget t{w.framebuffer, w.x0, w.x1 - w.x0, s, {}};
            if (window_overlap(w, left, top, right - left + 1, bottom - top + 1, s, t.scissor)) out[n++] = t;
        }
    }
    if (windows) *windows = n;
    if (!rt.suppress_wide && gl_route_wide_target(&out[n])) ++n;
    return n;
}

bool gl_route_wide_target(GlRouteTarget* t) {
    const GLuint wide = gl_selected_wide_framebuffer();
    const int width = gl_wide_surface_width();
    const int top = std::max(gl_state.draw_top, 0), bottom = std::min(gl_state.draw_bottom, 511);
    if (!wide || width <= 0 || gl_ws_ablate_mode() != 0 || bottom < top) return false;
    // The wide surface is clipped by the wide window's columns and the
    // drawing area's rows only: its side columns lie outside the area.
    const int s = window_scale();
    int x_offset = 0, clip_left = 0, clip_right = 0;
    gl_wide_window(&x_offset, &clip_left, &clip_right);
    *t = GlRouteTarget{wide, gl_selected_wide_key() - gl_wide_side_extension() - x_offset, width, s, {}};
    t->scissor[0] = clip_left * s;
    t->scissor[1] = top * s;
    t->scissor[2] = std::max(width - clip_left - clip_right, 0) * s;
    t->scissor[3] = (bottom - top + 1) * s;
    return true;
}

int gl_wide_class(const float*, int count, int skip_backdrop) {
    if (count < 1) return 0;
    // On the render thread the record's tag and the queued wide state stand
    // in for the widescreen layer's answers.
    bool wide, flat_backdrop;
    int tag_class;
    if (render_thread_is_current()) {
        wide = gl_prim_wide.prim_wide != 0;
        tag_class = gl_prim_wide.prim_wide_class & 3;
        flat_backdrop = render_wide_state().flat_backdrop > 0;
    } else {
        const s16 tag = gl_primitive_tag_now(gl_wide_surface_width());
        wide = (tag & 1) != 0;
        tag_class = (tag >> 2) & 3;
        flat_backdrop = gpu_ws_nw_flat_backdrop() != 0;
    }
    if (!wide) return 0;
    return flat_backdrop && !skip_backdrop ? 1 : tag_class;
}

void gl_wide_stretch(GlRouteTarget* t, int wide_class) {
    t->x_scale = 1.0f;
    t->x_centre = 0.0f;
    const int width = gl_wide_surface_width(), side = gl_wide_side_extension();
    if (wide_class <= 0 || width <= 0 || 2 * side >= width || !sw_backdrop_stretch_on()) return;
    // The backdrop stretch (switch and percentage, automatic below 1: the
    // surface's width over its centre's) as the software wide buffer takes
    // it; class 2 stretches only the edges, by the textured-edge percentage
    // when one is set. Both are start-up settings.
    const int percent = sw_backdrop_stretch_percent();
    float k = percent >= 1 ? static_cast<float>(percent) / 100.0f
                           : static_cast<float>(width) / static_cast<float>(width - 2 * side);
    if (wide_class == 2) {
        const int edges = gpu_ws_nw_textured_edge_percent();
        k = -(edges >= 1 ? static_cast<float>(edges) / 100.0f : k);
    }
    t->x_scale = k;
    t->x_centre = static_cast<float>(width - 2 * side) / 2.0f + static_cast<float>(gl_selected_wide_key());
}

void gl_route_bind(const GlRouteTarget& t, GLuint program) {
    gl_set_surface_uniforms(t.scale, t.origin, t.columns, t.x_scale, t.x_centre);
    gl.UseProgram(program);
    gl.BindFramebuffer(GL_FRAMEBUFFER, t.framebuffer);
    gl.Viewport(0, 0, t.columns * t.scale, 512 * t.scale);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(t.scissor[0], t.scissor[1], t.scissor[2], t.scissor[3]);
}

void gl_route_end() { gl_set_surface_uniforms(std::max(gl_r.target_scale, 1), 0, 1024); }

void gl_route_suppress_wide(bool on) { rt.suppress_wide = on; }

bool gl_route_queues(int n, int windows) {
    if (windows_on()) return true;
    if (n <= windows) return false;
    if (rt.queue_switch < 0) {
        const auto raw = env_raw("PSX_GL_WIDE_QUEUE");
        rt.queue_switch = !raw || raw->empty() || (*raw)[0] != '0' ? 1 : 0;
    }
    return rt.queue_switch == 1;
}

void gl_route_note_wide(const GlRouteTarget& wide, const float* v, int count, int floats_per_vertex) {
    if (gl_state.mask_check) return;
    gl_wide_union_from_batch(wide.framebuffer, v, count, floats_per_vertex, -wide.origin, wide.x_scale,
                             wide.x_centre, gl_state.mask_check);
}

WideQueueEntry* gl_wide_queue_push(int kind, const float* vertices, int count, int floats_per_vertex) {
    const size_t need = static_cast<size_t>(count) * static_cast<size_t>(floats_per_vertex);
    try {
        if (rt.entries.capacity() == 0) rt.entries.reserve(256);
        if (rt.floats.size() < rt.floats_used + need) {
            size_t size = std::max<size_t>(rt.floats.size(), 65536);
            while (size < rt.floats_used + need) size *= 2;
            rt.floats.resize(size);
        }
        rt.entries.push_back(WideQueueEntry{});
    } catch (const std::bad_alloc&) {
        gl_flush_wide_queue();
        return nullptr;
    }
    WideQueueEntry& e = rt.entries.back();
    e.kind = static_cast<u8>(kind);
    e.mask_check = gl_state.mask_check ? 1 : 0;
    e.draw[0] = gl_state.draw_left;
    e.draw[1] = gl_state.draw_top;
    e.draw[2] = gl_state.draw_right;
    e.draw[3] = gl_state.draw_bottom;
    e.offset = rt.floats_used;
    e.count = count;
    e.floats_per_vertex = floats_per_vertex;
    e.x_scale = 1.0f;
    std::copy(vertices, vertices + need, rt.floats.begin() + static_cast<std::ptrdiff_t>(rt.floats_used));
    rt.floats_used += need;
    ++rt.stats.pushes;
    return &e;
}

void gl_wide_queue_set_wide(WideQueueEntry* e, int wide_class) {
    if (!e || !gl_route_wide_target(&e->wide)) return;
    gl_wide_stretch(&e->wide, wide_class);
    e->x_scale = e->wide.x_scale;
    e->x_centre = e->wide.x_centre;
}

void gl_flush_wide_queue() {
    if (rt.entries.empty() || rt.draining) return;
    rt.draining = true;
    ++rt.stats.drains;
    const auto program_of = [](const WideQueueEntry& e) {
        if (e.kind != 1) return gl_r.flat_program;
        return e.filtered ? gl_r.textured_filter_program : gl_r.textured_program;
    };
    // Each window takes the entries whose drawing area reaches it, clipped
    // as the batch was.
    if (windows_on()) {
        const int s = window_scale();
        for (int i = 0; i < present_hires_window_count(); ++i) {
            const HighResWindow& w = *present_hires_window(i);
            for (const WideQueueEntry& e : rt.entries) {
                const int left = std::max(e.draw[0], 0), right = std::min(e.draw[2], 1023);
                const int top = std::max(e.draw[1], 0), bottom = std::min(e.draw[3], 511);
                if (left > right || top > bottom) continue;
                GlRouteTarget t{w.framebuffer, w.x0, w.x1 - w.x0, s, {}};
                if (!window_overlap(w, left, top, right - left + 1, bottom - top + 1, s, t.scissor)) continue;
                gl_route_bind(t, program_of(e));
                gl_wide_queue_replay_entry(e, rt.floats.data() + e.offset);
            }
        }
    }
    for (const WideQueueEntry& e : rt.entries) {
        if (!e.wide.framebuffer) continue;
        gl_route_bind(e.wide, program_of(e));
        gl_wide_queue_replay_entry(e, rt.floats.data() + e.offset);
    }
    gl_route_end();
    gl_raster_reset_state();
    rt.entries.clear();
    rt.floats_used = 0;
    rt.draining = false;
}

void gl_wide_queue_discard() {
    rt.entries.clear();
    rt.floats_used = 0;
}

GlWideQueueStats gl_wide_queue_stats() { return rt.stats; }

void gl_clear_windows(int x, int y, int w, int h, float r, float g, float b) {
    if (!windows_on() || w <= 0 || h <= 0) return;
    gl_flush_wide_queue();
    const int s = window_scale();
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.ClearColor(r, g, b, 0.0f);
    gl.StencilMask(0xFF);
    gl.ClearStencil(0);
    gl.Enable(GL_SCISSOR_TEST);
    for (int i = 0; i < present_hires_window_count(); ++i) {
        const HighResWindow& win = *present_hires_window(i);
        s32 box[4];
        if (!window_overlap(win, x, y, w, h, s, box)) continue;
        gl.BindFramebuffer(GL_FRAMEBUFFER, win.framebuffer);
        gl.Viewport(0, 0, (win.x1 - win.x0) * s, 512 * s);
        gl.Scissor(box[0], box[1], box[2], box[3]);
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void gl_upload_windows(GLuint texture, int x, int y, int w, int h) {
    if (!windows_on()) return;
    gl_flush_wide_queue();
    const int s = window_scale();
    for (int i = 0; i < present_hires_window_count(); ++i) {
        const HighResWindow& win = *present_hires_window(i);
        const int a = std::max(x, win.x0), b = std::min(x + w, win.x1);
        if (a >= b) continue;
        // Window pixel p shows native column p / s + x0 of the 1x texture.
        gl_draw_vram_rect_on(win.framebuffer, win.x0, win.x1 - win.x0, s, texture, a, y, b - a, h, s, win.x0, 0, 0,
                             0);
    }
}

void gl_copy_windows(const GlCopyPiece* src, int ns, const GlCopyPiece* dst, int nd, int w, int h,
                     bool right_to_left) {
    if (!windows_on() || w <= 0 || h <= 0) return;
    gl_flush_wide_queue();
    const int s = window_scale();
    const int chunk = gl_r.gl_max_dim > 0 ? std::clamp(gl_r.gl_max_dim / s, 1, w) : w;
    for (int k = 0; k * chunk < w; ++k) {
        const int c0 = right_to_left ? std::max(w - (k + 1) * chunk, 0) : k * chunk;
        const int c1 = right_to_left ? w - k * chunk : std::min(c0 + chunk, w);
        if (!ensure_copy_scratch((c1 - c0) * s, h * s)) return;
        // The rectangle at the windows' scale: first the 1x source scaled up,
        // then the columns a window holds at their own detail.
        gl.Disable(GL_SCISSOR_TEST);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.copy_fb);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, rt.copy_fb);
        gl.BlitFramebuffer(c0, 0, c1, h, 0, 0, (c1 - c0) * s, h * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        for (int i = 0; i < ns; ++i) {
            const GlCopyPiece& p = src[i];
            each_window_run(p, c0, c1, [&](const HighResWindow& win, int a, int b) {
                const int to = a - p.x + p.ox - c0;
                gl.BindFramebuffer(GL_READ_FRAMEBUFFER, win.framebuffer);
                gl.BlitFramebuffer((a - win.x0) * s, p.y * s, (b - win.x0) * s, (p.y + p.h) * s, to * s, p.oy * s,
                                   (to + b - a) * s, (p.oy + p.h) * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            });
        }
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        for (int i = 0; i < nd; ++i) {
            const GlCopyPiece& p = dst[i];
            // Window pixel q shows scratch pixel q + ((x0 - x + ox - c0) s, (oy - y) s).
            each_window_run(p, c0, c1, [&](const HighResWindow& win, int a, int b) {
                gl_draw_vram_rect_on(win.framebuffer, win.x0, win.x1 - win.x0, s, rt.copy_tex, a, p.y, b - a, p.h, 1,
                                     (win.x0 - p.x + p.ox - c0) * s, (p.oy - p.y) * s, gl_state.mask_set,
                                     gl_state.mask_check);
            });
        }
    }
}

void gl_route_release() {
    if (rt.copy_fb && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, &rt.copy_fb);
    if (rt.copy_tex && gl.DeleteTextures) gl.DeleteTextures(1, &rt.copy_tex);
    // The queue's arrays go with the renderer; the statistics stay.
    const GlWideQueueStats stats = rt.stats;
    rt = RouteState{};
    rt.stats = stats;
    for (SurfaceUniforms& u : uniform_cache) u = SurfaceUniforms{};
}

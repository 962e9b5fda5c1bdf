// Dynamic resolution (see dynres.h): the level requests and the scale change
// of the VRAM target. A switch from scale s to f: everything queued is drawn,
// all of VRAM goes down to a native copy, the target is made again at f (or
// taken from the surfaces earlier switches replaced) and reseeded from the
// native copy, and the displayed picture and the drawing area are remapped
// from the old surface so they keep their detail.
#include "gl/dynres/dynres.h"
#include "gl/raster/gl_route.h"

#include "config/env_switch.h"
#include "framegen/render_pass.h"
#include "gl/gl_internal.h"
#include "gl/raster/gl_wide.h"
#include "gl/hd_textures.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_sync.h"
#include "gl/thread/render_thread.h"
#include "gpu/display.h"
#include "platform/host_window.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

// Downscale: the top-left sample of each u_s x u_s block.
const char* const kDownFragment = R"(#version 330
uniform sampler2D u_hr;
uniform int u_s;
out vec4 frag;
void main() { frag = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_s, 0); }
)";

// Upscale: nearest, each native texel over u_s x u_s pixels.
const char* const kUpFragment = R"(#version 330
uniform sampler2D u_src;
uniform int u_s;
out vec4 frag;
void main() { frag = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_s, 0); }
)";

// Remap: native pixel b keeps its sub-pixels; new sub-pixel r takes the old
// sub-pixel r x old / new.
const char* const kRemapFragment = R"(#version 330
uniform sampler2D u_src;
uniform int u_old;
uniform int u_new;
uniform ivec2 u_off;
uniform ivec2 u_src_off;
out vec4 frag;
// Integer quotients through floats (exact for these small operands: the
// half keeps each one clear of a whole number); a software rasterizer
// divides integers one lane at a time.
ivec2 quot(ivec2 n, int m) { return ivec2(floor((vec2(n) + 0.5) / float(m))); }
void main() {
    ivec2 d = ivec2(gl_FragCoord.xy) - u_off;
    ivec2 b = quot(d, u_new);
    ivec2 r = d - b * u_new;
    frag = texelFetch(u_src, u_src_off + b * u_old + quot(r * u_old, u_new), 0);
}
)";

// Carry: the new surface in one pass straight from the old one. Native
// pixel b inside one of the u_rects rectangles (native x0, y0, x1, y1, ends
// excluded) is remapped as above (with its quotients); any other takes the old surface's top-left
// sample of b, which is what the native copy upscaled would give.
const char* const kCarryFragment = R"(#version 330
uniform sampler2D u_src;
uniform int u_old;
uniform int u_new;
uniform int u_rects;
uniform ivec4 u_rect[2];
out vec4 frag;
ivec2 quot(ivec2 n, int m) { return ivec2(floor((vec2(n) + 0.5) / float(m))); }
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    ivec2 b = quot(p, u_new);
    ivec2 r = p - b * u_new;
    bool keep = false;
    for (int i = 0; i < u_rects; ++i)
        keep = keep || (all(greaterThanEqual(b, u_rect[i].xy)) && all(lessThan(b, u_rect[i].zw)));
    frag = texelFetch(u_src, b * u_old + (keep ? quot(r * u_old, u_new) : ivec2(0)), 0);
}
)";

struct Stats {
    u64 switches = 0, deferred = 0, refused = 0;
    u32 from = 0;
    s32 to = 0;
    double total = 0, drain = 0, copy = 0, back = 0, wide = 0;
    s32 rects = 0;
    u64 surface_reallocs = 0, wide_reallocs = 0;
};

struct Dynres {
    s32 max_level = 0;
    s32 enabled = 0;
    s32 last_requested = 1;
    s32 pending = 0;
    s32 alloc_scale = 0;  // 0: the surface is the start-up's, at the target scale
    s32 threaded_seen = 0;  // the emulation side has seen threaded mode (last_requested follows it)
    GLuint down = 0, up = 0, remap = 0, carry = 0;
    GLint ca_src = -1, ca_old = -1, ca_new = -1, ca_rects = -1, ca_rect[2] = {-1, -1};
    GLint down_hr = -1, down_s = -1, up_src = -1, up_s = -1;
    GLint re_src = -1, re_old = -1, re_new = -1, re_off = -1, re_src_off = -1;
    GLuint native_tex = 0, native_fb = 0;
};

// Surfaces kept for a switch back to their size, oldest first.
struct SpareSurface {
    int width = 0, height = 0;
    GLuint texture = 0, renderbuffer = 0, framebuffer = 0;
};
constexpr int kSpareSurfaces = 6;  // the VRAM surface and four wide ones of a scale, and one more
SpareSurface g_spares[kSpareSurfaces];

void delete_spare(SpareSurface& sp) {
    if (sp.framebuffer && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, &sp.framebuffer);
    if (sp.renderbuffer && gl.DeleteRenderbuffers) gl.DeleteRenderbuffers(1, &sp.renderbuffer);
    if (sp.texture && gl.DeleteTextures) gl.DeleteTextures(1, &sp.texture);
    sp = SpareSurface{};
}

// Drops entry i, the later ones moving up.
void remove_spare(int i) {
    for (int k = i; k + 1 < kSpareSurfaces; ++k) g_spares[k] = g_spares[k + 1];
    g_spares[kSpareSurfaces - 1] = SpareSurface{};
}

Dynres d;
Stats g_stats;
std::atomic<bool> g_stats_lock{false};
std::atomic<u64> g_cost[6] = {};

EnvFlag g_timing{"PSX_DYNRES_TIMING", EnvRule::OnUnlessEmptyOrLeadingZero};

struct StatsLock {
    StatsLock() {
        while (g_stats_lock.exchange(true, std::memory_order_acquire)) {
        }
    }
    ~StatsLock() { g_stats_lock.store(false, std::memory_order_release); }
};

bool gl_on() { return gl_r.gl_ready && gl_renderer_active; }

// The emulation thread while the render thread owns the GL context: levels
// are sent, not switched.
bool sends_levels() {
    const bool threaded = render_threaded_mode() && !render_thread_is_current() && !render_context_held();
    // Entering threaded mode: the last requested level is the scale in
    // effect (the render thread has no step queued yet).
    if (threaded && !d.threaded_seen) d.last_requested = gl_r.target_scale;
    d.threaded_seen = threaded;
    return threaded;
}

double now_ms() {
    const u64 f = host_get_performance_frequency();
    return f ? static_cast<double>(host_get_performance_counter()) * 1000.0 / static_cast<double>(f) : 0.0;
}

// Ends a timed phase: with the timing switch on, the GPU's time counts too.
double phase_end() {
    if (g_timing.on()) gl.Finish();
    return now_ms();
}

void full_viewport_draw(GLuint framebuffer, int x, int y, int w, int h) {
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.Viewport(x, y, w, h);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.ActiveTexture(GL_TEXTURE0);
}

void draw_triangle() {
    gl.BindVertexArray(gl_r.empty_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindVertexArray(0);
    gl.UseProgram(0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

int current_scale() { return gl_r.target_scale; }

// The scale the VRAM surface was made at.
int allocation_scale() { return d.alloc_scale > 0 ? d.alloc_scale : gl_r.target_scale; }

struct Rect {
    int x, y, w, h;
};

Rect clip(Rect r) {
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.w, 1024), y1 = std::min(r.y + r.h, 512);
    return {x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
}

// The display rectangle and the drawing area, at most two, that keep their
// detail through the switch; answers how many are usable at scale s.
int choose_rectangles(int s, Rect out[2]) {
    Rect cand[2];
    int n = 0;
    // On the render thread the display is the one the step command carried
    // (none outside a step); elsewhere the GPU's own.
    s32 area[5] = {1, 0, 0, 0, 0};  // disabled, x, y, width, height
    if (render_thread_is_current()) {
        if (render_dynres_step_in_progress()) std::copy(render_dynres_step_context(), render_dynres_step_context() + 5, area);
    } else {
        DisplayArea a{};
        gpu_get_display_area(&a);
        area[0] = a.disabled, area[1] = a.display_x, area[2] = a.display_y, area[3] = a.width, area[4] = a.height;
    }
    const bool display = !area[0] && area[3] > 0 && area[4] > 0;
    if (display) cand[n++] = {area[1], area[2], area[3], area[4]};
    const GlDrawState& st = gl_state;
    if (st.draw_right >= st.draw_left && st.draw_bottom >= st.draw_top) {
        const Rect draw{st.draw_left, st.draw_top, st.draw_right - st.draw_left + 1, st.draw_bottom - st.draw_top + 1};
        const bool inside = display && draw.x >= cand[0].x && draw.y >= cand[0].y &&
                            draw.x + draw.w <= cand[0].x + cand[0].w && draw.y + draw.h <= cand[0].y + cand[0].h;
        if (!display || !inside) cand[n++] = draw;
    }
    const int limit = gl_r.gl_max_dim;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        const Rect r = clip(cand[i]);
        if (r.w <= 0 || r.h <= 0) continue;
        int total = r.w, tallest = r.h;
        for (int k = 0; k < kept; ++k) total += out[k].w, tallest = std::max(tallest, out[k].h);
        if (limit > 0 && (total * s > limit || tallest * s > limit)) continue;
        out[kept++] = r;
    }
    return kept;
}

// Copies the chosen rectangles at scale s side by side into the copy
// scratch, for a switch that keeps drawing into the old surface; answers how
// many were carried (none when the scratch cannot be made).
int copy_rectangles(int s, const Rect* rects, int kept) {
    if (!kept) return 0;
    int total = 0, tallest = 0;
    for (int k = 0; k < kept; ++k) total += rects[k].w, tallest = std::max(tallest, rects[k].h);
    if (!gl_ensure_scratch_texture(total * s, tallest * s)) return 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.target_fb);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, gl_r.copy_fb);
    gl.Disable(GL_SCISSOR_TEST);
    int at = 0;
    for (int k = 0; k < kept; ++k) {
        const Rect& r = rects[k];
        gl.BlitFramebuffer(r.x * s, r.y * s, (r.x + r.w) * s, (r.y + r.h) * s, at, 0, at + r.w * s, r.h * s,
                           GL_COLOR_BUFFER_BIT, GL_NEAREST);
        at += r.w * s;
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    return kept;
}

// The copy scratch shrinks back to what the new scale needs.
void trim_scratch(int f) {
    int w = 1024 * f, h = 512 * f;
    if (f >= 3) w = std::min(w, 2048), h = std::min(h, 2048);
    if (gl_r.copy_w <= w && gl_r.copy_h <= h) return;
    gl.BindTexture(GL_TEXTURE_2D, gl_r.copy_tex);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl_r.copy_w = w;
    gl_r.copy_h = h;
}

// The raster programs' sample shift and dither step for the new scale.
void set_scale_uniforms(int f) {
    const float shift_x = 0.5f / static_cast<float>(f) - gl_r.sample_x;
    const float shift_y = 0.5f / static_cast<float>(f) - gl_r.sample_y;
    for (GLuint p : {gl_r.upload_program, gl_r.flat_program, gl_r.textured_program, gl_r.textured_filter_program}) {
        gl.UseProgram(p);
        gl.Uniform2f(gl.GetUniformLocation(p, "u_shift"), shift_x, shift_y);
    }
    for (GLuint p : {gl_r.flat_program, gl_r.textured_program, gl_r.textured_filter_program}) {
        gl.UseProgram(p);
        gl.Uniform1i(gl.GetUniformLocation(p, "u_st"), f);
    }
    gl.UseProgram(0);
}

}  // namespace

int dynres_build_programs() {
    const auto build = [](GLuint* program, const char* fragment) {
        if (!*program) *program = gl_build_program(kGlFullScreenVertex, fragment, 0);
        return *program != 0;
    };
    if (!build(&d.down, kDownFragment) || !build(&d.up, kUpFragment) || !build(&d.remap, kRemapFragment) ||
        !build(&d.carry, kCarryFragment))
        return 0;
    d.ca_src = gl.GetUniformLocation(d.carry, "u_src");
    d.ca_old = gl.GetUniformLocation(d.carry, "u_old");
    d.ca_new = gl.GetUniformLocation(d.carry, "u_new");
    d.ca_rects = gl.GetUniformLocation(d.carry, "u_rects");
    d.ca_rect[0] = gl.GetUniformLocation(d.carry, "u_rect[0]");
    d.ca_rect[1] = gl.GetUniformLocation(d.carry, "u_rect[1]");
    d.down_hr = gl.GetUniformLocation(d.down, "u_hr");
    d.down_s = gl.GetUniformLocation(d.down, "u_s");
    d.up_src = gl.GetUniformLocation(d.up, "u_src");
    d.up_s = gl.GetUniformLocation(d.up, "u_s");
    d.re_src = gl.GetUniformLocation(d.remap, "u_src");
    d.re_old = gl.GetUniformLocation(d.remap, "u_old");
    d.re_new = gl.GetUniformLocation(d.remap, "u_new");
    d.re_off = gl.GetUniformLocation(d.remap, "u_off");
    d.re_src_off = gl.GetUniformLocation(d.remap, "u_src_off");
    if (!d.native_fb) {
        d.native_tex = gl_alloc_texture(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        if (!gl_check_framebuffer(&d.native_fb, d.native_tex, 0)) {
            std::printf("kelvane: GL FBO incomplete (0x%X)\n", gl_last_framebuffer_status);
            gl.DeleteFramebuffers(1, &d.native_fb);
            gl.DeleteTextures(1, &d.native_tex);
            d.native_fb = d.native_tex = 0;
            return 0;
        }
        gl.BindFramebuffer(GL_FRAMEBUFFER, d.native_fb);
        gl.ClearColor(0, 0, 0, 0);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    return 1;
}

void dynres_release() {
    if (gl.DeleteProgram) {
        for (GLuint p : {d.down, d.up, d.remap, d.carry})
            if (p) gl.DeleteProgram(p);
    }
    if (d.native_fb && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, &d.native_fb);
    if (d.native_tex && gl.DeleteTextures) gl.DeleteTextures(1, &d.native_tex);
    for (SpareSurface& sp : g_spares) delete_spare(sp);
    const s32 enabled = d.enabled;
    d = Dynres{};
    d.enabled = enabled;
    StatsLock lock;
    g_stats = Stats{};
}

void dynres_gl_start() {
    const int st = gl_r.target_scale;
    if (!d.enabled || !gl_r.context || gl_r.gl_hires_window || gl_hd_cpu_authoritative() || st < 2) return;
    if (!dynres_build_programs()) {
        std::printf("kelvane: GL dynamic resolution unavailable (step resources failed); the scale stays %dx\n", st);
        return;
    }
    d.max_level = st;
    d.last_requested = st;
    std::printf("kelvane: GL dynamic resolution: levels 1x..%dx (surfaces allocated at the level, ceiling %dx)\n",
                st, st);
}

int set_dynamic_resolution(int on) {
    render_sync_point_named("set_dynamic_resolution");
    d.enabled = on != 0;
    if (!gl_on() || !gl_r.window) return d.max_level;
    if (on) {
        if (d.max_level || gl_r.gl_hires_window || gl_hd_cpu_authoritative() || current_scale() < 2)
            return d.max_level;
        if (!dynres_build_programs()) return 0;
        d.max_level = current_scale();
        // The last requested level follows the scale in effect, so that a
        // later request for any other level is sent.
        d.last_requested = current_scale();
        return d.max_level;
    }
    if (d.max_level) d.pending = d.max_level;
    return d.max_level;
}

int dynres_max_level() { return d.enabled && gl_on() ? d.max_level : 0; }

int dynres_request_step(int level) {
    if (!sends_levels()) return 0;
    if (gpu_display_is_24bit()) {
        // 24-bit frames are drawn on this thread: take the context and switch here.
        render_sync_point("depth24");
        return 0;
    }
    if (level == d.last_requested) return 1;
    auto* step = static_cast<RenderDynresStepPayload*>(
        render_ring_reserve(RENDER_CMD_DYNRES_STEP, 0, sizeof(RenderDynresStepPayload)));
    if (!step) {
        render_sync_point("dyn_step");
        return 0;
    }
    DisplayArea a{};
    gpu_get_display_area(&a);
    step->scale = level;
    const s32 context[5] = {a.disabled ? 1 : 0, a.display_x, a.display_y, a.width, a.height};
    std::copy(context, context + 5, step->context);
    render_ring_commit();
    d.last_requested = level;
    return 1;
}

int dynres_set_level(int level) {
    if (!d.max_level || !gl_on()) return 0;
    level = std::max(std::min(level, d.max_level), 1);
    if (dynres_request_step(level)) return 1;
    d.pending = 0;
    const int ok = dynres_switch_scale(level);
    d.last_requested = current_scale();
    return ok && current_scale() == level;
}

int dynres_queue_level(int level) {
    if (!d.max_level || !gl_on()) return 0;
    level = std::clamp(level, 1, d.max_level);
    if (dynres_request_step(level)) return 1;
    d.pending = level == current_scale() ? 0 : level;
    return 1;
}

void dynres_run_pending() {
    if (!d.pending) return;
    const int level = d.pending;
    d.pending = 0;
    dynres_switch_scale(level);
    d.last_requested = current_scale();
}

void dynres_keep_surface(int width, int height, GLuint texture, GLuint renderbuffer, GLuint framebuffer) {
    if (!framebuffer) return;
    for (int i = 0; i < kSpareSurfaces; ++i)
        if (g_spares[i].framebuffer && g_spares[i].width == width && g_spares[i].height == height) {
            delete_spare(g_spares[i]);
            remove_spare(i);
            break;
        }
    if (g_spares[kSpareSurfaces - 1].framebuffer) {
        delete_spare(g_spares[0]);
        remove_spare(0);
    }
    for (SpareSurface& sp : g_spares)
        if (!sp.framebuffer) {
            sp = {width, height, texture, renderbuffer, framebuffer};
            return;
        }
}

int dynres_take_or_alloc_surface(int width, int height, int clear_colour, GLuint* texture, GLuint* renderbuffer,
                                 GLuint* framebuffer) {
    for (int i = 0; i < kSpareSurfaces; ++i) {
        SpareSurface sp = g_spares[i];
        if (!sp.framebuffer || sp.width != width || sp.height != height) continue;
        remove_spare(i);
        while (gl.GetError() != GL_NO_ERROR) {
        }
        if (gl_clear_surface(sp.framebuffer, clear_colour)) {
            *texture = sp.texture;
            *renderbuffer = sp.renderbuffer;
            *framebuffer = sp.framebuffer;
            return 1;
        }
        delete_spare(sp);
        break;
    }
    if (gl_alloc_surface(width, height, clear_colour, texture, renderbuffer, framebuffer)) return 1;
    // The spares' memory may be what the new surface lacks.
    if (!g_spares[0].framebuffer) return 0;
    for (SpareSurface& sp : g_spares) delete_spare(sp);
    return gl_alloc_surface(width, height, clear_colour, texture, renderbuffer, framebuffer);
}

int dynres_alloc_surface(int scale, GLuint* texture, GLuint* renderbuffer, GLuint* framebuffer) {
    return dynres_take_or_alloc_surface(1024 * scale, 512 * scale, 0, texture, renderbuffer, framebuffer);
}

void dynres_rescale_copy(GLuint src, int src_x, int src_y, int old_scale, GLuint dst, int x, int y, int w, int h,
                         int new_scale) {
    full_viewport_draw(dst, x * new_scale, y * new_scale, w * new_scale, h * new_scale);
    gl.UseProgram(d.remap);
    gl.BindTexture(GL_TEXTURE_2D, src);
    gl.Uniform1i(d.re_src, 0);
    gl.Uniform1i(d.re_old, old_scale);
    gl.Uniform1i(d.re_new, new_scale);
    gl.Uniform2i(d.re_off, x * new_scale, y * new_scale);
    gl.Uniform2i(d.re_src_off, src_x, src_y);
    draw_triangle();
}

int dynres_switch_scale(int level) {
    const int s = current_scale();
    if (!d.max_level || !gl_on() || !gl_r.window || gl_r.gl_hires_window) {
        StatsLock lock;
        ++g_stats.refused;
        return 0;
    }
    const int f = std::clamp(level, 1, d.max_level);
    if (f == s) return 1;
    if (render_pass_running()) {
        d.pending = f;
        StatsLock lock;
        ++g_stats.deferred;
        return 0;
    }
    const double t0 = now_ms();

    // Drain: everything queued lands on the old surface first.
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    gl_flush_wide_queue();
    const double t1 = phase_end();

    // The new surface first: while it is made, the old one still holds every
    // pixel at s, and the new one is drawn straight out of it.
    GLuint tex = 0, rb = 0, fb = 0;
    const bool made = dynres_alloc_surface(f, &tex, &rb, &fb) != 0;
    Rect rects[2];
    int kept = choose_rectangles(s, rects);
    double t2 = t1, t3 = t1;
    if (made) {
        const GLuint old_tex = gl_r.target_tex;
        const int old_alloc = allocation_scale();
        dynres_keep_surface(1024 * old_alloc, 512 * old_alloc, gl_r.target_tex, gl_r.target_depth, gl_r.target_fb);
        gl_r.target_fb = fb;
        gl_r.target_tex = tex;
        gl_r.target_depth = rb;
        d.alloc_scale = f;
        {
            StatsLock lock;
            ++g_stats.surface_reallocs;
        }
        full_viewport_draw(gl_r.target_fb, 0, 0, 1024 * f, 512 * f);
        gl.UseProgram(d.carry);
        gl.BindTexture(GL_TEXTURE_2D, old_tex);
        gl.Uniform1i(d.ca_src, 0);
        gl.Uniform1i(d.ca_old, s);
        gl.Uniform1i(d.ca_new, f);
        gl.Uniform1i(d.ca_rects, kept);
        for (int k = 0; k < 2; ++k) {
            const Rect r = k < kept ? rects[k] : Rect{0, 0, 0, 0};
            gl.Uniform4i(d.ca_rect[k], r.x, r.y, r.x + r.w, r.y + r.h);
        }
        draw_triangle();
        t3 = phase_end();
    } else {
        // The old surface is drawn over: all of VRAM waits at 1x in the
        // native scratch, the rectangles at s in the copy scratch.
        full_viewport_draw(d.native_fb, 0, 0, 1024, 512);
        gl.UseProgram(d.down);
        gl.BindTexture(GL_TEXTURE_2D, gl_r.target_tex);
        gl.Uniform1i(d.down_hr, 0);
        gl.Uniform1i(d.down_s, s);
        draw_triangle();
        kept = copy_rectangles(s, rects, kept);
        t2 = phase_end();
        if (allocation_scale() < f) {
            {
                StatsLock lock;
                ++g_stats.refused;
            }
            std::printf("kelvane: dynamic resolution %dx -> %dx refused (the surface could not be allocated)\n", s,
                        f);
            return 0;
        }
        d.alloc_scale = allocation_scale();  // draw into the corner of the larger surface

        // Reseed every pixel from the native copy.
        full_viewport_draw(gl_r.target_fb, 0, 0, 1024 * f, 512 * f);
        gl.UseProgram(d.up);
        gl.BindTexture(GL_TEXTURE_2D, d.native_tex);
        gl.Uniform1i(d.up_src, 0);
        gl.Uniform1i(d.up_s, f);
        draw_triangle();
        t3 = phase_end();
        int at = 0;
        for (int k = 0; k < kept; ++k) {
            const Rect& r = rects[k];
            dynres_rescale_copy(gl_r.copy_tex, at, 0, s, gl_r.target_fb, r.x, r.y, r.w, r.h, f);
            at += r.w * s;
        }
    }
    const double t4 = made ? t3 : phase_end();

    // The native-wide surfaces follow the scale with their pictures.
    const u64 wide_before = gl_wide_stats().allocations;
    gl_wide_rescale(s, f);
    const u64 wide_made = gl_wide_stats().allocations - wide_before;
    trim_scratch(f);
    const double t5 = phase_end();

    gl_r.target_scale = f;
    gl_state.scale = f;
    gl_state.surface_scale = f;
    set_scale_uniforms(f);

    // What was derived from the old surface is stale.
    gl_r.stencil_rebuilt = false;
    gl_r.readback_rect.grow(0, 0, 1023, 511);
    gl_r.readback_needed = true;
    if (gl_state.mask_check) gl_restage_all_stencil();
    gl_mark_present_tiles(0, 0, 1023, 511);

    {
        StatsLock lock;
        ++g_stats.switches;
        g_stats.from = static_cast<u32>(s);
        g_stats.to = f;
        g_stats.total = t5 - t0;
        g_stats.drain = t1 - t0;
        g_stats.copy = t3 - t1;
        g_stats.back = t4 - t3;
        g_stats.wide = t5 - t4;
        g_stats.rects = kept;
        g_stats.wide_reallocs += wide_made;
    }
    if (g_timing.on())
        std::printf("kelvane: dynamic resolution %dx -> %dx in %.2f ms (drain %.2f, 1x+rects %.2f, reseed %.2f, "
                    "rects back %.2f, wide %.2f)\n",
                    s, f, t5 - t0, t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4);
    return 1;
}

void dynres_stats(DynresStats* out) {
    if (!out) return;
    Stats s;
    {
        StatsLock lock;
        s = g_stats;
    }
    *out = DynresStats{};
    const bool threaded = sends_levels();
    out->level = !gl_on() ? 0 : threaded ? d.last_requested : current_scale();
    out->max_level = dynres_max_level();
    out->pending_level = threaded ? 0 : d.pending;
    out->switches = s.switches;
    out->deferred = s.deferred;
    out->refused = s.refused;
    out->from_level = s.from;
    out->to_level = s.to;
    out->total_ms = s.total;
    out->drain_ms = s.drain;
    out->copy_ms = s.copy;
    out->rects_back_ms = s.back;
    out->wide_ms = s.wide;
    out->rects = s.rects;
    out->surface_reallocs = s.surface_reallocs;
    out->wide_reallocs = s.wide_reallocs;
}

void dynres_cost_counters(u64 out[6]) {
    for (int i = 0; i < 6; ++i) out[i] = g_cost[i].load(std::memory_order_relaxed);
}

void dynres_cost_add(int which, u64 amount) {
    if (which >= 0 && which < 6) g_cost[which].fetch_add(amount, std::memory_order_relaxed);
}

// The GL renderer's life: the context, the entry points, the programs, the
// scale and the VRAM surfaces, and the shutdown; the swap interval.
#include "gl/gl_renderer.h"

#include "config/env_switch.h"
#include "framegen/vr_bridge.h"
#include "gl/dynres/dynres.h"
#include "gl/gl_internal.h"
#include "gl/raster/hires_windows.h"
#include "gl/hd_textures.h"
#include "gl/raster/gl_raster.h"
#include "gl/raster/gl_route.h"
#include "gl/raster/gl_wide.h"
#include "gl/gl_scale.h"
#include "gl/present/present_internal.h"
#include "gl/pass/render_pass_gl.h"
#include "gl/present/present_stage.h"
#include "gl/thread/render_thread.h"
#include "platform/host_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Brings an OpenGL 3.3 core context from nothing to a drawable VRAM target and takes it down
// again. Init runs in a fixed order: context, entry points, limits and budget, scale choice,
// programs, textures, then surfaces that step down one scale at a time until they fit. Every
// object name and setting lives in the shared gl_r, which is how the failure path and the shutdown
// find what to delete. A failed init leaves no context and returns 0. Swap interval and configured
// scale outlive both a failure and a shutdown.
GlRenderer gl_r;
// 1 from the end of a successful init until reset_records, which both failure and shutdown go
// through.
int gl_renderer_active = 0;
// Set by each failing exit of the init, and cleared when an init begins and at shutdown. fail()
// must set it after its cleanup.
int gl_start_failed = 0;

namespace {

constexpr u64 kMiB = 1024ull * 1024ull;
// 2 GiB, used when the environment gives no usable number.
constexpr u64 kDefaultBudget = 0x80000000ull;

// True only when the requested interval itself was taken. A refused negative interval falls back
// to plain 1 and rewrites gl_r.swap_interval, so callers must store the request before calling,
// not after.
bool apply_swap_interval(int interval) {
    if (host_gl_set_swap_interval(interval)) return true;
    if (interval < 0) {
        host_gl_set_swap_interval(1);
        gl_r.swap_interval = 1;
    }
    return false;
}

// Gives 1 to force window mode where it fits, 0 to forbid it, and -1 to let gl_choose_scale
// decide. Any text other than 0 or 1 counts as unset.
int env_window_rule() {
    const auto raw = env_raw("PSX_GL_HIRES_WINDOW");
    if (!raw) return -1;
    if (*raw == "0") return 0;
    if (*raw == "1") return 1;
    return -1;
}

// Works on a half-built set, since names still 0 are skipped, and zeroes them all afterwards so
// that alloc_surfaces can run again. The native framebuffer goes but vram_r16, the texture behind
// it, stays for the next attempt.
void delete_surfaces() {
    if (gl_r.target_fb) gl.DeleteFramebuffers(1, &gl_r.target_fb);
    if (gl_r.scratch_fb) gl.DeleteFramebuffers(1, &gl_r.scratch_fb);
    if (gl_r.native_fb) gl.DeleteFramebuffers(1, &gl_r.native_fb);
    if (gl_r.target_tex) gl.DeleteTextures(1, &gl_r.target_tex);
    if (gl_r.scratch_tex) gl.DeleteTextures(1, &gl_r.scratch_tex);
    if (gl_r.target_depth) gl.DeleteRenderbuffers(1, &gl_r.target_depth);
    gl_r.target_fb = gl_r.scratch_fb = gl_r.native_fb = gl_r.target_tex = gl_r.scratch_tex = gl_r.target_depth = 0;
}

// GetError hands back one recorded error per call, so it is called until none is left.
void drain_errors() {
    while (gl.GetError() != GL_NO_ERROR) {
    }
}

// The VRAM target, the scratch surface and the native framebuffer at s_t.
bool alloc_surfaces(int st) {
    // Old errors are cleared first, so that an error seen below belongs to these allocations. On
    // false the partly built surfaces stay in gl_r, and the caller must run delete_surfaces before
    // trying again.
    drain_errors();
    gl_r.target_tex = gl_alloc_texture(GL_RGBA8, 1024 * st, 512 * st, GL_RGBA, GL_UNSIGNED_BYTE);
    // The scratch surface stops growing at 2048 a side: 1024x512 at 1x, 2048x1024 at 2x, 2048x1536
    // at 3x, and 2048x2048 from 4x up.
    const int sw = st < 3 ? 1024 * st : 2048, sh = st < 3 ? 512 * st : std::min(512 * st, 2048);
    gl_r.scratch_tex = gl_alloc_texture(GL_RGBA8, sw, sh, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.GenRenderbuffers(1, &gl_r.target_depth);
    gl.BindRenderbuffer(GL_RENDERBUFFER, gl_r.target_depth);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 1024 * st, 512 * st);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    // Running out of memory shows up here as a GL error, before any framebuffer is built on the
    // storage.
    if (gl.GetError() != GL_NO_ERROR) return false;
    if (!gl_check_framebuffer(&gl_r.target_fb, gl_r.target_tex, gl_r.target_depth)) return false;
    if (!gl_check_framebuffer(&gl_r.scratch_fb, gl_r.scratch_tex, 0)) return false;
    if (gl.GetError() != GL_NO_ERROR) return false;
    // Needs vram_r16 to exist already. This framebuffer keeps the native 1024x512 size whatever st
    // is.
    return gl_check_framebuffer(&gl_r.native_fb, gl_r.vram_r16, 0) != 0;
}

// A name the linked program does not use gives -1, which the Uniform calls ignore, so one loop can
// serve programs with different uniforms.
GLint uniform(GLuint program, const char* name) { return gl.GetUniformLocation(program, name); }

bool build_programs() {
    gl_r.upload_program = gl_build_program(kGlUploadVertex, kGlUploadFragment, 0);
    // The same sources as the upload program, linked a second time: uniform values belong to a
    // program, so each of the two keeps its own.
    gl_r.window_upload_program = gl_build_program(kGlUploadVertex, kGlUploadFragment, 0);
    gl_r.pack_program = gl_build_program(kGlFullScreenVertex, kGlPackFragment, 0);
    gl_r.stencil_program = gl_build_program(kGlFullScreenVertex, kGlStencilFragment, 0);
    gl_r.flat_program = gl_build_program(kGlFlatVertex, kGlFlatFragment, 0);
    gl_r.textured_program = gl_build_program(kGlTexturedVertex, kGlTexturedFragment, 1);
    gl_r.textured_filter_program = gl_build_program(kGlTexturedVertex, kGlTexturedFilterFragment, 1);
    // A single missing program fails the whole build. Those already built stay in gl_r, where
    // fail() has delete_objects remove them.
    if (!gl_r.upload_program || !gl_r.window_upload_program || !gl_r.pack_program || !gl_r.stencil_program ||
        !gl_r.flat_program || !gl_r.textured_program || !gl_r.textured_filter_program)
        return false;
    gl_r.tex_semipass = uniform(gl_r.textured_program, "u_semipass");
    gl_r.tex_maskset = uniform(gl_r.textured_program, "u_maskset");
    // Texture units: 0 VRAM (or a bank), 1 the palettes, 2 a replacement image.
    for (GLuint p : {gl_r.textured_program, gl_r.textured_filter_program}) {
        // Uniform1i writes to the program in use, so UseProgram has to come before it.
        gl.UseProgram(p);
        gl.Uniform1i(uniform(p, "u_palette"), 1);
        gl.Uniform1i(uniform(p, "u_hd_texture"), 2);
    }
    gl.UseProgram(0);
    gl_r.up_src = uniform(gl_r.upload_program, "u_src");
    gl_r.up_stp_pass = uniform(gl_r.upload_program, "u_stp_pass");
    gl_r.up_maskset = uniform(gl_r.upload_program, "u_maskset");
    gl_r.up_src_div = uniform(gl_r.upload_program, "u_src_div");
    gl_r.up_src_off = uniform(gl_r.upload_program, "u_src_off");
    gl_r.up_shift = uniform(gl_r.upload_program, "u_shift");
    gl_r.pack_hr = uniform(gl_r.pack_program, "u_hr");
    gl_r.pack_scale = uniform(gl_r.pack_program, "u_scale");
    gl_r.st_src = uniform(gl_r.stencil_program, "u_src");
    gl_r.st_off = uniform(gl_r.stencil_program, "u_off");
    // 0x200000 bytes are 1024 x 512 pixels of 4 bytes, one whole native VRAM image. reset_records
    // frees it.
    gl_r.staging = static_cast<u32*>(std::malloc(0x200000));
    return gl_r.staging != nullptr;
}

// Needs the context current and the entry points loaded. It tolerates a partial init through the
// zero tests, but leaves most names in gl_r as they were, so reset_records has to follow.
void delete_objects() {
    delete_surfaces();
    if (gl_r.vram_rgba) gl.DeleteTextures(1, &gl_r.vram_rgba);
    if (gl_r.vram_r16) gl.DeleteTextures(1, &gl_r.vram_r16);
    if (gl_r.window_fb) gl.DeleteFramebuffers(1, &gl_r.window_fb);
    if (gl_r.window_tex) gl.DeleteTextures(1, &gl_r.window_tex);
    if (gl_r.copy_fb) gl.DeleteFramebuffers(1, &gl_r.copy_fb);
    if (gl_r.copy_tex) gl.DeleteTextures(1, &gl_r.copy_tex);
    if (gl_r.upload_vbo) gl.DeleteBuffers(1, &gl_r.upload_vbo);
    if (gl_r.unpack_buffer) gl.DeleteBuffers(1, &gl_r.unpack_buffer);
    if (gl_r.upload_vao) gl.DeleteVertexArrays(1, &gl_r.upload_vao);
    if (gl_r.empty_vao) gl.DeleteVertexArrays(1, &gl_r.empty_vao);
    for (GLuint* b : {&gl_r.flat_vbo, &gl_r.tex_vbo})
        if (*b) gl.DeleteBuffers(1, b);
    for (GLuint* a : {&gl_r.flat_vao, &gl_r.tex_vao})
        if (*a) gl.DeleteVertexArrays(1, a);
    // The programs' entry point is tested separately because fail() checks only DeleteTextures
    // before coming here.
    if (gl.DeleteProgram) {
        for (GLuint p : {gl_r.upload_program, gl_r.window_upload_program, gl_r.pack_program, gl_r.stencil_program,
                         gl_r.flat_program, gl_r.textured_program, gl_r.textured_filter_program})
            if (p) gl.DeleteProgram(p);
    }
    gl_raster_release();
    present_stage_release();
    dynres_release();
    present_hires_windows_release();
    pass_gl_release();
    gl_free_wide_surfaces();
    gl_route_release();
}

// Clears everything but the settings made before the start (scale request,
// swap interval).
void reset_records() {
    // A fresh record replaces gl_r whole, so a setting that must survive has to be copied across
    // here. The staging buffer is freed before the assignment, which would otherwise lose its
    // pointer.
    GlRenderer fresh;
    fresh.swap_interval = gl_r.swap_interval;
    fresh.swap_interval_changes = gl_r.swap_interval_changes;
    fresh.configured_scale = gl_r.configured_scale;
    std::free(gl_r.staging);
    gl_r = fresh;
    gl_renderer_active = 0;
    vram_dirty_list.count = 0;
    gl_wide_reset();
}

int fail() {
    std::fputs("kelvane: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n", stdout);
    if (gl_r.context) {
        // After a failed entry point load the table may have gaps, so objects are deleted only
        // when DeleteTextures was found. The table is cleared after the deletions, since they call
        // through it.
        if (gl.DeleteTextures) delete_objects();
        host_gl_make_current(nullptr, nullptr);
        host_gl_destroy_context(gl_r.context);
    }
    gl_api_clear();
    reset_records();
    gl_start_failed = 1;
    return 0;
}

}  // namespace

// Takes a whole number of MiB and returns bytes: "4096" gives 4 GiB. Null, empty, signed or
// otherwise non-digit text gives the default. "0" gives 0, which gl_choose_scale reads as no
// limit.
u64 gl_budget_from_env(const char* value) {
    if (!value || !*value) return kDefaultBudget;
    for (const char* c = value; *c; ++c)
        if (*c < '0' || *c > '9') return kDefaultBudget;
    // Twelve digits at most keep the product inside 64 bits: 999999999999 MiB is about 1.05e18
    // bytes.
    if (std::strlen(value) > 12) return kDefaultBudget;
    return std::strtoull(value, nullptr, 10) * kMiB;
}

// Picks the largest scale whose full VRAM surface fits, then sees whether a window mode (VRAM at
// 1x, only the displayed area enlarged) reaches higher. For request 20, limit 16384, 2 GiB and
// rule -1, the full surface stops at 16 because 1024 x 20 is 20480, while a window fits at 20, so
// the result is scale 20 with target_scale 1. A max_dim or budget of 0 means no limit.
GlScaleChoice gl_choose_scale(int requested, int max_dim, u64 budget, int window_rule) {
    GlScaleChoice c;
    const int cap = std::clamp(requested, 1, 32);
    if (requested > 32) c.reasons |= GL_CLAMP_CEILING;
    c.scale = cap;
    if (cap >= 2) {
        // Steps down from the cap and collects the reason for each refused scale, so both limits
        // can end up flagged. If even 1x is refused, the loop still ends with scale 1.
        for (int s = cap; s >= 1; --s) {
            bool ok = true;
            if (max_dim > 0 && 1024 * s > max_dim) ok = false, c.reasons |= GL_CLAMP_TEXTURE;
            // 4 MiB at 1x is 1024 x 512 pixels with 4 bytes of colour and 4 of depth and stencil.
            // It grows with the square of the scale, so 2 GiB admits 22x (1936 MiB) but not 23x
            // (2116 MiB).
            if (budget > 0 && static_cast<u64>(s) * s * 4 * kMiB > budget) ok = false, c.reasons |= GL_CLAMP_BUDGET;
            c.scale = s;
            if (ok) break;
        }
    }
    c.target_scale = c.scale;
    int w = 0;
    // Windows have looser limits, 512 pixels a side and 1.25 MiB per squared scale step. w stays 0
    // when nothing from 2x up fits, which rules window mode out even when forced.
    for (int k = cap; k >= 2; --k) {
        if (max_dim > 0 && 512 * k > max_dim) continue;
        if (budget > 0 && static_cast<u64>(k) * k * 5 * kMiB / 4 > budget) continue;
        w = k;
        break;
    }
    // Rule 1 takes the window whenever one fits; rule -1 only when it beats the full surface.
    if (window_rule != 0 && w >= 2 && (window_rule == 1 || w > c.scale)) {
        c.window_mode = true;
        // The full surface's reasons are dropped, as they no longer limit the displayed scale.
        c.reasons = w < requested ? GL_CLAMP_TEXTURE : 0;
        c.scale = w;
        c.target_scale = 1;
    }
    return c;
}

int gl_renderer_init(HostWindow* window) {
    gl_start_failed = 0;
    gl_r.window = window;
    // The attributes shape the next context created, so they are set before it.
    host_gl_set_attribute(HostGLAttr::DoubleBuffer, 1);
    host_gl_set_attribute(HostGLAttr::StencilSize, 8);
    host_gl_set_attribute(HostGLAttr::ContextProfileMask, HOST_GL_CONTEXT_PROFILE_CORE);
    host_gl_set_attribute(HostGLAttr::ContextMajorVersion, 3);
    host_gl_set_attribute(HostGLAttr::ContextMinorVersion, 3);
    gl_r.context = host_gl_create_context(window);
    if (!gl_r.context) {
        std::printf("kelvane: GL context creation failed (%s)\n", host_get_error());
        gl_start_failed = 1;
        return 0;
    }
    if (!host_gl_make_current(window, gl_r.context)) {
        std::printf("kelvane: MakeCurrent failed (%s)\n", host_get_error());
        host_gl_destroy_context(gl_r.context);
        gl_r.context = nullptr;
        gl_start_failed = 1;
        return 0;
    }
    // Applies an interval stored by set_swap_interval before any context existed.
    apply_swap_interval(gl_r.swap_interval);
    const char* missing = gl_api_load();
    const char* version = gl.GetString ? reinterpret_cast<const char*>(gl.GetString(GL_VERSION)) : nullptr;
    // The table may be incomplete here, since the missing entry point is reported only further
    // down, hence the null tests.
    if (gl.Disable) {
        gl.Disable(GL_DEPTH_TEST);
        gl.Disable(GL_CULL_FACE);
    }
    std::printf("kelvane: OpenGL context created (%s)\n", version ? version : "?");
    if (missing) {
        std::printf("kelvane: GL entry point %s missing\n", missing);
        return fail();
    }

    // The GPU's largest surface, and the memory budget.
    GLint limits[4] = {};
    gl.GetIntegerv(GL_MAX_TEXTURE_SIZE, &limits[0]);
    gl.GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &limits[1]);
    // This query writes two values, width and height, filling limits[2] and limits[3].
    gl.GetIntegerv(GL_MAX_VIEWPORT_DIMS, &limits[2]);
    drain_errors();
    int max_dim = 0;
    // The smallest positive limit wins, and entries left at 0 are skipped so that an unanswered
    // query does not count as a limit of 0.
    for (GLint v : limits)
        if (v > 0 && (max_dim == 0 || v < max_dim)) max_dim = v;
    if (const char* env = std::getenv("PSX_GL_MAX_DIM")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        // The environment can only lower a known limit, never raise it.
        if (end != env && v > 0 && (max_dim == 0 || v < max_dim)) max_dim = static_cast<int>(v);
    }
    gl_r.gl_max_dim = max_dim;
    gl_r.gl_vram_budget = gl_budget_from_env(std::getenv("PSX_GL_VRAM_BUDGET_MB"));

    const int requested = gl_r.configured_scale;
    const GlScaleChoice choice = gl_choose_scale(requested, max_dim, gl_r.gl_vram_budget, env_window_rule());
    const unsigned long long budget_mib = gl_r.gl_vram_budget / kMiB;
    if (choice.window_mode) {
        // Worked out a second time with windows forbidden, only to print where the full surface
        // would have stopped.
        const GlScaleChoice full = gl_choose_scale(requested, max_dim, gl_r.gl_vram_budget, 0);
        std::printf("kelvane: GL internal scale %dx: the full-VRAM surface stops at %dx here (GPU max texture %d, "
                    "budget %llu MiB); keeping VRAM at 1x and the displayed area at %dx (high-resolution window)\n",
                    requested, full.scale, max_dim, budget_mib, choice.scale);
    } else if (choice.scale != requested) {
        std::printf("kelvane: GL internal scale %dx clamped to %dx (%s%s%s; GPU max texture %d, budget %llu MiB)\n",
                    requested, choice.scale, (choice.reasons & GL_CLAMP_TEXTURE) ? "texture limit " : "",
                    (choice.reasons & GL_CLAMP_BUDGET) ? "memory budget " : "",
                    (choice.reasons & GL_CLAMP_CEILING) ? "ceiling " : "", max_dim, budget_mib);
    }
    gl_r.gl_hires_window = choice.window_mode ? 1 : 0;
    gl_r.gl_clamp_reason = choice.reasons;
    int s = choice.scale, st = choice.target_scale;

    // From here on failures go through fail(), which deletes whatever the steps so far have
    // created.
    if (!build_programs() || !present_stage_init()) return fail();

    gl_r.vram_rgba = gl_alloc_texture(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
    const u32 zero = 0;
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero);
    gl_r.vram_r16 = gl_alloc_texture(GL_R16UI, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero);
    gl.Finish();

    while (!alloc_surfaces(st)) {
        delete_surfaces();
        // At 1x there is nothing smaller to try. Window mode starts with st at 1, so a failed
        // allocation there ends the init and the line that lowers s and st together runs only in
        // full-surface mode.
        if (st < 2) return fail();
        std::printf("kelvane: GL hr surface %dx%d (%dx) failed to allocate; retrying at %dx\n", 1024 * st, 512 * st,
                    st, st - 1);
        ++gl_r.gl_alloc_retries;
        s = st = st - 1;
    }
    if (gl_r.gl_hires_window) {
        // Only a 64x64 start size; a framebuffer that fails its check leaves both names at 0
        // without failing the init.
        gl_r.window_tex = gl_alloc_texture(GL_RGBA8, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE);
        if (!gl_check_framebuffer(&gl_r.window_fb, gl_r.window_tex, 0)) {
            gl.DeleteFramebuffers(1, &gl_r.window_fb);
            gl.DeleteTextures(1, &gl_r.window_tex);
            gl_r.window_fb = gl_r.window_tex = 0;
        }
    }
    gl_r.target_scale = st;
    // The two scales differ only in window mode, where scale is the window's and surface_scale is
    // 1.
    gl_state.scale = s;
    gl_state.surface_scale = st;

    // Each native pixel is sampled 1/64 right of and below its corner, so
    // that pixels exactly on an edge fall on one side of it.
    gl_r.sample_x = gl_r.sample_y = 1.0f / 64.0f;
    for (GLuint p : {gl_r.upload_program, gl_r.flat_program, gl_r.textured_program, gl_r.textured_filter_program}) {
        gl.UseProgram(p);
        // Half a target pixel less the sample offset: 0.484375 at 1x, 0.109375 at 4x and 0 at 32x.
        // It depends on st, so it can be set only after the allocation loop has settled.
        gl.Uniform2f(uniform(p, "u_shift"), 0.5f / static_cast<float>(st) - gl_r.sample_x,
                     0.5f / static_cast<float>(st) - gl_r.sample_y);
    }
    for (GLuint p : {gl_r.flat_program, gl_r.textured_program, gl_r.textured_filter_program}) {
        gl.UseProgram(p);
        gl.Uniform1i(uniform(p, "u_dither"), 1);
        gl.Uniform1i(uniform(p, "u_st"), st);
    }
    for (GLuint p : {gl_r.textured_program, gl_r.textured_filter_program}) {
        gl.UseProgram(p);
        gl.Uniform1i(uniform(p, "u_vram"), 0);
    }
    gl.UseProgram(0);
    gl_raster_init();
    // Has no attributes: a core profile refuses to draw without a vertex array bound, even when
    // the shader reads no vertex data.
    gl.GenVertexArrays(1, &gl_r.empty_vao);
    gl.GenVertexArrays(1, &gl_r.upload_vao);
    gl.GenBuffers(1, &gl_r.upload_vbo);
    gl.BindVertexArray(gl_r.upload_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, gl_r.upload_vbo);
    // VertexAttribPointer records the buffer bound at that moment into the bound vertex array, so
    // both binds must come first, here and for the two layouts below.
    gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
    gl.EnableVertexAttribArray(0);
    gl.GenVertexArrays(1, &gl_r.flat_vao);
    gl.GenBuffers(1, &gl_r.flat_vbo);
    gl.BindVertexArray(gl_r.flat_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, gl_r.flat_vbo);
    {
        // Byte offsets and float counts must match GlFlatVertex: 2, 4, 4 and 3 floats, the last
        // ending at byte 52.
        const int offsets[4] = {0, 8, 24, 40};
        const int sizes[4] = {2, 4, 4, 3};
        for (GLuint i = 0; i < 4; ++i) {
            gl.VertexAttribPointer(i, sizes[i], GL_FLOAT, GL_FALSE, sizeof(GlFlatVertex),
                                   reinterpret_cast<const void*>(static_cast<uintptr_t>(offsets[i])));
            gl.EnableVertexAttribArray(i);
        }
    }
    gl.GenVertexArrays(1, &gl_r.tex_vao);
    gl.GenBuffers(1, &gl_r.tex_vbo);
    gl.BindVertexArray(gl_r.tex_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, gl_r.tex_vbo);
    // The textured vertex: 34 floats in 16 attributes.
    const int offsets[16] = {0, 8, 16, 32, 40, 48, 52, 56, 72, 76, 80, 84, 100, 104, 108, 124};
    // Each offset is the previous one plus 4 bytes per float: attribute 14 starts at 108 with 4
    // floats, so attribute 15 starts at 124 and ends at 136, which is 34 floats. A change to
    // GlTexVertex has to be carried into both tables.
    const int sizes[16] = {2, 2, 4, 2, 2, 1, 1, 4, 1, 1, 1, 4, 1, 1, 4, 3};
    for (GLuint i = 0; i < 16; ++i) {
        gl.VertexAttribPointer(i, sizes[i], GL_FLOAT, GL_FALSE, sizeof(GlTexVertex), reinterpret_cast<const void*>(
                                                                          static_cast<uintptr_t>(offsets[i])));
        gl.EnableVertexAttribArray(i);
    }
    gl.BindVertexArray(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);

    gl.BindFramebuffer(GL_FRAMEBUFFER, gl_r.target_fb);
    // Scissor and stencil mask also restrict Clear, so both are opened up to reach the whole
    // surface.
    gl.Disable(GL_SCISSOR_TEST);
    gl.ClearColor(0, 0, 0, 0);
    gl.StencilMask(0xFF);
    gl.ClearStencil(0);
    gl.ClearDepth(1.0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    vram_dirty_list.count = 0;
    gl_r.gl_ready = 1;
    gl_renderer_active = 1;
    // The target has just been cleared, so all of VRAM is marked as changed, with inclusive
    // corners, after the old list is emptied.
    gl_mark_dirty_rect(0, 0, 1023, 511);
    dynres_gl_start();
    std::printf("kelvane: GL GPU pipeline ready (internal scale %dx%s, mask-bit stencil, texture window, GPU "
                "copy/upload)\n",
                s, gl_r.gl_hires_window ? " windowed" : "");
    std::printf("kelvane: GL textured batching = %s\n", gl_textured_batching_name());
    return 1;
}

void gl_renderer_shutdown() {
    // Stopped before this thread makes any GL call of its own.
    render_thread_stop();
    vr_shutdown();
    if (gl_r.context) {
        // Brings the GPU's picture back to the CPU copy while the surfaces still exist; after
        // delete_objects it would be lost.
        if (gl_r.gl_ready && gl_state.vram_cpu) gl_readback_vram();
        gl_hd_textures_release();
        vr_gl_release();
        pass_journal_free();
        delete_objects();
        host_gl_make_current(nullptr, nullptr);
        host_gl_destroy_context(gl_r.context);
    }
    gl_api_clear();
    reset_records();
    gl_start_failed = 0;
}

void set_swap_interval(int interval) {
    render_sync_point("set_swap_interval");
    // Stored before it is applied, because apply_swap_interval may replace it with 1. Without a
    // context it is only stored, for the next init.
    gl_r.swap_interval = interval;
    ++gl_r.swap_interval_changes;
    if (gl_r.context) apply_swap_interval(interval);
}

// Returns what the host reports, not the stored request. -2 means no context or a failed query,
// and cannot be mistaken for the interval -1.
int get_swap_interval() {
    render_sync_point("get_swap_interval");
    if (!gl_r.context) return -2;
    int interval = 0;
    return host_gl_get_swap_interval(&interval) ? interval : -2;
}

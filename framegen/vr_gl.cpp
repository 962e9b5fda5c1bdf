// The VR bridge's GL side: the wrappers the diagnostics and the present path
// call (each opens with the render-thread sync point under its own name),
// the quad copy the present path hands to the backend, the mirror program,
// and the desktop mirror decision.
#include "framegen/render_pass.h"
#include "framegen/stereo.h"
#include "framegen/vr_bridge.h"
#include "framegen/vr_internal.h"

#include "config/env_switch.h"
#include "gl/gl_internal.h"
#include "gl/present/present_stage.h"
#include "gl/present/present_thread.h"
#include "gl/pass/render_pass_gl.h"
#include "gl/thread/render_thread.h"

#include <cmath>
#include <cstring>

namespace {

// Compared with VrStatus::swapchain_format. An sRGB target can take already encoded bytes
// unchanged, while other formats go through the shader's conversion to linear.
constexpr GLenum SRGB8_ALPHA8 = 0x8C43;

// Needs no vertex buffer: ids 0, 1 and 2 give p = (0,0), (2,0) and (0,2), so the corners (-1,-1),
// (3,-1) and (-1,3) form one triangle that covers the whole viewport.
const char* const MIRROR_VERTEX =
    "#version 330\nout vec2 v_uv;\nuniform vec4 u_uv_rect;\nvoid main(){ vec2 p = vec2((gl_VertexID<<1)&2, "
    "gl_VertexID&2);\n  v_uv = vec2(mix(u_uv_rect.x,u_uv_rect.z,p.x),\n              "
    "mix(u_uv_rect.y,u_uv_rect.w,1.0-p.y));\n  gl_Position = vec4(p*2.0-1.0,0.0,1.0); }\n";
// Gamma acts on the encoded colour and the sRGB decode comes after it, so swapping the two would
// change the picture. The max keeps pow away from negative bases, and alpha passes through
// untouched.
const char* const MIRROR_FRAGMENT =
    "#version 330\nin vec2 v_uv; uniform sampler2D u_tex; uniform float u_gamma;\nuniform int u_linear; out vec4 "
    "frag;\nvoid main(){ vec4 c=texture(u_tex,v_uv);\n if(u_gamma != 1.0) "
    "c.rgb=pow(max(c.rgb,vec3(0.0)),vec3(1.0/u_gamma));\n if(u_linear != 0) c.rgb=mix(c.rgb/12.92,\n   "
    "pow((c.rgb+0.055)/1.055,vec3(2.4)),greaterThan(c.rgb,vec3(0.04045)));\n frag=c; }\n";

// Written by openxr_native_surface and read at each swap. Dropping the request clears only the
// flag, so the numbers stay; third is what the swap hands to vr_begin_frame.
struct NativeRequest {
    bool on = false;
    u64 cleared = 0;
    double distance = 0, width = 0, third = 0;
};

// The defaults are the start state, which lets vr_bridge_reset assign a fresh object. A GL name of
// 0 means not created yet.
struct Bridge {
    NativeRequest native;
    u64 begin_pair_id = 0;  // the shown pair when the frame began
    int mirror_mode = -1;   // -1: not read since the last reset
    // The env_generation value at which mirror_mode was read; a different value makes the cached
    // mode stale.
    u32 mirror_generation = 0;
    GLuint mirror_program = 0;
    GLint u_tex = -1, u_gamma = -1, u_linear = -1, u_uv_rect = -1;
    GLuint scratch = 0;
    int scratch_w = 0, scratch_h = 0;
};
Bridge br;

bool pass_open() { return render_pass_running() != 0; }

bool frame_open() {
    VrStatus s;
    vr_get_status(&s);
    return s.frame_open != 0;
}

// GL keeps errors until they are read, one per call, so older ones must be emptied out before a
// copy can judge its own.
void drain_errors() {
    while (gl.GetError() != GL_NO_ERROR) {
    }
}

// The enables, bindings and read buffer the copies change and put back.
struct CopyState {
    GLboolean scissor, srgb;
    GLint read_fb, draw_fb, read_buffer;
    // Must run before target_framebuffer, which already changes the draw binding.
    void save() {
        scissor = gl.IsEnabled(GL_SCISSOR_TEST);
        srgb = gl.IsEnabled(GL_FRAMEBUFFER_SRGB);
        gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
        gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb);
        gl.GetIntegerv(GL_READ_BUFFER, &read_buffer);
    }
    void restore() const {
        // The read framebuffer is bound before ReadBuffer because the read buffer is a property of
        // the bound framebuffer, not of the context.
        gl_real_bind_framebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb));
        gl_real_bind_framebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_fb));
        gl.ReadBuffer(static_cast<GLenum>(read_buffer));
        (scissor ? gl.Enable : gl.Disable)(GL_SCISSOR_TEST);
        (srgb ? gl.Enable : gl.Disable)(GL_FRAMEBUFFER_SRGB);
    }
};

// A framebuffer drawing into target; 0 when it is not complete.
GLuint target_framebuffer(GLuint target) {
    // On success the new framebuffer stays bound for drawing and belongs to the caller, who
    // deletes it. On failure the draw binding has changed too, so callers restore in both cases.
    GLuint fb = 0;
    gl.GenFramebuffers(1, &fb);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fb);
    gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    if (gl.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) return fb;
    gl.DeleteFramebuffers(1, &fb);
    return 0;
}

int mirror_mode_from(const char* v) {
    if (!v || !*v) return 1;
    // Only the first character counts here, so "0" and "00" both mean off. The later matches are
    // exact and case-sensitive: "2" gives 2, but "20" or "BOTH" falls through to 1.
    if (v[0] == '0') return 0;
    if (!std::strcmp(v, "sbs") || !std::strcmp(v, "both") || !std::strcmp(v, "2")) return 2;
    if (!std::strcmp(v, "right") || !std::strcmp(v, "3") || !std::strcmp(v, "r")) return 3;
    return 1;
}

// The present viewport: the display's fit inside the drawable (bottom-left origin).
PresentRect present_viewport() {
    int dw = 0, dh = 0, num = 4, den = 3;
    present_drawable_size(&dw, &dh);
    present_display_aspect(&num, &den);
    return present_fit(dw, dh, num, den);
}

bool ensure_scratch(int w, int h) {
    // A matching size leaves the texture binding alone, so the caller binds the scratch itself.
    // Another size gives the same name new storage.
    if (br.scratch && br.scratch_w == w && br.scratch_h == h) return true;
    if (!br.scratch) gl.GenTextures(1, &br.scratch);
    gl.BindTexture(GL_TEXTURE_2D, br.scratch);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // Filters are not set here. The default minifying filter expects mipmaps, which this texture
    // lacks, so it is only usable for sampling once vr_mirror_program has switched it to linear.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    br.scratch_w = w;
    br.scratch_h = h;
    return true;
}

}  // namespace

void vr_bridge_clear_native() { br.native.on = false; }

int vr_native_surface_swap(u64 frame, int viewport_fits) {
    const bool wanted = br.native.on && !pass_open() && viewport_fits;
    int shown = 0;
    // The backend frame is begun only when wanted, and only a begun frame is ended. The quad and
    // its source have to be set between the two calls.
    if (wanted && vr_begin_frame(512, 240, br.native.third)) {
        vr_acquire_quad();
        vr_set_quad_source(frame);
        shown = vr_end_frame(vr_quad_copy, nullptr);
    }
    ++br.native.cleared;
    return shown;
}

// Also puts mirror_mode back to -1, so the next query reads the environment again. With a live
// context, vr_gl_release has to run first or the GL objects leak.
void vr_bridge_reset() { br = Bridge{}; }

void vr_gl_release() {
    if (br.mirror_program && gl.DeleteProgram) gl.DeleteProgram(br.mirror_program);
    if (br.scratch) gl.DeleteTextures(1, &br.scratch);
    // Zeroed names make the next draw build the program and look up its uniforms again. The native
    // request and the cached mirror mode survive.
    br.mirror_program = br.scratch = 0;
    br.scratch_w = br.scratch_h = 0;
}

// ---- Wrappers --------------------------------------------------------------------

int openxr_enable(int on) {
    render_sync_point("openxr_enable");
    // Applies to switching off as well as on, since vr_enable replaces the status and input
    // records either way.
    if (pass_open() || frame_open()) return 0;
    return vr_enable(on);
}

void openxr_recenter() {
    render_sync_point("openxr_recenter");
    vr_recenter();
}

int openxr_quad() {
    render_sync_point("openxr_quad");
    return pass_open() ? 0 : vr_acquire_quad();
}

int openxr_native_surface(double distance, double width, double third) {
    render_sync_point("openxr_native_surface");
    VrStatus s;
    vr_get_status(&s);
    if (pass_open() || s.frame_open || !s.compiled) return 0;
    // The range test below would refuse NaN by itself, but a distance of 0 skips that test, and a
    // NaN width or third would then be stored.
    if (std::isnan(distance) || std::isnan(width) || std::isnan(third)) return 0;
    const bool off = distance == 0;
    const bool valid = distance >= 0.25 && distance <= 20 && width > 0 && width <= 10 && third >= 1 && third <= 65536;
    // A refused request leaves the previous one in force. For example (2, 3, 60) is taken, (0.1,
    // 3, 60) is refused, and (0, 0, 0) turns the request off.
    if (!off && !valid) return 0;
    br.native.distance = distance;
    br.native.width = width;
    br.native.third = third;
    br.native.on = !off;
    return 1;
}

int openxr_begin(u32 w, u32 h, double value) {
    render_sync_point("openxr_begin");
    // A native-surface request begins its own backend frames at the swap, so explicit frames are
    // refused while it is on.
    if (br.native.on || pass_open() || stereo_unavailable() != 0 || w == 0 || w > 1024 || h == 0 || h > 512) return 0;
    // Remembered so that openxr_end can tell whether a new pair was shown during the frame.
    stereo_shown_pair(&br.begin_pair_id, nullptr);
    return vr_begin_frame(w, h, value);
}

int openxr_end(int submit) {
    render_sync_point("openxr_end");
    u64 pair_id = 0, guest_cycle = 0;
    // A pair is submitted only if it changed since the begin: with 7 shown then, 7 again submits
    // nothing and 8 is submitted. vr_end_frame is called in either case.
    if (submit && stereo_shown_pair(&pair_id, &guest_cycle) && !pass_open() && pair_id != br.begin_pair_id)
        vr_submit_eye_pair(pair_id, guest_cycle);
    return vr_end_frame(nullptr, openxr_copy_eyes);
}

int openxr_view() {
    render_sync_point("openxr_view");
    return vr_locate_views();
}

int openxr_input(VrInputState* record) {
    render_sync_point("openxr_input");
    // Polling advances the input sequence and resets the hand record, so it is held off during a
    // pass. openxr_hands only copies a record and has no such guard.
    return pass_open() ? 0 : vr_poll_input(record);
}

int openxr_hands(VrHandsState* record) {
    render_sync_point("openxr_hands");
    return vr_get_hands(record);
}

// ---- Copies ------------------------------------------------------------------------

int vr_quad_copy(void*, u32 target, int w, int h) {
    CopyState saved;
    saved.save();
    VrStatus s;
    vr_get_status(&s);
    int ok = 0;
    const GLuint fb = target_framebuffer(target);
    if (fb) {
        gl.Disable(GL_SCISSOR_TEST);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);  // the present slot while the present thread redirects
        // The present slot is a framebuffer object and is read from its colour attachment; the
        // window's own framebuffer is read from the back buffer.
        gl.ReadBuffer(present_thread_active() ? GL_COLOR_ATTACHMENT0 : GL_BACK);
        // With sRGB encoding off, the blit stores the bytes as they are instead of encoding them a
        // second time.
        gl.Disable(GL_FRAMEBUFFER_SRGB);
        drain_errors();
        const PresentRect v = present_viewport();
        bool drawn = true;
        if (s.swapchain_format == SRGB8_ALPHA8) {
            gl.BlitFramebuffer(v.x, v.y, v.x + v.w, v.y + v.h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
        } else {
            // The shader can only sample a texture, so the viewport is first copied to the scratch
            // at its own size. The draw then scales it to w x h and converts it to linear.
            ensure_scratch(v.w, v.h);
            gl.BindTexture(GL_TEXTURE_2D, br.scratch);
            gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, v.x, v.y, v.w, v.h);
            gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fb);
            drawn = vr_mirror_program(br.scratch, w, h, 0, 1.0f, 1) != 0;
        }
        gl.Flush();
        bool clean = true;
        while (gl.GetError() != GL_NO_ERROR) clean = false;
        // The blit has no result of its own, so the GL errors decide for it; the shader path must
        // also report a draw.
        ok = drawn && clean;
    }
    // Restoring comes before the delete, because deleting a bound framebuffer would reset that
    // binding to 0.
    saved.restore();
    if (fb) gl.DeleteFramebuffers(1, &fb);
    return ok;
}

int openxr_copy_eyes(int eye, u32 target, int w, int h) {
    render_sync_point("openxr_copy_eyes");
    StereoShownEye source{};
    // Leaves before any GL state is touched, so nothing has to be restored.
    if (!stereo_shown_eye(eye, &source) || !source.framebuffer) return 0;
    CopyState saved;
    saved.save();
    VrStatus s;
    vr_get_status(&s);
    int drawn = 0;
    const GLuint fb = target_framebuffer(target);
    if (fb) {
        gl.Disable(GL_SCISSOR_TEST);
        gl.Disable(GL_FRAMEBUFFER_SRGB);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, source.framebuffer);
        const bool srgb = s.swapchain_format == SRGB8_ALPHA8;
        const float gamma = get_post_gamma();
        // Only an sRGB target with gamma 1 can take the bytes unchanged. Another gamma needs the
        // shader, and a target that is not sRGB needs its linear step as well.
        if (!srgb || gamma != 1.0f) {
            drawn = vr_mirror_program(source.texture, w, h, 1, gamma, srgb ? 0 : 1);
        } else {
            // The source runs from height down to 0, which turns the picture over just as flip = 1
            // does in the shader path.
            gl.BlitFramebuffer(0, source.height, source.width, 0, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
            drawn = 1;
        }
        gl.Flush();
    }
    saved.restore();
    if (fb) gl.DeleteFramebuffers(1, &fb);
    return drawn;
}

// The caller binds the draw framebuffer and sets the scissor and sRGB enables, which are neither
// changed nor saved here. The other state the draw changes is put back before returning.
int vr_mirror_program(u32 texture, int w, int h, int flip, float gamma, int linear) {
    if (!br.mirror_program) {
        br.mirror_program = gl_build_program(MIRROR_VERTEX, MIRROR_FRAGMENT, 0);
        // A failed build leaves the name at 0, so the next call tries again.
        if (!br.mirror_program) return 0;
        br.u_tex = gl.GetUniformLocation(br.mirror_program, "u_tex");
        br.u_gamma = gl.GetUniformLocation(br.mirror_program, "u_gamma");
        br.u_linear = gl.GetUniformLocation(br.mirror_program, "u_linear");
        br.u_uv_rect = gl.GetUniformLocation(br.mirror_program, "u_uv_rect");
    }
    if (!gl_r.empty_vao) return 0;

    // The linear defaults are what gets put back when GetTexParameteriv is not available.
    GLint program, vao, viewport[4], active, bound, mask[4], min_filter = GL_LINEAR, mag_filter = GL_LINEAR;
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &program);
    gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    gl.GetIntegerv(GL_VIEWPORT, viewport);
    gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active);
    gl.GetIntegerv(GL_COLOR_WRITEMASK, mask);
    // The binding query answers for the active unit, so unit 0 is selected first, after the
    // caller's unit has been read.
    gl.ActiveTexture(GL_TEXTURE0);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    const GLboolean blend = gl.IsEnabled(GL_BLEND), depth = gl.IsEnabled(GL_DEPTH_TEST),
                    stencil = gl.IsEnabled(GL_STENCIL_TEST), cull = gl.IsEnabled(GL_CULL_FACE);

    gl.BindTexture(GL_TEXTURE_2D, texture);
    if (gl.GetTexParameteriv) {
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_filter);
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_filter);
    }
    // Filters belong to the texture object, so this changes the caller's texture until they are
    // put back below.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_DEPTH_TEST);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_CULL_FACE);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.Viewport(0, 0, w, h);
    gl.UseProgram(br.mirror_program);
    gl.Uniform1i(br.u_tex, 0);
    gl.Uniform1i(br.u_linear, linear);
    gl.Uniform1f(br.u_gamma, gamma);
    // Without flip the bottom edge samples v = 0 and the top v = 1; with flip the two are
    // exchanged.
    gl.Uniform4f(br.u_uv_rect, 0.0f, flip ? 0.0f : 1.0f, 1.0f, flip ? 1.0f : 0.0f);
    gl.BindVertexArray(gl_r.empty_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);

    // Order matters: the filters go back while the texture is still bound, and the old binding
    // goes back while unit 0 is still active.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_filter);
    gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    gl.ActiveTexture(static_cast<GLenum>(active));
    gl.UseProgram(static_cast<GLuint>(program));
    gl.BindVertexArray(static_cast<GLuint>(vao));
    gl.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    gl.ColorMask(mask[0] != 0, mask[1] != 0, mask[2] != 0, mask[3] != 0);
    (blend ? gl.Enable : gl.Disable)(GL_BLEND);
    (depth ? gl.Enable : gl.Disable)(GL_DEPTH_TEST);
    (stencil ? gl.Enable : gl.Disable)(GL_STENCIL_TEST);
    (cull ? gl.Enable : gl.Disable)(GL_CULL_FACE);
    return 1;
}

// ---- Desktop mirror ------------------------------------------------------------------

int vr_desktop_mirror_mode() {
    const u32 generation = env_generation.load(std::memory_order_relaxed);
    // The environment is read again only after a reset or when the generation has moved on, which
    // keeps repeated calls cheap.
    if (br.mirror_mode < 0 || br.mirror_generation != generation) {
        const auto raw = env_raw("PSX_VR_DESKTOP_MIRROR");
        br.mirror_mode = mirror_mode_from(raw ? raw->c_str() : nullptr);
        br.mirror_generation = generation;
    }
    return br.mirror_mode;
}

int vr_mirror_active() {
    VrStatus s;
    vr_get_status(&s);
    return vr_desktop_mirror_mode() != 0 && s.running != 0;
}

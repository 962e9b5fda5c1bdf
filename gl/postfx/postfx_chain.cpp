// The post-processing chain runner: builds each pass's program, sizes its
// target, binds the picture, its reduced copy, the glow mask and earlier
// passes, and draws the passes, the last one onto the window rectangle. The
// glow mask is read from stencil bit 1 of the presented surface.
#include "gl/gl_internal.h"
#include "gl/raster/gl_wide.h"
#include "gl/raster/hires_windows.h"
#include "gl/postfx/postfx.h"
#include "gl/present/present_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Draws the enabled effect slots one after another onto the window's back picture, each slot
// reading what the slot before it left there. A present first records where its stencil lies, the
// main source before the wide one, and postfx_run then clips the rectangle, saves GL state,
// prepares the mask when a slot reads it and hands each slot to run_slot. Textures, programs and
// recorded sources live in the single Chain object and are remade only when a size or attachment
// changes. The recorded sources last for one run, while the finished mask is kept for runs that do
// not rebuild it.
const char* const kPostFxVertex = R"(#version 330
out vec2 v_uv;
void main() {
    vec2 p = vec2(float((gl_VertexID * 2) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    v_uv = p;
}
)";
// Put in front of each pass's source, so a preset's shader text must not carry its own #version
// line or declare these names again. The sampler declarations follow it in build_pass.
const char* const kPrelude =
    "#version 330\nin vec2 v_uv; out vec4 o;\nuniform vec2 u_rcp; uniform vec2 u_size; uniform ivec2 u_org;\n";

const char* const kMaskFill = R"(#version 330
uniform float u_v;
out vec4 o;
void main() { o = vec4(u_v); }
)";
// Nearest texel of the intermediate for a window pixel, rows flipped so
// that the top of the target shows source row y0.
const char* const kMaskCopy = R"(#version 330
uniform sampler2D u_s;
uniform vec4 u_src;
uniform vec4 u_dst;
out vec4 o;
void main() {
    float sx = u_src.x + floor((gl_FragCoord.x - u_dst.x) * (u_src.z - u_src.x) / u_dst.y);
    float sy = u_src.y + floor((u_dst.z - gl_FragCoord.y) * (u_src.w - u_src.y) / u_dst.z);
    o = vec4(texelFetch(u_s, ivec2(sx, sy), 0).r);
}
)";

// One recorded stencil area. rect holds the edges x0, y0, x1, y1 in texels of the surface, and
// f0..f1 is the part of the picture's width the area covers, the full width by default.
struct MaskSource {
    bool recorded = false;
    GLuint renderbuffer = 0;
    int w = 0, h = 0;
    int rect[4] = {};
    float f0 = 0.0f, f1 = 1.0f;
};

// An R8 texture drawn with a presented surface's own depth-stencil buffer attached, so the stencil
// test can turn bits into colour. The renderbuffer is only borrowed: its name is kept to notice a
// change, and postfx_release does not delete it.
struct Intermediate {
    GLuint texture = 0, framebuffer = 0, renderbuffer = 0;
    int w = 0, h = 0;
};

struct Chain {
    GLuint source_tex = 0;
    int source_w = 0, source_h = 0;
    GLuint mask_tex = 0, mask_fb = 0;
    int mask_w = 0, mask_h = 0;
    // True once mask_tex has been drawn at its current size; a resize clears it.
    bool mask_valid = false;
    Intermediate inter[2];
    GLuint fill_program = 0, copy_program = 0;
    GLint fill_v = -1, copy_s = -1, copy_src = -1, copy_dst = -1;
    MaskSource primary, secondary;
};
Chain ch;

void draw_triangle() {
    // The vertices come from gl_VertexID alone, but a core profile still needs a vertex array
    // bound to draw. IDs 0, 1 and 2 give clip corners (-1,-1), (3,-1) and (-1,3), one triangle
    // that covers the whole viewport with v_uv running 0 to 1 across it.
    gl.BindVertexArray(gl_r.empty_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindVertexArray(0);
}

bool mask_programs() {
    // A program that failed to build stays 0 and is tried again on the next call; locations are
    // looked up only after a successful build.
    if (!ch.fill_program) {
        ch.fill_program = gl_build_program(kPostFxVertex, kMaskFill, 0);
        if (ch.fill_program) ch.fill_v = gl.GetUniformLocation(ch.fill_program, "u_v");
    }
    if (!ch.copy_program) {
        ch.copy_program = gl_build_program(kPostFxVertex, kMaskCopy, 0);
        if (ch.copy_program) {
            ch.copy_s = gl.GetUniformLocation(ch.copy_program, "u_s");
            ch.copy_src = gl.GetUniformLocation(ch.copy_program, "u_src");
            ch.copy_dst = gl.GetUniformLocation(ch.copy_program, "u_dst");
        }
    }
    return ch.fill_program && ch.copy_program;
}

// Leaves the framebuffer bound, which postfx_mask_stencil relies on to add the renderbuffer to it.
bool attach(GLuint* framebuffer, GLuint texture) {
    if (!*framebuffer) gl.GenFramebuffers(1, framebuffer);
    gl.BindFramebuffer(GL_FRAMEBUFFER, *framebuffer);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    return true;
}

// The mask for this run; false when masked slots must be skipped.
bool prepare_mask(bool rebuild, int w, int h) {
    if (!mask_programs()) return false;
    // New storage has no defined contents, so masked slots are skipped after a resize until a
    // rebuild with a recorded source fills it.
    if (!ch.mask_tex || ch.mask_w != w || ch.mask_h != h) {
        postfx_pass_texture(&ch.mask_tex, w, h, -1, 1);
        attach(&ch.mask_fb, ch.mask_tex);
        ch.mask_w = w;
        ch.mask_h = h;
        ch.mask_valid = false;
    }
    // Without a rebuild or a recorded source the mask from an earlier run is used again, as long
    // as its size still fits.
    if (rebuild && ch.primary.recorded) {
        postfx_mask_stencil(0, ch.primary.renderbuffer, ch.primary.w, ch.primary.h, ch.primary.rect);
        if (ch.secondary.recorded)
            postfx_mask_stencil(1, ch.secondary.renderbuffer, ch.secondary.w, ch.secondary.h, ch.secondary.rect);
        gl.BindFramebuffer(GL_FRAMEBUFFER, ch.mask_fb);
        gl.Viewport(0, 0, w, h);
        gl.UseProgram(ch.copy_program);
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, ch.inter[0].texture);
        gl.Uniform1i(ch.copy_s, 0);
        const int* r = ch.primary.rect;
        gl.Uniform4f(ch.copy_src, float(r[0]), float(r[1]), float(r[2]), float(r[3]));
        // u_dst is left, width and height; the height also serves as the top edge because the mask
        // starts at row 0. With a 240-row source and h 720, the fragment at y 719.5 reads row 0
        // and the one at y 0.5 reads row 239.
        gl.Uniform4f(ch.copy_dst, 0.0f, float(w), float(h), 0.0f);
        draw_triangle();
        if (ch.secondary.recorded) {
            // The secondary source overwrites its part of the columns the primary has just filled.
            // With side_extra 53, centre_w 320 and wide_w 426, a mask 1278 wide gets columns 159
            // to 1119. A span that rounds to nothing is left out.
            const int a = static_cast<int>(std::lround(ch.secondary.f0 * w));
            const int b = static_cast<int>(std::lround(ch.secondary.f1 * w));
            if (b > a) {
                gl.Viewport(a, 0, b - a, h);
                gl.BindTexture(GL_TEXTURE_2D, ch.inter[1].texture);
                const int* s = ch.secondary.rect;
                gl.Uniform4f(ch.copy_src, float(s[0]), float(s[1]), float(s[2]), float(s[3]));
                gl.Uniform4f(ch.copy_dst, float(a), float(b - a), float(h), 0.0f);
                draw_triangle();
            }
        }
        gl.BindTexture(GL_TEXTURE_2D, 0);
        gl.UseProgram(0);
        ch.mask_valid = true;
    }
    return ch.mask_valid;
}

// Builds a pass's program; false (with the line) when it does not compile.
bool build_pass(const PostFxPreset& preset, const PostFxPass& pass, PostFxPassGl& g) {
    // An allocation failure leaves the text empty, which then takes the same path as a shader that
    // does not compile.
    std::string text;
    try {
        text = kPrelude;
        for (int i = 0; i < pass.input_count; ++i)
            text += std::string("uniform sampler2D ") + pass.inputs[i].sampler + ";\n";
        text += pass.shader_source ? pass.shader_source : "";
    } catch (const std::bad_alloc&) {
        text.clear();
    }
    g.program = text.empty() ? 0 : gl_build_program(kPostFxVertex, text.c_str(), 0);
    if (!g.program) {
        std::printf("kelvane: post effect '%s' pass '%s' did not compile; effect off\n", preset.name, pass.name);
        std::fflush(stdout);
        return false;
    }
    // A name the linked program does not use gives -1, and the code that sets these values skips
    // it.
    auto at = [&](const char* name) { return gl.GetUniformLocation(g.program, name); };
    g.rcp = at("u_rcp");
    g.size = at("u_size");
    g.org = at("u_org");
    g.uv_rect = at("u_uv_rect");
    for (int i = 0; i < pass.input_count; ++i) g.samplers[i] = at(pass.inputs[i].sampler);
    for (int i = 0; i < pass.uniform_count; ++i) g.uniforms[i] = at(pass.uniforms[i].name);
    return true;
}

void set_uniform(GLint at, const PostFxUniform& u) {
    if (at < 0) return;
    const float* v = u.values;
    switch (u.value_count) {
        // A count of 0 or less sets nothing, and any count above 3 sends the first four values.
        case 1: gl.Uniform1f(at, v[0]); break;
        case 2: gl.Uniform2f(at, v[0], v[1]); break;
        case 3: gl.Uniform3f(at, v[0], v[1], v[2]); break;
        default:
            if (u.value_count > 3) gl.Uniform4f(at, v[0], v[1], v[2], v[3]);
            break;
    }
}

// Runs one slot's passes over the clipped rectangle.
void run_slot(PostFxSlot& slot, bool real_frame, int x, int y, int w, int h) {
    PostFxPreset& preset = slot.preset;
    // Local to one call, so each slot takes a fresh copy that includes what earlier slots drew.
    bool source_copied = false;
    for (int i = 0; i < preset.pass_count; ++i) {
        const PostFxPass& pass = preset.passes[i];
        PostFxPassGl& g = slot.passes[i];
        // Programs are built on first draw. A failure here stops the slot for later runs too, and
        // when it is an intermediate pass the window is untouched, since only the last pass draws
        // there.
        if (!g.program && !build_pass(preset, pass, g)) {
            slot.failed = true;
            return;
        }
        const bool last = i == preset.pass_count - 1;
        // Intermediate sizes are cut down to whole pixels and never reach 0: scale 0.25 of a width
        // of 1366 gives 341. The last pass ignores its scale and fills the rectangle.
        const int ow = last ? w : std::max(1, static_cast<int>(pass.scale * static_cast<float>(w)));
        const int oh = last ? h : std::max(1, static_cast<int>(pass.scale * static_cast<float>(h)));
        // On a frame that is not real, a pass marked generated keeps its earlier result if the
        // size still matches. The last pass is always drawn, because its output is the window
        // itself.
        if (!last && !real_frame && pass.generated == 1 && g.texture && g.w == ow && g.h == oh) {
            ++gl_postfx.reused;
            continue;
        }
        if (!last && (!g.texture || g.w != ow || g.h != oh)) {
            postfx_pass_texture(&g.texture, ow, oh, pass.format, pass.filter);
            attach(&g.framebuffer, g.texture);
            g.w = ow;
            g.h = oh;
        }
        for (int k = 0; k < pass.input_count; ++k) {
            const s32 src = pass.inputs[k].source;
            // A pass cannot sample the window it draws on, so the picture is copied to a texture,
            // once per slot and only if a pass asks for it. The read framebuffer is set back to 0
            // because the previous pass may have left its own bound.
            if (src == POSTFX_INPUT_SOURCE && !source_copied) {
                if (ch.source_w != w || ch.source_h != h || !ch.source_tex) {
                    postfx_pass_texture(&ch.source_tex, w, h, 0, 0);
                    ch.source_w = w;
                    ch.source_h = h;
                }
                gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
                gl.ActiveTexture(GL_TEXTURE0);
                gl.BindTexture(GL_TEXTURE_2D, ch.source_tex);
                gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x, y, w, h);
                source_copied = true;
                ++gl_postfx.source_copies;
            } else if (src == POSTFX_INPUT_SOURCE_DOWN) {
                if (!g.down_texture || g.down_w != ow || g.down_h != oh) {
                    postfx_pass_texture(&g.down_texture, ow, oh, 0, 0);
                    attach(&g.down_framebuffer, g.down_texture);
                    g.down_w = ow;
                    g.down_h = oh;
                }
                // The linear blit shrinks the window rectangle to this pass's size. A blit obeys
                // the scissor test, which postfx_run has switched off.
                gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
                gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, g.down_framebuffer);
                gl.BlitFramebuffer(x, y, x + w, y + h, 0, 0, ow, oh, GL_COLOR_BUFFER_BIT, GL_LINEAR);
            }
        }
        if (last) {
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
            gl.Viewport(x, y, w, h);
        } else {
            gl.BindFramebuffer(GL_FRAMEBUFFER, g.framebuffer);
            gl.Viewport(0, 0, ow, oh);
        }
        gl.UseProgram(g.program);
        // Inputs are bound in a second loop, after every texture has been made and filled, because
        // that work changes the bindings of the active unit. A pass may read only passes before
        // it; any other index binds texture 0.
        for (int k = 0; k < pass.input_count; ++k) {
            const s32 src = pass.inputs[k].source;
            const GLuint t = src == POSTFX_INPUT_SOURCE        ? ch.source_tex
                             : src == POSTFX_INPUT_MASK        ? ch.mask_tex
                             : src == POSTFX_INPUT_SOURCE_DOWN ? g.down_texture
                             : src >= 0 && src < i             ? slot.passes[src].texture
                                                               : 0;
            gl.ActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(k));
            gl.BindTexture(GL_TEXTURE_2D, t);
            if (g.samplers[k] >= 0) gl.Uniform1i(g.samplers[k], k);
        }
        if (g.rcp >= 0) gl.Uniform2f(g.rcp, 1.0f / static_cast<float>(ow), 1.0f / static_cast<float>(oh));
        if (g.size >= 0) gl.Uniform2f(g.size, static_cast<float>(ow), static_cast<float>(oh));
        // In the last pass gl_FragCoord counts from the window's corner, so the shader gets the
        // rectangle's offset; intermediate targets start at 0.
        if (g.org >= 0) gl.Uniform2i(g.org, last ? x : 0, last ? y : 0);
        if (g.uv_rect >= 0) gl.Uniform4f(g.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
        for (int k = 0; k < pass.uniform_count; ++k) set_uniform(g.uniforms[k], pass.uniforms[k]);
        if (pass.blend == 1) {
            gl.Enable(GL_BLEND);
            gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            // Screen blending: the result is src + dst * (1 - src), so 0.5 over 0.5 gives 0.75 and
            // values within 0..1 cannot exceed 1. The factors zero and one keep the target's
            // alpha.
            gl.BlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE);
        }
        draw_triangle();
        if (pass.blend == 1) gl.Disable(GL_BLEND);
    }
}

// Bloom and the preset file also run on frames that are not real; the two FXAA slots run only on
// real ones, and the setting picks at most one of them.
bool slot_enabled(int slot, bool real_frame) {
    switch (slot) {
        case POSTFX_SLOT_BLOOM: return gl_postfx.bloom_strength > 0.0f;
        case POSTFX_SLOT_FILE: return gl_postfx.path[0] != 0;
        case POSTFX_SLOT_FXAA: return real_frame && get_post_aa() == 1;
        default: return real_frame && get_post_aa() == 2;
    }
}

// Without the query a capability counts as off, so postfx_run leaves it disabled afterwards.
bool is_enabled(GLenum cap) { return gl.IsEnabled ? gl.IsEnabled(cap) == GL_TRUE : false; }

}  // namespace

// Replaces the storage of an existing name, so its old contents are lost, and leaves the active
// unit with no 2D texture bound. The filters are set explicitly because the default minifying
// filter expects mipmaps, which these textures do not have.
void postfx_pass_texture(GLuint* texture, int w, int h, int format, int nearest) {
    if (!*texture) gl.GenTextures(1, texture);
    gl.BindTexture(GL_TEXTURE_2D, *texture);
    w = std::max(w, 1);
    h = std::max(h, 1);
    if (format == -1)
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    else if (format == 1)
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
    else
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLint f = nearest ? GL_NEAREST : GL_LINEAR;
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    gl.BindTexture(GL_TEXTURE_2D, 0);
}

// Needs the fill program, which prepare_mask makes sure of before it calls this. The texture and
// its attachments are remade only when the renderbuffer or the size differs from the last call.
void postfx_mask_stencil(int index, GLuint renderbuffer, int w, int h, const int rect[4]) {
    Intermediate& m = ch.inter[index & 1];
    if (!m.texture || m.renderbuffer != renderbuffer || m.w != w || m.h != h) {
        postfx_pass_texture(&m.texture, w, h, -1, 1);
        attach(&m.framebuffer, m.texture);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, renderbuffer);
        m.renderbuffer = renderbuffer;
        m.w = w;
        m.h = h;
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, m.framebuffer);
    gl.Viewport(rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]);
    gl.UseProgram(ch.fill_program);
    // The first draw writes 0 to the whole rectangle with the test off; the second writes 1 only
    // where the stencil passes.
    gl.Disable(GL_STENCIL_TEST);
    gl.Uniform1f(ch.fill_v, 0.0f);
    draw_triangle();
    gl.Enable(GL_STENCIL_TEST);
    // The stencil belongs to the surface being presented, so writes are masked off while it is
    // read and the full mask is put back afterwards.
    gl.StencilMask(0);
    // Only the bit worth 2 is compared: a stencil value of 3 passes, 1 does not.
    gl.StencilFunc(GL_EQUAL, 2, 2);
    gl.StencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    gl.Uniform1f(ch.fill_v, 1.0f);
    draw_triangle();
    gl.StencilMask(0xFF);
    gl.Disable(GL_STENCIL_TEST);
    gl.UseProgram(0);
}

namespace {

// The depth-stencil renderbuffer of a framebuffer the renderer presents
// from: the VRAM surface's, a high-resolution window's or a native-wide
// buffer's; 0 for any other.
GLuint presented_renderbuffer(GLuint framebuffer) {
    if (framebuffer == gl_r.target_fb) return gl_r.target_depth;
    for (int i = 0; i < present_hires_window_count(); ++i) {
        const HighResWindow* win = present_hires_window(i);
        if (win->framebuffer == framebuffer) return win->renderbuffer;
    }
    const int slot = gl_wide_slot_of(framebuffer);
    return slot >= 0 ? gl_wide_surface_info(slot).renderbuffer : 0;
}

}  // namespace

void postfx_mask_source(GLuint framebuffer, GLuint texture, float source_w, float source_h, int x, int y, int w,
                        int h) {
    // Cleared before the checks, so a rejected call leaves no old source behind. This also drops
    // the secondary one, which is why the wide source has to be recorded after the primary.
    ch.primary.recorded = ch.secondary.recorded = false;
    if (!postfx_mask_needed() || !framebuffer || !texture || source_w <= 0.0f || source_h <= 0.0f || w <= 0 ||
        h <= 0)
        return;
    const GLuint renderbuffer = presented_renderbuffer(framebuffer);
    if (!renderbuffer || !gl.GetTexLevelParameteriv) return;
    // The texture's real size: a window or a wide buffer is not 1024 columns.
    GLint tw = 0, th = 0;
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    if (tw <= 0 || th <= 0) return;
    const double W = tw, H = th;
    MaskSource& m = ch.primary;
    m.renderbuffer = renderbuffer;
    m.w = tw;
    m.h = th;
    // Display units are scaled to texels: with source_w 1024 and a texture 4096 wide, x 320 and w
    // 320 give 1280 to 2560. Each edge is rounded by itself, so neighbouring areas share the same
    // edge.
    m.rect[0] = static_cast<int>(std::lround(x * W / source_w));
    m.rect[1] = static_cast<int>(std::lround(y * H / source_h));
    m.rect[2] = static_cast<int>(std::lround((x + w) * W / source_w));
    m.rect[3] = static_cast<int>(std::lround((y + h) * H / source_h));
    m.recorded = true;
}

void postfx_mask_source_wide(GLuint framebuffer, GLuint texture, float source_w, float source_h, int x, int y,
                             int centre_w, int h, int side_extra, int wide_w) {
    ch.secondary.recorded = false;
    // postfx_mask_source can only fill the primary, so that record is saved, used for the
    // calculation and then put back. If the call records nothing, the secondary stays unrecorded.
    const MaskSource primary = ch.primary;
    postfx_mask_source(framebuffer, texture, source_w, source_h, x, y, centre_w, h);
    if (!ch.primary.recorded || wide_w <= 0) {
        ch.primary = primary;
        return;
    }
    ch.secondary = ch.primary;
    ch.secondary.f0 = static_cast<float>(side_extra) / static_cast<float>(wide_w);
    ch.secondary.f1 = static_cast<float>(side_extra + centre_w) / static_cast<float>(wide_w);
    ch.primary = primary;
}

void postfx_run(int rebuild_mask, int real_frame, int x, int y, int w, int h) {
    if (!present_gl_window()) {
        ch.primary.recorded = false;
        return;
    }
    int dw = 0, dh = 0;
    present_drawable_size(&dw, &dh);
    // The width shrinks by the part that is off screen before x is reset: x -10 with w 100 becomes
    // x 0 with w 90.
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    w = std::min(w, dw - x);
    h = std::min(h, dh - y);
    if (w < 8 || h < 8) {
        ch.primary.recorded = false;
        return;
    }
    // The passes count on these tests being off; their earlier states are noted here and restored
    // at the end.
    const GLenum caps[4] = {GL_BLEND, GL_DEPTH_TEST, GL_SCISSOR_TEST, GL_STENCIL_TEST};
    bool was[4];
    for (int i = 0; i < 4; ++i) {
        was[i] = is_enabled(caps[i]);
        gl.Disable(caps[i]);
    }
    GLint viewport[4] = {0, 0, dw, dh};
    gl.GetIntegerv(GL_VIEWPORT, viewport);
    // The mask is prepared at most once per run, by the first slot that reads it, and its result
    // holds for later slots. If it fails, only slots that use the mask are skipped.
    bool mask_tried = false, mask_ok = false;
    for (int s = 0; s < POSTFX_SLOT_COUNT; ++s) {
        if (!slot_enabled(s, real_frame != 0)) continue;
        if (!postfx_load_slot(s)) continue;
        PostFxSlot& slot = gl_postfx.slots[s];
        if (slot.failed) continue;
        if (slot.preset.uses_mask) {
            if (!mask_tried) {
                mask_ok = prepare_mask(rebuild_mask != 0, w, h);
                mask_tried = true;
            }
            if (!mask_ok) continue;
        }
        if (s == POSTFX_SLOT_BLOOM) {
            // The current settings are copied into the preset on each run, so a changed strength
            // or threshold takes effect without loading the slot again.
            postfx_set_uniform(&slot.preset, "u_strength", 1, &gl_postfx.bloom_strength);
            postfx_set_uniform(&slot.preset, "u_thr", 1, &gl_postfx.bloom_threshold);
        }
        run_slot(slot, real_frame != 0, x, y, w, h);
        // Counting down leaves unit 0 active when the loop ends.
        for (int u = 3; u >= 0; --u) {
            gl.ActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u));
            gl.BindTexture(GL_TEXTURE_2D, 0);
        }
        gl.BindVertexArray(0);
        gl.UseProgram(0);
        if (s == POSTFX_SLOT_BLOOM) ++gl_postfx.bloom_runs;
        if (s >= POSTFX_SLOT_FXAA) ++gl_postfx.fxaa_runs;
    }
    // Sources are used up by this run; the next present has to record its own, even though the
    // mask texture stays.
    ch.primary.recorded = ch.secondary.recorded = false;
    for (int i = 0; i < 4; ++i)
        if (was[i]) gl.Enable(caps[i]);
    gl.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.ActiveTexture(GL_TEXTURE0);
}

void postfx_release() {
    // Loaded marks, presets and settings survive, so a later run only has to build its GL objects
    // again.
    for (PostFxSlot& slot : gl_postfx.slots) postfx_slot_release(slot);
    const bool live = gl_r.gl_ready;
    auto tex = [&](GLuint* t) {
        if (*t && live && gl.DeleteTextures) gl.DeleteTextures(1, t);
        *t = 0;
    };
    auto fb = [&](GLuint* f) {
        if (*f && live && gl.DeleteFramebuffers) gl.DeleteFramebuffers(1, f);
        *f = 0;
    };
    tex(&ch.source_tex);
    tex(&ch.mask_tex);
    fb(&ch.mask_fb);
    for (Intermediate& m : ch.inter) {
        tex(&m.texture);
        fb(&m.framebuffer);
    }
    for (GLuint* p : {&ch.fill_program, &ch.copy_program})
        if (*p && live && gl.DeleteProgram) gl.DeleteProgram(*p);
    // Clears the program names, recorded sources and mask_valid in one go, so nothing refers to a
    // deleted object.
    ch = Chain{};
}

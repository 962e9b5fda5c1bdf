// Small GL building blocks: textures, programs, framebuffer checks, the
// present texture, and the list of CPU VRAM areas waiting for upload.
#include "gl/gl_internal.h"

#include <algorithm>
#include <cstdio>

// Creates and checks GL objects, and records which VRAM areas changed. Surface allocation chains
// the other helpers: texture, depth-stencil renderbuffer, framebuffer check, then a clear, with
// everything undone when a step fails. Program building returns 0 and prints the log on failure.
// The dirty list is shared with the code that uploads it, and its rectangles have inclusive
// corners in native VRAM pixels.
GLenum gl_last_framebuffer_status = 0;
VramDirtyList vram_dirty_list{};

// The new texture stays bound on the active unit, so a caller can fill it at once or must unbind
// it. Only level 0 gets storage, with undefined contents; GL's default minifying filter expects
// mipmaps, and nearest keeps the texture complete without them.
GLuint gl_alloc_texture(GLenum internal_format, int width, int height, GLenum format, GLenum type) {
    GLuint texture = 0;
    gl.GenTextures(1, &texture);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.TexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal_format), width, height, 0, format, type, nullptr);
    return texture;
}

namespace {

GLuint compile(GLenum kind, const char* source) {
    GLuint shader = gl.CreateShader(kind);
    gl.ShaderSource(shader, 1, &source, nullptr);
    gl.CompileShader(shader);
    GLint ok = 0;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) return shader;
    char log[1024] = {};
    gl.GetShaderInfoLog(shader, sizeof log, nullptr, log);
    std::printf("kelvane: GL shader compile failed: %s", log);
    gl.DeleteShader(shader);
    return 0;
}

}  // namespace

GLuint gl_build_program(const char* vertex_source, const char* fragment_source, int dual_source) {
    const GLuint vs = compile(GL_VERTEX_SHADER, vertex_source);
    const GLuint fs = compile(GL_FRAGMENT_SHADER, fragment_source);
    // One stage may have compiled while the other failed, so the survivor is deleted here.
    if (!vs || !fs) {
        if (vs) gl.DeleteShader(vs);
        if (fs) gl.DeleteShader(fs);
        return 0;
    }
    GLuint program = gl.CreateProgram();
    gl.AttachShader(program, vs);
    gl.AttachShader(program, fs);
    // Output bindings take effect at link time, so they must precede LinkProgram. Both names share
    // colour number 0: index 0 is the ordinary colour, index 1 the second blend input.
    if (dual_source) {
        gl.BindFragDataLocationIndexed(program, 0, 0, "frag");
        gl.BindFragDataLocationIndexed(program, 0, 1, "blend_factor");
    }
    gl.LinkProgram(program);
    gl.DeleteShader(vs);
    gl.DeleteShader(fs);
    GLint ok = 0;
    gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok) return program;
    char log[1024] = {};
    gl.GetProgramInfoLog(program, sizeof log, nullptr, log);
    std::printf("kelvane: GL program link failed: %s", log);
    if (gl.DeleteProgram) gl.DeleteProgram(program);
    return 0;
}

// The name stays in *framebuffer even when the check fails, so deleting it is left to the caller.
int gl_check_framebuffer(GLuint* framebuffer, GLuint colour_texture, GLuint depth_stencil) {
    gl.GenFramebuffers(1, framebuffer);
    gl.BindFramebuffer(GL_FRAMEBUFFER, *framebuffer);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_texture, 0);
    if (depth_stencil)
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil);
    gl_last_framebuffer_status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    if (gl_last_framebuffer_status == GL_FRAMEBUFFER_COMPLETE) return 1;
    std::printf("kelvane: GL FBO incomplete (0x%X)\n", gl_last_framebuffer_status);
    return 0;
}

bool gl_clear_surface(GLuint framebuffer, int clear_colour) {
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    // A clear obeys the scissor test and the write masks, so state left by earlier drawing could
    // keep parts of the surface untouched. Nothing is restored afterwards: scissoring stays off
    // and these masks stay open.
    gl.Disable(GL_SCISSOR_TEST);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.ClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    gl.StencilMask(0xFF);
    gl.ClearStencil(0);
    gl.ClearDepth(1.0);
    gl.Clear((clear_colour ? GL_COLOR_BUFFER_BIT : 0) | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    return gl.GetError() == GL_NO_ERROR;
}

int gl_alloc_surface(int width, int height, int clear_colour, GLuint* texture, GLuint* renderbuffer,
                     GLuint* framebuffer) {
    *texture = *renderbuffer = *framebuffer = 0;
    // Old errors are drained first, or the check below would blame this allocation for them.
    while (gl.GetError() != GL_NO_ERROR) {
    }
    *texture = gl_alloc_texture(GL_RGBA8, width, height, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.GenRenderbuffers(1, renderbuffer);
    gl.BindRenderbuffer(GL_RENDERBUFFER, *renderbuffer);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    // An allocation error skips the framebuffer step, which is why *framebuffer can still be 0 in
    // the cleanup.
    bool ok = gl.GetError() == GL_NO_ERROR && gl_check_framebuffer(framebuffer, *texture, *renderbuffer);
    if (ok) ok = gl_clear_surface(*framebuffer, clear_colour);
    if (ok) return 1;
    if (*framebuffer) gl.DeleteFramebuffers(1, framebuffer);
    gl.DeleteRenderbuffers(1, renderbuffer);
    gl.DeleteTextures(1, texture);
    *texture = *renderbuffer = *framebuffer = 0;
    return 0;
}

void gl_mark_dirty_rect(int x0, int y0, int x1, int y1) {
    if (x1 < x0 || y1 < y0) return;
    // A rectangle reaching outside VRAM is cut to it (one that starts beyond
    // the last column or row holds nothing of VRAM), so the upload never
    // reads outside the CPU copy.
    if (x0 > 1023 || y0 > 511 || x1 < 0 || y1 < 0) return;
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, 1023);
    y1 = std::min(y1, 511);
    VramDirtyList& list = vram_dirty_list;
    for (int i = 0; i < list.count; ++i) {
        VramDirtyRect& e = list.rects[i];
        if (x0 >= e.x0 && y0 >= e.y0 && x1 <= e.x1 && y1 <= e.y1) return;
        // The larger rectangle takes over this slot and the scan stops, so later entries it also
        // covers stay listed and overlap it.
        if (x0 <= e.x0 && y0 <= e.y0 && x1 >= e.x1 && y1 >= e.y1) {
            e = {x0, y0, x1, y1, 1};
            return;
        }
        // Corners are inclusive, hence the 1: on equal rows, columns 0..63 and 64..127 touch and
        // become 0..127. Requiring equal rows keeps the union exact, with no clean pixels added.
        if (e.y0 == y0 && e.y1 == y1 && e.x1 >= x0 - 1 && e.x0 <= x1 + 1) {
            e.x0 = std::min(e.x0, x0);
            e.x1 = std::max(e.x1, x1);
            return;
        }
        if (e.x0 == x0 && e.x1 == x1 && e.y1 >= y0 - 1 && e.y0 <= y1 + 1) {
            e.y0 = std::min(e.y0, y0);
            e.y1 = std::max(e.y1, y1);
            return;
        }
    }
    if (list.count < 16) {
        list.rects[list.count++] = {x0, y0, x1, y1, 1};
        return;
    }
    // A full list is uploaded to make room; the append relies on that call bringing count below
    // 16.
    if (gl_renderer_active) {
        gl_upload_dirty_vram();
        list.rects[list.count++] = {x0, y0, x1, y1, 1};
        return;
    }
    // With no active renderer to upload, the 16 entries and the new one collapse into their
    // bounding box, which may take in clean pixels but loses no dirty ones.
    VramDirtyRect box{x0, y0, x1, y1, 1};
    for (int i = 0; i < 16; ++i) {
        const VramDirtyRect& e = list.rects[i];
        box = {std::min(box.x0, e.x0), std::min(box.y0, e.y0), std::max(box.x1, e.x1), std::max(box.y1, e.y1), 1};
    }
    list.rects[0] = box;
    list.count = 1;
}

void GlGrowRect::grow(int ax0, int ay0, int ax1, int ay1) { gl_dirty_rect_union(this, ax0, ay0, ax1, ay1); }

// Clamping comes before the emptiness test, so a rectangle wholly outside VRAM turns inside out
// and is dropped: columns 1100..1200 become 1100..1023.
void gl_dirty_rect_union(GlGrowRect* record, int x0, int y0, int x1, int y1) {
    if (!record) return;
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, 1023);
    y1 = std::min(y1, 511);
    if (x1 < x0 || y1 < y0) return;
    record->x0 = std::min(record->x0, x0);
    record->y0 = std::min(record->y0, y0);
    record->x1 = std::max(record->x1, x1);
    record->y1 = std::max(record->y1, y1);
}

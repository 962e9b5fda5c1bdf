// The render passes' GL building blocks: surfaces made and kept while their
// size stays the same, blits between framebuffers, read-backs of the pass
// rectangle, and the lookup of a native-wide surface by display x.
#include "gl/gl_internal.h"
#include "gl/raster/gl_route.h"
#include "gl/raster/gl_wide.h"
#include "gl/pass/pass_internal.h"

#include <cstdio>
#include <cstdlib>

namespace {
int refuse_framebuffers = 0;  // test seam
}  // namespace

// GL can hold several error flags at once, so the first is kept and the rest are drained. The
// limit of 16 further reads stops a context that keeps reporting errors from hanging the loop. The
// answer is 0 when GetError is not loaded.
u32 pass_take_gl_error() {
    if (!gl.GetError) return 0;
    const GLenum first = gl.GetError();
    if (first != GL_NO_ERROR)
        for (int i = 0; i < 16 && gl.GetError() != GL_NO_ERROR; ++i) {
        }
    return first;
}

// Zero names and unloaded entry points are skipped, so an empty surface may be deleted again. The
// reset also clears w and h, which makes the next pass_framebuffer call rebuild it.
void pass_surface_delete(PassSurface& s) {
    if (gl.DeleteFramebuffers && s.framebuffer) gl.DeleteFramebuffers(1, &s.framebuffer);
    if (gl.DeleteTextures && s.texture) gl.DeleteTextures(1, &s.texture);
    if (gl.DeleteRenderbuffers && s.renderbuffer) gl.DeleteRenderbuffers(1, &s.renderbuffer);
    s = PassSurface{};
}

int pass_framebuffer(PassSurface& s, bool depth_stencil, int w, int h, GLenum internal_format, GLenum format,
                     GLenum type) {
    // The pixel format is not compared, so a surface must be asked for with the same format each
    // time.
    if (s.framebuffer && s.w == w && s.h == h && (s.renderbuffer != 0) == depth_stencil) return 1;
    PassBeginDiag& d = pass_state.diag;
    // Older errors are drained here so that the check after creation sees only errors this surface
    // caused.
    d.gl_error_before = pass_take_gl_error();
    pass_surface_delete(s);
    ++pass_state.fbo_creations;
    // A gl_max_dim of 0 means no known limit. The old surface is already gone, so a refusal leaves
    // an empty one.
    if (refuse_framebuffers || w <= 0 || h <= 0 ||
        (gl_r.gl_max_dim > 0 && (w > gl_r.gl_max_dim || h > gl_r.gl_max_dim))) {
        // What GL answers for a size beyond its limit.
        d.gl_error = GL_INVALID_VALUE;
        d.fbo_status = 0;
        return 0;
    }
    s.texture = gl_alloc_texture(internal_format, w, h, format, type);
    if (depth_stencil) {
        gl.GenRenderbuffers(1, &s.renderbuffer);
        gl.BindRenderbuffer(GL_RENDERBUFFER, s.renderbuffer);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
        gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    const int complete = gl_check_framebuffer(&s.framebuffer, s.texture, s.renderbuffer);
    d.fbo_status = gl_last_framebuffer_status;
    d.gl_error = pass_take_gl_error();
    // An error counts as failure even when the framebuffer is complete.
    if (!complete || d.gl_error != GL_NO_ERROR) {
        pass_surface_delete(s);
        return 0;
    }
    s.w = w;
    s.h = h;
    return 1;
}

void pass_blit(GLuint read_fb, GLuint draw_fb, int sx, int sy, int dx, int dy, int w, int h, GLbitfield mask) {
    gl_flush_wide_queue();
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, read_fb);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fb);
    // The scissor test would clip the blit, and it stays off afterwards. Both framebuffer bindings
    // end at 0, so callers bind their own again.
    gl.Disable(GL_SCISSOR_TEST);
    gl.BlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, mask, GL_NEAREST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

namespace {
// Grows a read-back buffer by free and malloc; false when it cannot.
bool grow(void** buffer, u64* size, u64 wanted) {
    // The old contents are not kept when the buffer grows, and a larger buffer is never shrunk.
    if (*size >= wanted && *buffer) return true;
    std::free(*buffer);
    *buffer = std::malloc(wanted);
    *size = *buffer ? wanted : 0;
    return *buffer != nullptr;
}
}  // namespace

void pass_readback_buffer(u8** colour, u64* colour_size, u16** raw, u64* raw_size) {
    const PassRect& r = pass_state.rect;
    const int s = gl_r.target_scale;
    const u64 cw = static_cast<u64>(r.w) * s, ch = static_cast<u64>(r.h) * s;
    gl_flush_wide_queue();
    void* c = *colour;
    void* w = *raw;
    // Failure shows as a null pointer with size 0, and each buffer is read on its own. A 320x240
    // rectangle at scale 4 needs 1280 * 960 * 4 = 4915200 colour bytes and 153600 raw bytes.
    const bool have_colour = grow(&c, colour_size, cw * ch * 4), have_raw = grow(&w, raw_size, u64(r.w) * r.h * 2);
    *colour = static_cast<u8*>(c);
    *raw = static_cast<u16*>(w);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    if (have_colour) {
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.target_fb);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        gl.ReadPixels(r.x * s, r.y * s, static_cast<GLsizei>(cw), static_cast<GLsizei>(ch), GL_RGBA, GL_UNSIGNED_BYTE,
                      *colour);
    }
    if (have_raw) {
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.native_fb);
        // With an alignment of 4, a raw row of odd width would be padded, for example 321 pixels
        // from 642 to 644 bytes, and overrun the buffer.
        gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
        gl.ReadPixels(r.x, r.y, r.w, r.h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, *raw);
    }
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

GLuint pass_wide_framebuffer(int display_x) {
    return gl_wide_surface_width() > 0 ? gl_wide_framebuffer_for_key(display_x) : 0;
}

// Only creation fails while this is set; a surface that already matches is still accepted.
void pass_test_refuse_framebuffers(int on) { refuse_framebuffers = on != 0; }

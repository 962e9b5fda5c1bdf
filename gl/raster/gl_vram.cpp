// The VRAM target's writes outside primitive drawing (fill, copy) and the
// mirror between it and the CPU copy of VRAM: dirty areas up, the packed
// picture down, the mask stencil rebuilt from the colour's mask bits.
#include "gl/gl_internal.h"
#include "gl/raster/gl_raster.h"
#include "gl/raster/gl_route.h"
#include "gl/raster/gl_wide.h"
#include "gl/gl_frame.h"
#include "gl/gl_peek.h"
#include "gl/present/present.h"
#include "gl/hd_textures.h"
#include "gl/raster/hires_windows.h"
#include "gl/present/present_stage.h"
#include "gl/thread/render_commands.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/display.h"
#include "gpu/sw_raster.h"
#include "textures/hd_track.h"
#include "config/env_switch.h"
#include "platform/host_window.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Upload counters (written where the uploads run, the render thread in
// threaded mode; read by the emulation thread's cadence line).
const EnvFlag g_upload_perf{"PSX_RUNTIME_PERF_DIAG", EnvRule::OnUnlessEmptyOrLeadingZero};
// Running totals in the order upload calls, rectangles, pixels, conversion ticks, texture ticks,
// draw ticks; gl_upload_perf_stats copies them out in that order. The additions are relaxed, so
// each total is right on its own, but a reader may catch one call's six additions half done.
std::atomic<u64> g_upload_counts[6];

void add_upload_count(int i, u64 v) { g_upload_counts[i].fetch_add(v, std::memory_order_relaxed); }

// Leaves the VRAM target bound with a viewport over the whole picture. Scissor and colour mask are
// the caller's to set, and the caller binds framebuffer 0 again when done.
void bind_target() {
    const int s = gl_r.target_scale;
    gl.BindFramebuffer(GL_FRAMEBUFFER, gl_r.target_fb);
    gl.Viewport(0, 0, 1024 * s, 512 * s);
}

// Two triangles over the corners, in native VRAM pixels. The vertex array stays bound, because
// gl_draw_vram_rect_on draws the same six vertices twice before unbinding it.
void upload_quad(float x0, float y0, float x1, float y1) {
    const float v[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
    gl.BindVertexArray(gl_r.upload_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, gl_r.upload_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
}

// Stencil state of one pass of a masked copy (bit 0 is the mask bit).
void copy_stencil_pass(int pass, int mask_set, int mask_check) {
    if (mask_check) {
        // Only pixels whose mask bit is still 0 pass. The reference has to stay 0 for that test,
        // so GL_REPLACE could only write 0; inverting a bit known to be 0 sets it to 1 instead.
        gl.StencilFunc(GL_EQUAL, 0, 1);
        const bool sets = pass == 2 || mask_set;
        gl.StencilOp(GL_KEEP, GL_KEEP, sets ? GL_INVERT : GL_KEEP);
    } else {
        // Without the check every pixel passes and takes the reference as its new mask bit: 1 in
        // pass 2 or when mask_set is on, otherwise 0, which also clears a bit left from earlier
        // drawing.
        gl.StencilFunc(GL_ALWAYS, pass == 2 || mask_set ? 1 : 0, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

// The pieces of a w x h rectangle at (x, y) once it wraps at the VRAM edges,
// each with its offset inside the rectangle.
using Piece = GlCopyPiece;
// Returns how many pieces were written to out, 0 to 4, as inclusive starts with sizes. A 100 x 20
// rectangle at (1000, 500) gives 24 x 12 at (1000, 500), 76 x 12 at (0, 500), 24 x 8 at (1000, 0)
// and 76 x 8 at (0, 0), with offsets (0, 0), (24, 0), (0, 12) and (24, 12). A width or height of 0
// or less gives no pieces.
int wrap_pieces(int x, int y, int w, int h, Piece out[4]) {
    // Masking also brings negative positions into range: -1 becomes 1023.
    x &= 1023;
    y &= 511;
    w = std::min(w, 1024);
    h = std::min(h, 512);
    const int w1 = std::min(w, 1024 - x), w2 = w - w1, h1 = std::min(h, 512 - y), h2 = h - h1;
    const Piece all[4] = {{x, y, w1, h1, 0, 0}, {0, y, w2, h1, w1, 0}, {x, 0, w1, h2, 0, h1}, {0, 0, w2, h2, w1, h1}};
    int n = 0;
    for (const Piece& p : all)
        if (p.w > 0 && p.h > 0) out[n++] = p;
    return n;
}

void count_tiles_and_readback(int x0, int y0, int x1, int y1) {
    // Corners are inclusive. The read-back area grows only while the GL side is the authority,
    // since reading back at other times would overwrite the exact CPU copy. Callers still have to
    // set readback_needed, as gl_readback_vram wants both.
    gl_r.resolve_rect.grow(x0, y0, x1, y1);
    if (!gl_display24() && !gl_cpu_authoritative()) gl_r.readback_rect.grow(x0, y0, x1, y1);
}

// The 24-bit (movie) display: while it lasts the CPU copy is the authority
// and the region the movie was shown in is remembered, to be blanked on the
// GL side when the display leaves 24-bit mode.
struct Display24 {
    // Changed only by gl_sync_display_depth, so it tells what the display was at the last sync and
    // not what it is at this moment.
    bool active = false;
    GlGrowRect region;
};
Display24 d24;

// The displayed area in 16-bit VRAM pixels: x, y, width l, height f.
void displayed_area(int* x, int* y, int* l, int* f) {
    DisplayArea a;
    // A 24-bit pixel takes three bytes and a VRAM pixel two, so a display 320 wide covers (960 +
    // 1) / 2 = 480 columns; the added 1 rounds odd widths up. The minimum sizes keep the area from
    // being empty.
    gpu_get_display_area(&a);
    *x = a.display_x & 1023;
    *y = a.display_y & 511;
    *l = std::max((a.width * 3 + 1) / 2, 8);
    *f = std::max(a.height, 1);
}

}  // namespace

int gl_display24() { return d24.active ? 1 : 0; }

// Adds the area now on display to the region that is blanked when the movie ends. It runs while
// the movie plays because the display may move between buffers, and each place shown has to be
// remembered.
void gl_upload_region_check() {
    if (!d24.active || render_thread_is_current()) return;
    int x, y, l, f;
    displayed_area(&x, &y, &l, &f);
    d24.region.grow(x, y, std::min(x + l - 1, 1023), std::min(y + f - 1, 511));
}

// Tells a movie frame from other uploads by its size and by whether it touches the displayed area.
// Uploads no larger than 256 in both directions are refused at once.
bool gl_upload_is_video_frame(int x, int y, int w, int h) {
    if (!gpu_display_is_24bit() || w <= 0 || h <= 0 || (w <= 256 && h <= 256)) return false;
    int ax, ay, l, f;
    displayed_area(&ax, &ay, &l, &f);
    const bool overlaps = x < ax + l && ax < x + w && y < ay + f && ay < y + h;
    if (!overlaps) return false;
    // Either the height is near the display's and the width at least three quarters of it, or the
    // upload covers half the displayed area. For an area of 480 x 240 that means a height of 232
    // to 256 with a width of 360 or more, or at least 57600 pixels. The products are 64-bit so
    // that large sizes cannot overflow.
    return (h >= f - 8 && h <= f + 16 && w >= 3 * l / 4) || s64{w} * h >= s64{l} * f / 2;
}

void gl_draw_vram_rect(GLuint texture, int x, int y, int w, int h, int div, int off_x, int off_y, int mask_set,
                       int mask_check) {
    gl_draw_vram_rect_on(gl_r.target_fb, 0, 1024, gl_r.target_scale, texture, x, y, w, h, div, off_x, off_y,
                         mask_set, mask_check);
}

// Draws part of a texture into a surface that shows `columns` native columns starting at `origin`,
// each s pixels wide. The rectangle is in native VRAM pixels. Mask bits are written to the stencil
// along with the colour, so later mask checks see the result. Framebuffer 0 and program 0 are
// bound afterwards, with scissor and stencil tests off.
void gl_draw_vram_rect_on(GLuint framebuffer, int origin, int columns, int s, GLuint texture, int x, int y, int w,
                          int h, int div, int off_x, int off_y, int mask_set, int mask_check) {
    // Any surface but the VRAM target needs its own scale and origin in the uniforms, and
    // gl_route_end ends that once both passes are drawn.
    const bool vram = framebuffer == gl_r.target_fb;
    if (!vram) gl_set_surface_uniforms(s, origin, columns);
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.Viewport(0, 0, columns * s, 512 * s);
    gl.Enable(GL_SCISSOR_TEST);
    // With origin 320 and s 4, a rectangle 16 wide at x 352 starts at pixel (352 - 320) * 4 = 128
    // and is 64 pixels wide.
    gl.Scissor((x - origin) * s, y * s, w * s, h * s);
    gl.Disable(GL_BLEND);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.UseProgram(gl_r.upload_program);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.Uniform1i(gl_r.up_src, 0);
    gl.Uniform1i(gl_r.up_src_div, div);
    gl.Uniform2i(gl_r.up_src_off, off_x, off_y);
    gl.Uniform1i(gl_r.up_maskset, mask_set);
    upload_quad(static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + w), static_cast<float>(y + h));
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(1);
    // One draw can write only one stencil value, while the copied texels may need mask bit 0 or 1.
    // Two passes over the same quad, told apart by up_stp_pass, give each its own stencil state.
    for (int pass = 1; pass <= 2; ++pass) {
        gl.Uniform1i(gl_r.up_stp_pass, pass);
        copy_stencil_pass(pass, mask_set, mask_check);
        gl.DrawArrays(GL_TRIANGLES, 0, 6);
    }
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindVertexArray(0);
    if (!vram) gl_route_end();
    gl.UseProgram(0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Sends every staged CPU write to the GL side: as RGBA drawn into the scaled target and the
// windows, and as raw 16-bit values into the integer texture. Without a GL side or a CPU copy the
// list is just emptied.
void gl_upload_dirty_vram() {
    if (!gl_r.gl_ready || !gl_state.vram_cpu) {
        vram_dirty_list.count = 0;
        return;
    }
    if (!vram_dirty_list.count) return;
    const bool perf = g_upload_perf.on();
    // What the batches hold was drawn before these CPU writes.
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_flush_wide_queue();
    // The list is copied and emptied before anything is drawn, so a rectangle marked during the
    // loop stays for the next call. The local array holds 16 entries, so the list's count must
    // never exceed that.
    VramDirtyRect rects[16];
    const int n = vram_dirty_list.count;
    std::copy(vram_dirty_list.rects, vram_dirty_list.rects + n, rects);
    vram_dirty_list.count = 0;
    u64 pixels = 0, convert = 0, tex = 0, draw = 0;
    // The staging rows are packed tightly at four bytes a pixel, which these two settings
    // describe.
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (int i = 0; i < n; ++i) {
        const VramDirtyRect& r = rects[i];
        const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
        const u64 t0 = perf ? host_get_performance_counter() : 0;
        // Staging is refilled for each rectangle and must have room for the largest; a state load
        // stages all 1024 x 512 pixels as one.
        u32* out = gl_r.staging;
        for (int y = r.y0; y <= r.y1; ++y) {
            const u16* row = gl_state.vram_cpu + y * 1024;
            for (int x = r.x0; x <= r.x1; ++x) {
                const u32 p = row[x];
                // Each 5-bit channel times 8, with the mask bit as alpha 0 or 255. The value
                // 0xFC1F has red 31, green 0, blue 31 and the mask bit, and becomes 0xFFF800F8.
                const u32 red = (p & 31) * 8, green = ((p >> 5) & 31) * 8, blue = ((p >> 10) & 31) * 8;
                *out++ = red | green << 8 | blue << 16 | ((p & 0x8000) ? 0xFF000000u : 0u);
            }
        }
        const u64 t1 = perf ? host_get_performance_counter() : 0;
        gl.BindTexture(GL_TEXTURE_2D, gl_r.vram_rgba);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, gl_r.staging);
        // The raw values go up straight from the CPU copy, without staging. Its rows are 1024
        // pixels apart whatever the rectangle's width, hence the row length, which has to be put
        // back to 0 before the next rectangle's tight staging rows.
        gl.BindTexture(GL_TEXTURE_2D, gl_r.vram_r16);
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 2);
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                         gl_state.vram_cpu + r.y0 * 1024 + r.x0);
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
        const u64 t2 = perf ? host_get_performance_counter() : 0;
        // Mask set and mask check are both 0: CPU data replaces what is there, and its own bit 15
        // alone decides the new mask bits. The divisor makes one native texel cover target_scale x
        // target_scale pixels.
        gl_draw_vram_rect(gl_r.vram_rgba, r.x0, r.y0, w, h, gl_r.target_scale, 0, 0, 0, 0);
        gl_upload_windows(gl_r.vram_rgba, r.x0, r.y0, w, h);
        coh_append(COH_FLUSH, r.x0, r.y0, r.x1, r.y1);
        if (perf) {
            // These are the times the calls took on this thread; work the GPU does later is not in
            // them.
            const u64 t3 = host_get_performance_counter();
            pixels += static_cast<u64>(w) * static_cast<u64>(h);
            convert += t1 - t0;
            tex += t2 - t1;
            draw += t3 - t2;
        }
    }
    if (perf) {
        add_upload_count(0, 1);
        add_upload_count(1, static_cast<u64>(n));
        add_upload_count(2, pixels);
        add_upload_count(3, convert);
        add_upload_count(4, tex);
        add_upload_count(5, draw);
    }
}

void gl_upload_perf_stats(GlUploadPerfStats* out) {
    if (!out) return;
    u64 v[6];
    for (int i = 0; i < 6; ++i) v[i] = g_upload_counts[i].load(std::memory_order_relaxed);
    *out = GlUploadPerfStats{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Converts a native rectangle of the scaled target into 16-bit pixels in native_fb and leaves that
// framebuffer bound, which pack_rect relies on for its read. The target itself is not changed.
void gl_pack_rect(int x, int y, int w, int h) {
    gl.BindFramebuffer(GL_FRAMEBUFFER, gl_r.native_fb);
    gl.Viewport(0, 0, 1024, 512);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(x, y, w, h);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.UseProgram(gl_r.pack_program);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, gl_r.target_tex);
    gl.Uniform1i(gl_r.pack_hr, 0);
    gl.Uniform1i(gl_r.pack_scale, gl_r.target_scale);
    // The three vertices come with no buffers at all. The scissor set above is what limits the
    // output to the rectangle.
    gl.BindVertexArray(gl_r.empty_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindVertexArray(0);
    gl.Disable(GL_SCISSOR_TEST);
    gl.UseProgram(0);
}

namespace {

const EnvFlag g_pbo_upload{"PSX_GL_PBO_UPLOAD", EnvRule::OnUnlessEmptyOrLeadingZero};

// The refusal is final as far as unpack_buffer goes: with the flag set it makes no further
// attempt, and gl_upload_cpu_rect_r16 uploads from memory from then on.
void refuse_unpack_buffer() {
    if (gl_r.unpack_buffer) gl.DeleteBuffers(1, &gl_r.unpack_buffer);
    gl_r.unpack_buffer = 0;
    gl_r.unpack_buffer_refused = true;
    std::printf("kelvane: GL pixel-unpack buffer refused; VRAM uploads stay direct\n");
}

// The pixel-unpack buffer, made on first use; false once it was refused.
bool unpack_buffer() {
    if (!gl_r.unpack_buffer && !gl_r.unpack_buffer_refused) {
        gl.GenBuffers(1, &gl_r.unpack_buffer);
        if (!gl_r.unpack_buffer) refuse_unpack_buffer();
    }
    return gl_r.unpack_buffer != 0;
}

}  // namespace

// Refreshes only the raw 16-bit texture from the CPU copy; the scaled target and the dirty list
// are untouched. The corners are inclusive and must lie inside VRAM, as nothing here clamps them.
void gl_upload_cpu_rect_r16(int x0, int y0, int x1, int y1) {
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    const u16* first = gl_state.vram_cpu + y0 * 1024 + x0;
    gl.BindTexture(GL_TEXTURE_2D, gl_r.vram_r16);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 2);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    bool uploaded = false;
    if (g_pbo_upload.on() && unpack_buffer()) {
        // The CPU copy from the rectangle's first pixel to its last, rows
        // 2048 bytes apart; a store the driver cannot give drops the buffer.
        const GLsizeiptr bytes = GLsizeiptr{h - 1} * 2048 + GLsizeiptr{w} * 2;
        // Errors left by earlier calls are cleared first, or the check after BufferData would
        // blame the buffer for them.
        while (gl.GetError() != GL_NO_ERROR) {
        }
        gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, gl_r.unpack_buffer);
        // BufferData copies the bytes before it returns, so the CPU copy may change right after.
        // The length stops at the last pixel: 16 x 2 pixels take 2048 + 32 = 2080 bytes. Counting
        // full rows could read past the end of the CPU copy for a rectangle at its bottom.
        gl.BufferData(GL_PIXEL_UNPACK_BUFFER, bytes, first, GL_STREAM_DRAW);
        if (gl.GetError() == GL_NO_ERROR) {
            // With an unpack buffer bound the pointer is an offset into it, so nullptr means its
            // first byte. The row length of 1024 still applies.
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, nullptr);
            uploaded = true;
        }
        // Has to come before the direct upload below, which would otherwise have its memory
        // address taken as a buffer offset.
        gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        if (!uploaded) refuse_unpack_buffer();
    }
    if (!uploaded) gl.TexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, first);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.BindTexture(GL_TEXTURE_2D, 0);
}

// Packs a native rectangle and reads it into rows of `pitch` pixels at out.
static void pack_rect(int x, int y, int w, int h, u16* out, int pitch) {
    // This leaves native_fb bound, and the ReadPixels call reads from it.
    gl_pack_rect(x, y, w, h);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    // A pitch of 1024 lets gl_readback_vram write in place into the CPU copy; gl_fbo_read_logged
    // passes the rectangle's own width to get tight rows.
    gl.PixelStorei(GL_PACK_ROW_LENGTH, pitch);
    gl.ReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Brings the CPU copy up to date with what was drawn, reading only the area collected in
// readback_rect. Nothing is read unless readback_needed is set too; afterwards both are cleared.
void gl_readback_vram() {
    if (!gl_r.gl_ready || !gl_state.vram_cpu) return;
    if (gl_hd_cpu_authoritative() || gl_cpu_authoritative() || d24.active) {
        // The CPU copy is exact already: nothing drawn is waiting for it.
        gl_r.readback_rect.clear();
        gl_r.readback_needed = false;
        return;
    }
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    // Staged CPU writes must reach the target before it is read. Otherwise the read would put the
    // older pixels over them in the CPU copy.
    gl_upload_dirty_vram();
    if (!gl_r.readback_needed || gl_r.readback_rect.empty()) return;
    const GlGrowRect r = gl_r.readback_rect;
    pack_rect(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, gl_state.vram_cpu + r.y0 * 1024 + r.x0, 1024);
    coh_append(COH_ENSURE, r.x0, r.y0, r.x1, r.y1);
    gl_r.readback_rect.clear();
    gl_r.readback_needed = false;
}

// Returns 1 when the read is done or queued, 0 for a null or out-of-range request. After a queued
// read `out` is filled later, so it must stay valid until the render thread has handled the
// record.
int gl_fbo_peek_queued(int x, int y, int w, int h, u16* out) {
    if (!out || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) return 0;
    // Behind a running render thread the read is one more record: the pixels
    // reach `out` in order with the drawing queued before it, and the render
    // thread keeps the context. A refused record borrows it and reads now.
    if (render_should_queue()) {
        if (void* p = render_ring_reserve(RENDER_CMD_FBO_PEEK, 0, sizeof(RenderFboPeekPayload))) {
            const RenderFboPeekPayload peek{x, y, w, h, static_cast<u64>(reinterpret_cast<uintptr_t>(out))};
            std::memcpy(p, &peek, sizeof peek);
            render_ring_commit();
            return 1;
        }
    }
    return gl_fbo_read_logged(x, y, w, h, out, COH_PEEK);
}

// Reads drawn pixels into the caller's tight rows of w pixels and leaves readback_rect alone, so
// the CPU copy is still due its own read-back. The rectangle must lie wholly inside VRAM; one that
// would wrap is refused.
int gl_fbo_read_logged(int x, int y, int w, int h, u16* out, u8 kind) {
    render_sync_point("fbo_peek");
    if (!gl_r.gl_ready || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) return 0;
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    pack_rect(x, y, w, h, out, w);
    coh_append(kind, x, y, x + w - 1, y + h - 1);
    return 1;
}

int gl_hires_read_scale() { return std::max(1, gl_r.gl_hires_window ? gl_state.scale : gl_r.target_scale); }

// Reads a native rectangle at full scaled resolution as opaque BGRA. Returns the number of pixels,
// or 0 when the request is refused or no single window holds it; the size outputs are written only
// on success.
int gl_read_hires_rect(int x, int y, int w, int h, u32* out, int pitch_bytes, int capacity_pixels, int* out_w,
                       int* out_h) {
    // In window mode VRAM stays at 1x and the scaled pixels live in the
    // windows: the rectangle is read from the one window that holds it.
    const bool windowed = gl_r.gl_hires_window != 0;
    const int s = gl_hires_read_scale();
    // At scale 4 a 320 x 240 rectangle becomes 1280 x 960, so it asks for a capacity of at least
    // 1228800 pixels and a pitch of at least 5120 bytes. The pitch must be a multiple of 4 because
    // GL counts row length in whole pixels.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || !out || !gl_r.gl_ready || !gl_renderer_active || x + w > 1024 ||
        y + h > 512 || s64{capacity_pixels} < s64{w} * s * h * s || pitch_bytes % 4 || pitch_bytes < w * s * 4)
        return 0;
    gl_count_flush_site(1, 6342);
    gl_flush_flat_batch();
    gl_count_flush_site(0, 6343);
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    GLuint source = gl_r.target_fb;
    int column = x;
    if (windowed) {
        gl_flush_wide_queue();
        const HighResWindow* holder = nullptr;
        for (int i = 0; i < present_hires_window_count() && !holder; ++i) {
            const HighResWindow* win = present_hires_window(i);
            // A window's x1 is one past its last column. Only columns are compared, since windows
            // are as tall as VRAM, and a rectangle lying across two windows finds no holder.
            if (win && win->x0 <= x && x + w <= win->x1) holder = win;
        }
        if (!holder) return 0;
        source = holder->framebuffer;
        column = x - holder->x0;
    }
    // The caller's read state is saved here and put back after the read. The pack buffer must be
    // unbound in between, or `out` would be taken as an offset into it.
    GLint read_fb = 0, pack_buffer = 0, row_length = 0, alignment = 4;
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
    gl.GetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    gl.GetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
    gl.GetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, source);
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, pitch_bytes / 4);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.ReadPixels(column * s, y * s, w * s, h * s, GL_BGRA, GL_UNSIGNED_BYTE, out);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, row_length);
    gl.PixelStorei(GL_PACK_ALIGNMENT, alignment);
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_buffer));
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb));
    for (int row = 0; row < h * s; ++row) {
        u32* p = out + static_cast<size_t>(row) * (pitch_bytes / 4);
        // Alpha carries the mask bit here, which would make most pixels transparent to a reader of
        // the picture.
        for (int i = 0; i < w * s; ++i) p[i] |= 0xFF000000u;
    }
    if (out_w) *out_w = w * s;
    if (out_h) *out_h = h * s;
    return w * s * h * s;
}

// Captures from the GL side when it can, and otherwise renders from the CPU copy, which is first
// brought up to date. A 24-bit display takes the second way, as the CPU copy is the authority
// then.
int capture_display_hires(u32* out, int pitch_bytes, int x, int y, int w, int h) {
    render_sync_point("capture_display_hires");
    const int s = gl_hires_read_scale();
    if (w <= 0 || h <= 0 || !out || s64{pitch_bytes} < s64{w} * s * 4) return 0;
    // Comes before the choice below so that entering or leaving 24-bit mode is already handled
    // when the pixels are read.
    gl_sync_display_depth();
    if (pitch_bytes % 4 == 0 && gl_renderer_active && gl_r.gl_ready && !gpu_display_is_24bit()) {
        const int capacity = static_cast<int>(std::min<s64>(s64{pitch_bytes / 4} * h * s, 0x7FFFFFFF));
        const int read = gl_read_hires_rect(x, y, w, h, out, pitch_bytes, capacity, nullptr, nullptr);
        if (read > 0) return read;
    }
    gl_readback_vram();
    return sw_render_display_hires(out, pitch_bytes, x, y, w, h);
}

// Entering a 24-bit display brings the CPU copy up to date once (it is the
// authority while the movie plays); leaving it blanks the region the movie
// was shown in on the GL side (colour, mask bit and stencil 0) and marks it
// stale, so the next read-back gives the CPU copy the same black.
void gl_sync_display_depth() {
    if (!gl_r.gl_ready || !gl_state.vram_cpu) return;
    // On the render thread this is 0 whatever the display shows, so a call there cannot enter the
    // 24-bit state.
    const bool now = !render_thread_is_current() && gpu_display_is_24bit() != 0;
    if (now && !d24.active) {
        // Staged CPU writes go up with the read-back's upload rather than
        // being dropped: they are not the movie's.
        gl_readback_vram();
        d24.region.clear();
    } else if (!now && d24.active) {
        // Cleared before the blanking because gl_clear_rect adds to the read-back area only while
        // gl_display24() is 0. Left set, the CPU copy would never receive the black.
        d24.active = false;
        if (!d24.region.empty()) {
            gl_count_flush_site(1, 5593);
            gl_flush_flat_batch();
            gl_count_flush_site(0, 5594);
            gl_flush_textured_batch();
            const GlGrowRect r = d24.region;
            bind_target();
            gl.Enable(GL_SCISSOR_TEST);
            gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            gl_clear_rect(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, 0.0f, 0.0f, 0.0f);
            gl.Disable(GL_SCISSOR_TEST);
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
            // The clear has only grown the read-back area; without this flag gl_readback_vram
            // would skip it.
            if (!gl_hd_cpu_authoritative() && !gl_cpu_authoritative()) gl_r.readback_needed = true;
            gl_mark_present_tiles(r.x0, r.y0, r.x1, r.y1);
            d24.region.clear();
        }
        // After the blanking, so that writes staged by the CPU land on top of the black and are
        // not wiped by it.
        gl_upload_dirty_vram();
        gpu_clear_fmv_upload_edge();
        invalidate_present();
    }
    // Set last on entry: gl_readback_vram returns early once this is on, and the read above would
    // do nothing.
    d24.active = now;
}

void flush_cpu_uploads() {
    render_sync_point("flush_cpu_uploads");
    gl_upload_dirty_vram();
}
void sync_cpu() {
    render_sync_point("sync_cpu");
    gl_readback_vram();
}

// Turning it on drops any pending read-back, which would otherwise write GL pixels over a CPU copy
// that is now the authority. Returns the new state as 0 or 1.
int set_cpu_auth_dual(int on) {
    render_sync_point("set_cpu_auth_dual");
    gl_r.dual_raster = on ? 1 : 0;
    if (on) {
        gl_r.readback_rect.clear();
        gl_r.readback_needed = false;
    }
    return gl_r.dual_raster;
}

int gl_cpu_authoritative() { return gl_r.dual_raster; }

// Sets or clears the present bits of the 16 x 16 tiles an inclusive rectangle touches, even those
// it covers only in part. Columns 30 to 33 touch tiles 1 and 2. Parts outside VRAM are cut off,
// and an empty rest changes nothing.
void gl_present_tiles(int x0, int y0, int x1, int y1, int set) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, 1023);
    y1 = std::min(y1, 511);
    if (x1 < x0 || y1 < y0) return;
    for (int ty = y0 / 16; ty <= y1 / 16; ++ty)
        for (int tx = x0 / 16; tx <= x1 / 16; ++tx) {
            // A row's 64 tiles share one 64-bit word, so the shifted 1 must be 64-bit as well for
            // tiles from 32 up.
            if (set)
                gl_r.present_dirty_tiles[ty] |= 1ull << tx;
            else
                gl_r.present_dirty_tiles[ty] &= ~(1ull << tx);
        }
    if (set) present_count_dirty_mark();
}

int gl_ensure_scratch_texture(int width, int height) {
    return gl_grow_scratch("copy/stencil scratch", width, height, &gl_r.copy_tex, &gl_r.copy_fb, &gl_r.copy_w,
                           &gl_r.copy_h, &gl_r.copy_refusal_printed);
}

// Makes a scratch texture at least as large as asked; it grows and never shrinks. With 1024 x 256
// held and 512 x 512 asked for, the new one is 1024 x 512. Growing loses the old contents. Returns
// 0 when the size cannot be had.
int gl_grow_scratch(const char* label, int need_w, int need_h, GLuint* texture, GLuint* framebuffer, s32* width,
                    s32* height, bool* warned) {
    if (need_w <= *width && need_h <= *height) return 1;
    const int w = std::max(need_w, *width), h = std::max(need_h, *height);
    // Over the GPU limit the present texture is kept and still serves smaller requests. The
    // message is printed once for each `warned` flag, and a limit of 0 switches this test off.
    if (gl_r.gl_max_dim > 0 && (w > gl_r.gl_max_dim || h > gl_r.gl_max_dim)) {
        if (!*warned)
            std::printf("kelvane: GL %s %dx%d refused (GPU limit %d); kept at %dx%d\n", label, w, h, gl_r.gl_max_dim,
                        *width, *height);
        *warned = true;
        return 0;
    }
    if (*framebuffer) gl.DeleteFramebuffers(1, framebuffer);
    if (*texture) gl.DeleteTextures(1, texture);
    *texture = gl_alloc_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    *framebuffer = 0;
    // After a failed allocation the names and sizes are all 0, so the next request starts from
    // nothing and tries again.
    if (!gl_check_framebuffer(framebuffer, *texture, 0)) {
        gl.DeleteFramebuffers(1, framebuffer);
        gl.DeleteTextures(1, texture);
        *framebuffer = *texture = 0;
        *width = *height = 0;
        return 0;
    }
    *width = w;
    *height = h;
    return 1;
}

void gl_rebuild_mask_stencil_full(GLuint framebuffer, int width, int height) {
    gl_stencil_from_alpha(framebuffer, width, height, 0, 0, width, height);
}

// Runs once until something clears stencil_rebuilt. Queued wide drawing goes out first, because
// the stencil is derived from the colour already in each surface.
void gl_rebuild_stencil_all() {
    if (gl_r.stencil_rebuilt || !gl_r.gl_ready) return;
    gl_flush_wide_queue();
    const int v = gl_r.target_scale;
    gl_rebuild_mask_stencil_full(gl_r.target_fb, 1024 * v, 512 * v);
    // The windows and the native-wide surfaces keep their own mask stencil.
    const int s = std::max(gl_state.scale, 1);
    if (gl_r.gl_hires_window)
        for (int i = 0; i < present_hires_window_count(); ++i) {
            const HighResWindow& w = *present_hires_window(i);
            gl_rebuild_mask_stencil_full(w.framebuffer, (w.x1 - w.x0) * s, 512 * s);
        }
    for (int i = 0; i < GL_WIDE_SURFACES; ++i) {
        const GlWideSurfaceInfo info = gl_wide_surface_info(i);
        if (info.framebuffer) gl_rebuild_mask_stencil_full(info.framebuffer, gl_wide_surface_width() * s, 512 * s);
    }
    gl_r.stencil_rebuilt = true;
}

// ---- fill and copy on the VRAM target ----

int gl_clear_rect(int x, int y, int w, int h, float r, float g, float b) {
    // Clears to a colour with mask bit 0. The VRAM target must be bound and the scissor test on,
    // since the scissor alone keeps the clear inside the rectangle. Always returns 0.
    if (w <= 0 || h <= 0) return 0;
    const int s = gl_r.target_scale;
    gl.Scissor(x * s, y * s, w * s, h * s);
    gl.ClearColor(r, g, b, 0.0f);
    // Clear obeys the stencil write mask, and the masked draws leave that at 1.
    gl.StencilMask(0xFF);
    gl.ClearStencil(0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    const int x1 = std::min(x + w - 1, 1023), y1 = std::min(y + h - 1, 511);
    count_tiles_and_readback(x, y, x1, y1);
    return 0;
}

// Fills a wrapping rectangle whatever the mask settings are; bit 15 of the colour is dropped and
// the mask bits become 0. The colour 0x03E0 gives green (0x03E0 >> 2) & 0xF8 = 248, over 255.
// Batches and staged writes go out first so that they end up beneath the fill.
void gl_vram_fill(int x, int y, int w, int h, u16 colour) {
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    // VRAM colours in the 5-bit value x 8 basis.
    const float r = static_cast<float>((colour << 3) & 0xF8) / 255.0f,
                g = static_cast<float>((colour >> 2) & 0xF8) / 255.0f,
                b = static_cast<float>((colour >> 7) & 0xF8) / 255.0f;
    Piece pieces[4];
    const int n = wrap_pieces(x, y, w, h, pieces);
    bind_target();
    gl.Enable(GL_SCISSOR_TEST);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    for (int i = 0; i < n; ++i) {
        const Piece& p = pieces[i];
        gl_clear_rect(p.x, p.y, p.w, p.h, r, g, b);
        coh_append(COH_FILL, p.x, p.y, p.x + p.w - 1, p.y + p.h - 1);
    }
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    for (int i = 0; i < n; ++i) gl_clear_windows(pieces[i].x, pieces[i].y, pieces[i].w, pieces[i].h, r, g, b);
    gl_r.readback_needed = true;
    x &= 1023;
    y &= 511;
    gl_mark_present_tiles(x, y, x + std::min(w, 1024) - 1, y + std::min(h, 512) - 1);
    ++gl_r.fill_count;
}

// Copies through the scratch texture at the target's scale, so scaled detail survives. Earlier
// drawing and CPU writes are put on the target first, as they may belong to the source. If the
// scratch cannot be had, nothing is copied.
void gl_vram_copy(int sx, int sy, int dx, int dy, int w, int h) {
    gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    const int s = gl_r.target_scale;
    w = std::min(w, 1024);
    h = std::min(h, 512);
    if (!gl_ensure_scratch_texture(w * s, h * s)) return;
    // The whole source first, then the destination: a copy that wraps is
    // read before any of it is written.
    Piece src[4], dst[4];
    const int ns = wrap_pieces(sx, sy, w, h, src), nd = wrap_pieces(dx, dy, w, h, dst);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_r.target_fb);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, gl_r.copy_fb);
    // A blit is cut by the scissor test of the framebuffer it writes to.
    gl.Disable(GL_SCISSOR_TEST);
    for (int i = 0; i < ns; ++i) {
        const Piece& p = src[i];
        gl.BlitFramebuffer(p.x * s, p.y * s, (p.x + p.w) * s, (p.y + p.h) * s, p.ox * s, p.oy * s, (p.ox + p.w) * s,
                           (p.oy + p.h) * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        coh_append(COH_COPY_SRC, p.x, p.y, p.x + p.w - 1, p.y + p.h - 1);
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    for (int i = 0; i < nd; ++i) {
        const Piece& p = dst[i];
        // The offset turns a target pixel into its scratch pixel. At scale 2, a piece at x 0 that
        // starts 24 columns into the rectangle has offset 48, so pixel 0 reads scratch pixel 48.
        // The mask settings apply here, on the write, and not on the read into scratch.
        gl_draw_vram_rect(gl_r.copy_tex, p.x, p.y, p.w, p.h, 1, (p.ox - p.x) * s, (p.oy - p.y) * s, gl_state.mask_set,
                          gl_state.mask_check);
        count_tiles_and_readback(p.x, p.y, p.x + p.w - 1, p.y + p.h - 1);
        gl_mark_present_tiles(p.x, p.y, p.x + p.w - 1, p.y + p.h - 1);
        coh_append(COH_COPY, p.x, p.y, p.x + p.w - 1, p.y + p.h - 1);
    }
    gl_copy_windows(src, ns, dst, nd, w, h, (sx & 1023) < (dx & 1023));
    gl_r.readback_needed = true;
    ++gl_r.copy_count;
}

// Only marks the area; the pixels are taken from the CPU copy when gl_upload_dirty_vram runs. A
// rectangle over an edge is staged as up to four pieces.
void gl_stage_upload_rect(int x, int y, int w, int h) {
    Piece pieces[4];
    const int n = wrap_pieces(x, y, w, h, pieces);
    for (int i = 0; i < n; ++i) {
        const Piece& p = pieces[i];
        gl_mark_dirty_rect(p.x, p.y, p.x + p.w - 1, p.y + p.h - 1);
        coh_append(COH_UPLOAD, p.x, p.y, p.x + p.w - 1, p.y + p.h - 1);
    }
}

// After a state load the CPU copy holds the loaded VRAM: what the batches
// and the VRAM target hold is from before the load and goes, the whole CPU
// copy goes up, and nothing drawn before the load is read back over it.
// HD texture tracking starts over from the loaded VRAM. 1 when the CPU copy
// is the authority (HD texture mode or CPU-authoritative dual raster).
int restage_vram_after_savestate() {
    render_sync_point("restage_vram_after_savestate");
    // Comes before the GL check, so tracking restarts even when there is no GL side to restage.
    hd_after_vram_restore();
    const auto cpu_authority = [] { return gl_hd_cpu_authoritative() || gl_cpu_authoritative() ? 1 : 0; };
    if (!gl_r.gl_ready || !gl_state.vram_cpu) return cpu_authority();
    // The batches are thrown away and not flushed. The upload below flushes whatever they hold,
    // which would draw primitives from before the load.
    gl_discard_batches();
    gl_r.resolve_rect.clear();
    gl_r.readback_rect.clear();
    gl_r.readback_needed = false;
    // One rectangle over all of VRAM takes the place of anything staged earlier.
    vram_dirty_list.count = 0;
    gl_mark_dirty_rect(0, 0, 1023, 511);
    gl_upload_dirty_vram();
    return cpu_authority();
}

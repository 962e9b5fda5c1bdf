// Renderer front: backend selection and the `backend_*` wrappers.
#include "gpu/renderer.h"

#include "diag/log.h"
#include "gl/gl_backend.h"
#include "textures/hd_track.h"

#include <algorithm>
#include <cmath>

namespace {

// State the wrappers share. Besides the table and its kind, it mirrors the drawing state that
// texture-page notes need, because the backend table offers no way to read that state back.
struct Front {
    const RendererBackendOps* current = nullptr;  // null: the software table
    // Written only by render_select_backend. It can differ from the installed table after
    // render_use_backend, and notes_wanted and render_refresh_backend go by this field, not by the
    // table.
    int kind = RENDERER_SOFTWARE;
    u32 texture_window = 0;
    int semi_enable = 0;
    // Non-zero only while the next triangle has three positive weights. The triangle wrappers
    // clear it after drawing, so weights never carry over to a later triangle.
    int perspective_active = 0;
};
Front front;

// Every wrapper reaches the table through here. The software table is installed on first use, and
// again after render_use_backend(nullptr), so the wrappers work without a prior selection.
inline const RendererBackendOps& ops() {
    if (!front.current) front.current = sw_backend_ops();
    return *front.current;
}

// Reports go through slot 41 when the table fills it, else straight to the
// texture-replacement function of the same meaning.
void track_rect(int x, int y, int w, int h) {
    if (ops().hd_track)
        ops().hd_track(HD_TRACK_RECT, x, y, w, h, 0, 0);
    else
        hd_track_rect(x, y, w, h);
}

// Drawn-area report of an inclusive rectangle, clipped to the drawing area.
void report_drawn(int left, int top, int right, int bottom) {
    // Tested first so that draws cost no area query or clipping when nobody tracks VRAM changes.
    if (!hd_upload_tracking_wanted()) return;
    int al, at, ar, ab;
    ops().get_draw_area(&al, &at, &ar, &ab);
    left = std::max(left, al);
    top = std::max(top, at);
    right = std::min(right, ar);
    bottom = std::min(bottom, ab);
    // Both ends are inclusive, so a difference of 0 is still one pixel; only a negative one means
    // that the draw lay outside the area.
    if (right - left < 0 || bottom - top < 0) return;
    // The tracker takes sizes, so the inclusive ends need the + 1: columns 10 to 19 become a width
    // of 10.
    track_rect(left, top, right - left + 1, bottom - top + 1);
}

// Reports the bounding box, which is larger than the triangle itself. Pixels that the triangle did
// not touch therefore count as drawn too.
void report_triangle(int x0, int y0, int x1, int y1, int x2, int y2) {
    report_drawn(std::min({x0, x1, x2}), std::min({y0, y1, y2}), std::max({x0, x1, x2}),
                 std::max({y0, y1, y2}));
}

void report_rect(int x, int y, int w, int h) {
    // Turns a size into inclusive ends: x = 10 with w = 4 gives 10..13. Empty or negative sizes
    // are dropped here, before the subtraction could reverse the range.
    if (w > 0 && h > 0) report_drawn(x, y, x + w - 1, y + h - 1);
}

// Bounds of one texture coordinate range; a range crossing a 256-texel
// boundary covers the whole page.
void wrap_bounds(int lo, int hi, s32* out_lo, s32* out_hi) {
    // For non-negative ends the XOR exceeds 255 when they lie in different 256-texel pages. 250
    // and 260 give 510, so the result is 0..255; 256 and 300 give 44, so the masked range 0..44 is
    // kept.
    if ((lo ^ hi) > 255) {
        *out_lo = 0;
        *out_hi = 255;
    } else {
        *out_lo = lo & 255;
        *out_hi = hi & 255;
    }
}

// OpenGL is left out by its kind, so these wrappers write no notes for it even while dumping is
// enabled.
bool notes_wanted() { return front.kind != RENDERER_OPENGL && hd_dump_enabled(); }

// Adds the mirrored texture window and semi-transparency flag to the caller's values, so both
// setters must have run before the draw that is noted.
void note(u16 texpage, u16 clut_x, u16 clut_y, const s32 bounds[4]) {
    hd_note_texpage_use(texpage, clut_x, clut_y, bounds, front.texture_window, front.semi_enable);
}

// Reads the perspective flag, so it has to run before the triangle wrapper clears it.
void note_triangle(const int x[3], const int y[3], const int u[3], const int v[3], u16 clut_x,
                   u16 clut_y, u16 texpage) {
    s32 b[4];
    render_triangle_texel_bounds(x, y, u, v, front.perspective_active != 0, b);
    note(texpage, clut_x, clut_y, b);
}

void note_rect(int u0, int v0, int u1, int v1, u16 clut_x, u16 clut_y, u16 texpage) {
    s32 b[4];
    render_rect_texel_bounds(u0, v0, u1, v1, b);
    note(texpage, clut_x, clut_y, b);
}

// Shared by the normal and the restoring upload. The pixels reach the backend before the tracker
// hears of them, so a tracker that looks at VRAM finds the new contents.
void upload_complete(int x, int y, int w, int h, const u16* pixels) {
    ops().oversize_upload(x, y, w, h, pixels);
    if (!hd_upload_tracking_wanted()) return;
    if (ops().hd_track)
        ops().hd_track(HD_TRACK_UPLOAD, x, y, w, h, 0, 0);
    else
        hd_track_upload(x, y, w, h);
}

}  // namespace

// ---- texel bounds ----

void render_triangle_texel_bounds(const int x[3], const int y[3], const int u[3], const int v[3],
                                  bool perspective, s32 out[4]) {
    // Twice the signed area of the triangle. Its sign gives the winding and 0 means that the three
    // points lie on one line.
    const s32 d = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    const int* coords[2] = {u, v};
    for (int c = 0; c < 2; ++c) {
        const int* t = coords[c];
        int lo = std::min({t[0], t[1], t[2]}), hi = std::max({t[0], t[1], t[2]});
        // With perspective the coordinate does not change linearly across the screen, so the
        // far-edge rule is not applied and the full vertex range stays.
        if (!perspective) {
            // gx and gy are the numerators of t's change per pixel in x and y; the true gradients
            // are these divided by d. Only the sign matters below, so the division is left out.
            // With x = {0, 16, 0}, y = {0, 0, 16} and u = {0, 16, 0}, d and gx are 256 and gy is
            // 0, so u is trimmed to 0..15.
            const s32 gx = t[0] * (y[1] - y[2]) + t[1] * (y[2] - y[0]) + t[2] * (y[0] - y[1]);
            const s32 gy = t[0] * (x[2] - x[1]) + t[1] * (x[0] - x[2]) + t[2] * (x[1] - x[0]);
            // The sign of t's gradient when t varies along one axis only.
            s32 g = gy == 0 ? gx : gx == 0 ? gy : 0;
            // Dividing by a negative d would flip the sign, so a triangle of the opposite winding
            // needs the same flip here.
            if (d < 0) g = -g;
            // A triangle without area has no gradient, so its range is left untrimmed.
            if (d == 0) g = 0;
            // A rising coordinate has its largest value on the far edge, a falling one its
            // smallest, and that end is dropped. The hi > lo test keeps a one-texel range from
            // turning inside out.
            if (g > 0 && hi > lo) hi -= 1;
            if (g < 0 && hi > lo) lo += 1;
        }
        // Pass 0 fills out[0] and out[2] with the u range, pass 1 fills out[1] and out[3] with the
        // v range, which gives the order u_min, v_min, u_max, v_max.
        wrap_bounds(lo, hi, &out[c], &out[c + 2]);
    }
}

void render_rect_texel_bounds(int u0, int v0, int u1, int v1, s32 out[4]) {
    const int t0[2] = {u0, v0}, t1[2] = {u1, v1};
    for (int c = 0; c < 2; ++c) {
        int lo = std::min(t0[c], t1[c]), hi = std::max(t0[c], t1[c]);
        // A positive difference already implies hi > lo, so no further test is needed. Equal ends
        // pass through both lines and stay a single texel.
        if (t1[c] - t0[c] > 0) hi -= 1;
        if (t1[c] - t0[c] < 0 && hi > lo) lo += 1;
        wrap_bounds(lo, hi, &out[c], &out[c + 2]);
    }
}

// ---- selection ----

void render_select_backend(int kind) {
    // A branch returns only when its table exists. Otherwise it logs the failure and runs on to
    // the software assignment at the end.
    if (kind == RENDERER_OPENGL) {
        if (const RendererBackendOps* t = gl_backend_ops()) {
            front.current = t;
            front.kind = RENDERER_OPENGL;
            log_printf(LogStream::Out, LOG_PREFIX_MAIN, "renderer = opengl (%s)", t->name);
            return;
        }
        log_printf(LogStream::Out, LOG_PREFIX_MAIN,
                   "renderer = opengl requested but unavailable \u2014 falling back to software");
    } else if (kind == RENDERER_VULKAN) {
        // vk_backend_ops returns null in this file, so a Vulkan request takes the fallback below.
        if (const RendererBackendOps* t = vk_backend_ops()) {
            front.current = t;
            front.kind = RENDERER_VULKAN;
            log_printf(LogStream::Out, LOG_PREFIX_MAIN, "renderer = vulkan (%s)", t->name);
            return;
        }
        log_printf(LogStream::Out, LOG_PREFIX_MAIN,
                   "renderer = vulkan requested but unavailable \u2014 falling back to software");
    }
    // Reached by a software request, by a failed OpenGL or Vulkan request and by any unknown kind.
    // Setting the kind as well keeps render_backend_kind in step with the table in use.
    front.current = sw_backend_ops();
    front.kind = RENDERER_SOFTWARE;
}

int render_backend_kind() { return front.kind; }

void render_refresh_backend() {
    if (front.kind != RENDERER_OPENGL) return;
    // If OpenGL offers no table now, the previous pointer stays installed and the kind stays
    // OpenGL.
    if (const RendererBackendOps* t = gl_backend_ops()) front.current = t;
}

const RendererBackendOps* render_current_backend() { return &ops(); }

// The pointer is kept, not the contents, so the table must outlive its use. Null makes the next
// wrapper call install the software table.
void render_use_backend(const RendererBackendOps* t) { front.current = t; }

// ---- state ----

void backend_init(u16* vram) {
    // The replacement tracker is pointed at this VRAM before the backend starts. The mirrored
    // state is then cleared, so that notes do not use values from before the reset.
    hd_reset_for_vram(vram);
    ops().init(vram);
    front.texture_window = 0;
    front.semi_enable = 0;
    front.perspective_active = 0;
}

int backend_set_scale(int scale) { return ops().set_scale(scale); }
int backend_get_scale() { return ops().get_scale(); }
int backend_texture_filter(int mode) { return ops().texture_filter(mode); }
int backend_get_texture_filter() { return ops().get_texture_filter(); }

void backend_set_semi_transparency(int enable, int mode) {
    ops().set_semi_transparency(enable, mode);
    // Only the enable flag is mirrored; the blend mode goes to the backend alone.
    front.semi_enable = enable;
}

void backend_set_mask_bits(int set, int check) { ops().set_mask_bits(set, check); }

void backend_set_texture_window(u32 value) {
    ops().set_texture_window(value);
    front.texture_window = value;
}

void backend_set_texture_modulation(u8 r, u8 g, u8 b, int raw) {
    ops().set_texture_modulation(r, g, b, raw);
}

void backend_set_subpixel_vertices(int on, s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2) {
    if (ops().set_subpixel_vertices) ops().set_subpixel_vertices(on, x0, y0, x1, y1, x2, y2);
}

// The flag is computed whether or not the backend has the slot. Weights 1, 1, 0 leave it off, and
// the notes then treat the triangle as affine.
void backend_set_vertex_w(int on, float w0, float w1, float w2) {
    // Comparisons with a NaN are false, so a NaN weight fails the test.
    front.perspective_active = on != 0 && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f;
    if (ops().set_vertex_w) ops().set_vertex_w(on, w0, w1, w2);
}

void backend_set_dither(int on) {
    if (ops().set_dither) ops().set_dither(on);
}

void backend_set_draw_area(int left, int top, int right, int bottom) {
    ops().set_draw_area(left, top, right, bottom);
}
void backend_get_draw_area(int* left, int* top, int* right, int* bottom) {
    ops().get_draw_area(left, top, right, bottom);
}
void backend_set_draw_offset(int x, int y) { ops().set_draw_offset(x, y); }

void backend_set_vertex_depth(int on, float z0, float z1, float z2) {
    if (ops().set_vertex_depth) ops().set_vertex_depth(on, z0, z1, z2);
}

// ---- VRAM writes ----

void backend_fill(int x, int y, int w, int h, u16 colour) {
    ops().fill(x, y, w, h, colour);
    // A fill is reported as given, without clipping to the drawing area, unlike the draws that go
    // through report_drawn.
    if (hd_upload_tracking_wanted()) track_rect(x, y, w, h);
}

void backend_copy(int sx, int sy, int dx, int dy, int w, int h) {
    if (!hd_upload_tracking_wanted()) {
        ops().copy(sx, sy, dx, dy, w, h);
        return;
    }
    if (ops().hd_track) {
        // Mind the order: the slot takes the destination first and the source last, while
        // hd_track_copy below takes the source first.
        ops().hd_track(HD_TRACK_COPY, dx, dy, w, h, sx, sy);
        // The move must stay between the two tracking calls. The first runs while the source and
        // destination still hold their old pixels, which an overlapping copy would overwrite.
        ops().copy(sx, sy, dx, dy, w, h);
        ops().hd_track(HD_TRACK_COPY_END, 0, 0, 0, 0, 0, 0);
    } else {
        hd_track_copy(sx, sy, dx, dy, w, h);
        ops().copy(sx, sy, dx, dy, w, h);
        hd_track_copy_end();
    }
}

void backend_poke(int x, int y, u16 pixel) {
    ops().poke(x, y, pixel);
    if (hd_upload_tracking_wanted()) track_rect(x, y, 1, 1);
}

void backend_begin_upload(int x, int y, int w, int h) {
    // Sent even when upload tracking is not wanted, since the backend's upload phase is separate
    // from the tracker.
    if (ops().hd_upload) ops().hd_upload(1);
    if (!hd_upload_tracking_wanted()) return;
    if (ops().hd_track)
        ops().hd_track(HD_TRACK_UPLOAD_BEGIN, x, y, w, h, 0, 0);
    else
        hd_track_upload_begin(x, y, w, h);
}

void backend_upload(int x, int y, int w, int h, const u16* pixels) {
    upload_complete(x, y, w, h, pixels);
    // Lowered only after the pixels and the tracking report have gone out, so both still fall
    // inside the phase that backend_begin_upload raised.
    if (ops().hd_upload) ops().hd_upload(0);
}

void backend_upload_restore(int x, int y, int w, int h, const u16* pixels) {
    upload_complete(x, y, w, h, pixels);
}

void backend_hd_upload(int phase) {
    if (ops().hd_upload) ops().hd_upload(phase != 0);
}

// ---- draws ----

void backend_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour) {
    ops().draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
    // Reported after the draw, as in the other draw wrappers, so the tracker is told about pixels
    // that have already been submitted.
    report_triangle(x0, y0, x1, y1, x2, y2);
    // An untextured triangle uses up the weights too; without this, the next textured one could be
    // noted with a stale perspective flag.
    front.perspective_active = 0;
}

void backend_draw_shaded_triangle(int x0, int y0, int c0, int x1, int y1, int c1, int x2,
                                  int y2, int c2) {
    ops().draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    report_triangle(x0, y0, x1, y1, x2, y2);
    front.perspective_active = 0;
}

void backend_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                                    int v1, int x2, int y2, int u2, int v2, u16 clut_x,
                                    u16 clut_y, u16 texpage) {
    // Notes come before the draw and before the flag is cleared. The arrays are built only when a
    // note is wanted, which keeps the usual path cheap.
    if (notes_wanted()) {
        const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2},
                  v[3] = {v0, v1, v2};
        note_triangle(x, y, u, v, clut_x, clut_y, texpage);
    }
    ops().draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                                 texpage);
    report_triangle(x0, y0, x1, y1, x2, y2);
    front.perspective_active = 0;
}

void backend_draw_textured_shaded_triangle(int x0, int y0, int u0, int v0, int c0, int x1,
                                           int y1, int u1, int v1, int c1, int x2, int y2,
                                           int u2, int v2, int c2, u16 clut_x, u16 clut_y,
                                           u16 texpage, int raw) {
    if (notes_wanted()) {
        const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2},
                  v[3] = {v0, v1, v2};
        note_triangle(x, y, u, v, clut_x, clut_y, texpage);
    }
    ops().draw_textured_shaded_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2,
                                        c2, clut_x, clut_y, texpage, raw);
    report_triangle(x0, y0, x1, y1, x2, y2);
    front.perspective_active = 0;
}

void backend_draw_flat_rect(int x, int y, int w, int h, u16 colour) {
    ops().draw_flat_rect(x, y, w, h, colour);
    report_rect(x, y, w, h);
}

void backend_draw_textured_rect(int x, int y, int w, int h, int u, int v, u16 clut_x,
                                u16 clut_y, u16 texpage) {
    // The note needs end coordinates: u = 8 with w = 16 ends at 24, and the bounds become 8..23.
    if (notes_wanted()) note_rect(u, v, u + w, v + h, clut_x, clut_y, texpage);
    ops().draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
    report_rect(x, y, w, h);
}

void backend_draw_textured_rect_span(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                     u16 clut_x, u16 clut_y, u16 texpage) {
    // The ends come straight from the caller because a stretched or flipped span need not match w
    // and h.
    if (notes_wanted()) note_rect(u0, v0, u1, v1, clut_x, clut_y, texpage);
    ops().draw_textured_rect_span(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
    report_rect(x, y, w, h);
}

void backend_draw_flat_line(int x0, int y0, int x1, int y1, u16 colour) {
    ops().draw_flat_line(x0, y0, x1, y1, colour);
    // Both end points belong to the line, so the box uses them as they are, without the - 1 of a
    // rectangle. A line of a single point reports one pixel.
    report_drawn(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

void backend_draw_shaded_line(int x0, int y0, int c0, int x1, int y1, int c1) {
    ops().draw_shaded_line(x0, y0, c0, x1, y1, c1);
    report_drawn(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

// ---- reads and presentation ----

int backend_render_display(u32* out, int pitch, int x, int y, int w, int h) {
    return ops().render_display(out, pitch, x, y, w, h);
}
int backend_render_display_hires(u32* out, int pitch, int x, int y, int w, int h) {
    return ops().render_display_hires(out, pitch, x, y, w, h);
}
u16 backend_vram_read(int x, int y) { return ops().vram_read(x, y); }
void backend_vram_transfer_out(int x, int y, int w, int h, u16* out) {
    ops().vram_transfer_out(x, y, w, h, out);
}

// ---- wide surfaces ----

void backend_set_wide_surface(int width, int side_extra) {
    if (ops().set_wide_surface) ops().set_wide_surface(width, side_extra);
}
void backend_set_wide_window(int on, int x_offset, int clip_left, int clip_right_margin) {
    if (ops().set_wide_window) ops().set_wide_window(on, x_offset, clip_left, clip_right_margin);
}
u16* backend_begin_wide_buffer(int key) {
    // A backend without wide buffers looks to callers like one that failed to supply one: both
    // give null.
    return ops().begin_wide_buffer ? ops().begin_wide_buffer(key) : nullptr;
}
void backend_end_wide_buffer() {
    if (ops().end_wide_buffer) ops().end_wide_buffer();
}
u16* backend_wide_fill_rows(int key, int y, int h, u16 value) {
    return ops().wide_fill_rows ? ops().wide_fill_rows(key, y, h, value) : nullptr;
}
u16* backend_wide_fill_sides(int key, int y, int h, u16 value, int flags) {
    return ops().wide_fill_sides ? ops().wide_fill_sides(key, y, h, value, flags) : nullptr;
}
int backend_render_wide_display(u32* out, int pitch, int key, int y, int h) {
    return ops().render_wide_display ? ops().render_wide_display(out, pitch, key, y, h) : 0;
}
int backend_wide_dump_full(u32* out, int capacity, int* width, int* height, int key) {
    return ops().wide_dump_full ? ops().wide_dump_full(out, capacity, width, height, key) : 0;
}
// Callers can use this to tell a missing feature from a wide display that merely returned 0
// pixels.
int backend_has_wide_display() { return ops().render_wide_display ? 1 : 0; }

// ---- Vulkan stubs ----

const RendererBackendOps* vk_backend_ops() { return nullptr; }
int vk_init(void*) { return 0; }
void vk_shutdown() {}
void vk_begin_frame() {}
void vk_finish() {}
void vk_restage_vram_after_savestate() {}
void vk_set_swap_interval(int) {}
void vk_set_display_aspect(int, int) {}
int vk_present_display(int, int, int, int) { return 0; }
int vk_present_wide(int, int, int, int) { return 0; }
void vk_present_image(const u32*, int, int) {}
int vk_perf_json(char* buf, int len) {
    // Two brackets and the terminator need three bytes; a shorter buffer is left untouched.
    if (!buf || len < 3) return 0;
    buf[0] = '[';
    buf[1] = ']';
    buf[2] = 0;
    return 2;
}

// Native-wide surfaces: the direct backend's slots 32 to 39 (width, window,
// select, release, row and margin fills, read-backs) and the four surfaces
// behind them. Batches reach the selected surface through the draw routing
// (gl_route.cpp).
#include "gl/raster/gl_wide.h"

#include "gl/dynres/dynres.h"
#include "gl/gl_internal.h"
#include "gl/gl_options.h"
#include "gl/raster/gl_raster.h"
#include "gl/raster/gl_route.h"
#include "gl/present/present_stage.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/ws.h"
#include "platform/host_window.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// A framebuffer of 0 marks a free slot. The key is the display's x position, scale is the one the
// surface was allocated at, and dirty is the area whose stencil is behind its colour, in native
// pixels with exclusive ends.
struct WideSurface {
    GLuint framebuffer = 0, texture = 0, renderbuffer = 0;
    s32 key = -1;
    s32 scale = 0;
    GlWideDirty dirty{};
};

// All state of the wide path, in one instance. selected_framebuffer repeats the name held by one
// of the surfaces, so code that deletes or replaces that surface has to update it as well.
struct WideState {
    WideSurface surfaces[GL_WIDE_SURFACES];
    s32 width = 0;  // native columns, 0 = off
    s32 side_extension = 0;
    s32 window_on = 0, window_x_offset = 0, clip_left = 0, clip_right_margin = 0;
    s32 selected_key = 0;
    GLuint selected_framebuffer = 0;
    bool limit_reported = false;
    GlWideStats stats;
    GlWideRestageStats restage;
};
WideState w;

bool active() { return gl_renderer_active && gl_r.gl_ready; }
int scale_now() { return std::max(gl_state.scale, 1); }

// Adds the time since `start` to the slots' total.
struct SlotTimer {
    // Started on construction and added by the destructor, so early returns are timed too. The
    // flushes a slot sets off count toward its time. A frequency of 0 is replaced by 1 to keep the
    // division valid.
    u64 start = host_get_performance_counter();
    ~SlotTimer() {
        static const u64 frequency = [] {
            const u64 f = host_get_performance_frequency();
            return f ? f : 1;
        }();
        w.stats.ms += static_cast<double>(host_get_performance_counter() - start) * 1000.0 / static_cast<double>(frequency);
    }
};

void flush_both() {
    gl_flush_flat_batch();
    gl_flush_textured_batch();
}

// Resetting the entry is what frees the slot for another key. The selection is not looked at here;
// callers clear it when the deleted surface was the selected one.
void delete_surface(WideSurface& s) {
    if (s.framebuffer) gl.DeleteFramebuffers(1, &s.framebuffer);
    if (s.renderbuffer) gl.DeleteRenderbuffers(1, &s.renderbuffer);
    if (s.texture) gl.DeleteTextures(1, &s.texture);
    s = WideSurface{};
}

WideSurface* find(int key) {
    if (w.width <= 0) return nullptr;
    for (WideSurface& s : w.surfaces)
        if (s.framebuffer && s.key == key) return &s;
    return nullptr;
}

// The 15-bit colour of a fill in the renderer's colour basis (the 5-bit value
// x 8, as uploads and fills store it).
void clear_colour(u16 c) {
    // Only sets the clear state, for clear_area to use. The mask bit goes into both alpha and
    // stencil so that they agree: 0x801F gives red 248 / 255, alpha 1 and stencil 1.
    gl.ClearColor(static_cast<float>((c << 3) & 0xF8) / 255.0f, static_cast<float>((c >> 2) & 0xF8) / 255.0f,
                  static_cast<float>((c >> 7) & 0xF8) / 255.0f, (c & 0x8000) ? 1.0f : 0.0f);
    gl.ClearStencil(c >> 15);
    gl.StencilMask(0xFF);
}

// Rows [first, end) of a fill in surface pixels; false when empty.
bool fill_rows(int y, int h, int* first, int* end) {
    // At scale 2, y -8 and h 24 give rows 0 to 32: the part above the surface is cut off and the
    // end is exclusive.
    const int s = scale_now();
    *first = std::max(y * s, 0);
    *end = std::min((y + h) * s, 512 * s);
    return *first < *end;
}

// The rectangle is in surface pixels, already scaled. It is filled with whatever clear_colour set
// last, so that has to be called first.
void clear_area(GLuint framebuffer, int x, int y, int width, int height) {
    const int s = scale_now();
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.Viewport(0, 0, w.width * s, 512 * s);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(x, y, width, height);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Reads `rows` rows from `first` of a surface as BGRA, alpha forced to 255,
// into rows `pitch` bytes apart; the pixel count.
int read_rows(const WideSurface& s, int first, int rows, u32* out, int pitch) {
    const int width = w.width * scale_now();
    // The rows pass through a tight buffer because `pitch` is in bytes and need not match the
    // surface width, and because each pixel still has its alpha replaced.
    std::vector<u32> buffer;
    buffer.resize(static_cast<size_t>(width) * rows);
    gl.BindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl.ReadPixels(0, first, width, rows, GL_BGRA, GL_UNSIGNED_BYTE, buffer.data());
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    for (int r = 0; r < rows; ++r) {
        u32* dst = reinterpret_cast<u32*>(reinterpret_cast<u8*>(out) + static_cast<ptrdiff_t>(r) * pitch);
        const u32* src = buffer.data() + static_cast<size_t>(r) * width;
        for (int i = 0; i < width; ++i) dst[i] = src[i] | 0xFF000000u;
    }
    return width * rows;
}

// What a read-back needs current: the batches drawn, the CPU writes uploaded
// and the centre refreshed for presenting.
void bring_up_to_date(const WideSurface& s, bool flat_too) {
    // The order follows the order of writing: batches, then CPU writes, then queued wide drawing.
    // Only after that can the centre be refreshed from finished pixels.
    if (flat_too) gl_flush_flat_batch();
    gl_flush_textured_batch();
    gl_upload_dirty_vram();
    gl_flush_wide_queue();
    present_wide_surface_update(s.framebuffer, s.key);
    gl.Finish();
}

}  // namespace

// ---- lookups ----

GLuint gl_wide_framebuffer_for_key(int display_x) {
    const WideSurface* s = find(display_x);
    return s ? s->framebuffer : 0;
}

GLuint gl_wide_texture_for_key(int display_x) {
    const WideSurface* s = find(display_x);
    return s ? s->texture : 0;
}

int gl_wide_slot_of(GLuint framebuffer) {
    // Free slots hold framebuffer 0, so without this test a 0 would match the first of them.
    if (!framebuffer) return -1;
    for (int i = 0; i < GL_WIDE_SURFACES; ++i)
        if (w.surfaces[i].framebuffer == framebuffer) return i;
    return -1;
}

GlWideSurfaceInfo gl_wide_surface_info(int slot) {
    // A slot out of range looks like a free one, with framebuffer 0 and key -1, so callers need
    // only test the framebuffer.
    if (slot < 0 || slot >= GL_WIDE_SURFACES) return {0, 0, -1, 0, 0};
    const WideSurface& s = w.surfaces[slot];
    return {s.framebuffer, s.texture, s.key, s.scale, s.renderbuffer};
}

int gl_wide_surface_width() { return w.width; }
int gl_wide_side_extension() { return w.side_extension; }
int gl_wide_window_on() { return w.window_on; }
void gl_wide_window(int* x_offset, int* clip_left, int* clip_right_margin) {
    *x_offset = w.window_x_offset;
    *clip_left = w.clip_left;
    *clip_right_margin = w.clip_right_margin;
}
GLuint gl_selected_wide_framebuffer() { return w.selected_framebuffer; }
int gl_selected_wide_key() { return w.selected_key; }

GlWideDirty gl_wide_dirty(int slot) {
    if (slot < 0 || slot >= GL_WIDE_SURFACES) return {};
    return w.surfaces[slot].dirty;
}

// Grows a surface's dirty box by a native rectangle with exclusive ends; a negative slot means the
// selected surface. Parts outside the surface are cut off, and an empty rest is ignored.
void gl_wide_dirty_union(int slot, int x0, int y0, int x1, int y1) {
    if (slot < 0) slot = gl_wide_slot_of(w.selected_framebuffer);
    if (slot < 0 || slot >= GL_WIDE_SURFACES) return;
    x0 = std::clamp(x0, 0, w.width);
    x1 = std::clamp(x1, 0, w.width);
    y0 = std::clamp(y0, 0, 512);
    y1 = std::clamp(y1, 0, 512);
    if (x0 >= x1 || y0 >= y1) return;
    GlWideDirty& d = w.surfaces[slot].dirty;
    // An empty box is replaced and not merged, or its zeros would pull the result to the corner.
    // {10, 10, 20, 20} joined with {30, 0, 40, 15} gives {10, 0, 40, 20}.
    if (d.x0 < d.x1 && d.y0 < d.y1)
        d = {std::min(d.x0, x0), std::min(d.y0, y0), std::max(d.x1, x1), std::max(d.y1, y1)};
    else
        d = {x0, y0, x1, y1};
}

namespace {

// A coordinate as an integer; not finite or out of range: the most negative.
int whole(double v) {
    // Converting a double that does not fit into an int is undefined in C++, so such values are
    // caught before the cast.
    if (!std::isfinite(v) || v < static_cast<double>(INT_MIN) || v > static_cast<double>(INT_MAX)) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

// Marks the bounding box of a batch as dirty on its surface, after moving it the way the batch is
// moved. Each vertex starts with x and y in native pixels, and floats_per_vertex is the step to
// the next. Unknown surfaces, empty batches and batches drawn with the mask check add nothing.
void gl_wide_union_from_batch(GLuint surface, const float* v, int count, int floats_per_vertex, int x_offset,
                              float x_scale, float x_centre, int mask_check) {
    if (!surface || count < 1 || mask_check || !v) return;
    const int slot = gl_wide_slot_of(surface);
    if (slot < 0) return;
    double lo_x = v[0], hi_x = v[0], lo_y = v[1], hi_y = v[1];
    for (int i = 1; i < count; ++i) {
        const float* p = v + static_cast<ptrdiff_t>(i) * floats_per_vertex;
        lo_x = std::min(lo_x, static_cast<double>(p[0])), hi_x = std::max(hi_x, static_cast<double>(p[0]));
        lo_y = std::min(lo_y, static_cast<double>(p[1])), hi_y = std::max(hi_y, static_cast<double>(p[1]));
    }
    if (x_scale < 0) {
        // Edge stretch: only what lies outside the centre half-width moves.
        const double k = -x_scale, h = w.width / (2.0 * k), c = x_centre;
        // With width 480, k 1.5 and centre 160 the half-width h is 160, so x from 0 to 320 stays
        // put and x 350 moves to 320 + 30 * 1.5 = 365. The mapping keeps left and right in order,
        // so moving the two extremes is enough.
        const auto stretch = [&](double x) {
            if (x < c - h) return (c - h) + (x - (c - h)) * k;
            if (x > c + h) return (c + h) + (x - (c + h)) * k;
            return x;
        };
        lo_x = stretch(lo_x), hi_x = stretch(hi_x);
    } else if (x_scale != 1.0f) {
        lo_x = (lo_x - x_centre) * x_scale + x_centre;
        hi_x = (hi_x - x_centre) * x_scale + x_centre;
    }
    const auto floor_i = [](double x) { return whole(std::floor(x)); };
    const auto ceil_i = [](double x) { return whole(std::ceil(x)); };
    // The sums are done in 64 bits, since adding an offset to the INT_MIN that whole() can return
    // would overflow an int.
    long long y0 = floor_i(lo_y), y1 = ceil_i(hi_y);
    long long x0 = static_cast<long long>(x_offset) + floor_i(lo_x), x1 = static_cast<long long>(x_offset) + ceil_i(hi_x);
    // The box is widened by 2 below and 3 above to cover pixels at the edges. Rows 10.7 to 100.2
    // become 10 to 101 and then 8 to 104.
    y0 = y0 < 3 ? 0 : y0 - 2;
    y1 = y1 > 509 ? 512 : y1 + 3;
    x0 = x0 < 3 ? 0 : x0 - 2;
    x1 = std::min<long long>(x1 + 3, w.width);
    if (y0 >= y1 || x0 >= x1) return;
    gl_wide_dirty_union(slot, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1));
}

// ---- surfaces ----

int gl_alloc_wide_surface(int scale, GLuint* texture, GLuint* renderbuffer, GLuint* framebuffer) {
    *texture = *renderbuffer = *framebuffer = 0;
    if (w.width <= 0 || scale < 1) return 0;
    ++w.stats.allocations;
    return dynres_take_or_alloc_surface(w.width * scale, 512 * scale, 1, texture, renderbuffer, framebuffer);
}

// Returns the surface of a key, making it in the first free slot if there is none. The result is 0
// when wide mode is off, the size is over the GPU limit, allocation fails or all slots are taken,
// so callers must be ready for that.
GLuint gl_wide_surface_for_key(int key) {
    if (w.width <= 0) return 0;
    if (WideSurface* s = find(key)) return s->framebuffer;
    // The limit is tested at the largest scale that may be reached, so that a surface accepted now
    // still fits after the scale goes up.
    const int s_max = std::max(scale_now(), dynres_max_level());
    const int limit = gl_r.gl_max_dim;
    if (limit > 0 && (limit < w.width * s_max || limit < 512 * s_max)) {
        if (!w.limit_reported)
            std::printf("kelvane: GL native-wide surface %dx%d at %dx exceeds the GPU limit %d; presenting 4:3\n",
                        w.width * s_max, 512 * s_max, s_max, limit);
        // Keeps the message to one for each width; gl_set_wide_surface clears the flag when the
        // width changes.
        w.limit_reported = true;
        return 0;
    }
    for (WideSurface& s : w.surfaces) {
        if (s.framebuffer) continue;
        if (!gl_alloc_wide_surface(scale_now(), &s.texture, &s.renderbuffer, &s.framebuffer)) return 0;
        s.key = key;
        s.scale = scale_now();
        s.dirty = {};
        return s.framebuffer;
    }
    return 0;  // four displays are widened already
}

void gl_free_wide_surfaces() {
    bool any = false;
    for (const WideSurface& s : w.surfaces) any = any || s.framebuffer;
    // Queued drawing may still name these surfaces, so it goes out before they are deleted.
    if (any) gl_flush_wide_queue();
    for (WideSurface& s : w.surfaces) delete_surface(s);
    w.selected_framebuffer = 0;
}

// Moves each surface to a new scale and keeps its key and picture. One that cannot be allocated is
// dropped and deselected if needed; a later request for its key can make it again.
void gl_wide_rescale(int old_scale, int new_scale) {
    if (old_scale == new_scale) return;
    gl_flush_wide_queue();
    for (WideSurface& s : w.surfaces) {
        if (!s.framebuffer) continue;
        WideSurface next = s;
        if (!gl_alloc_wide_surface(new_scale, &next.texture, &next.renderbuffer, &next.framebuffer)) {
            if (w.selected_framebuffer == s.framebuffer) w.selected_framebuffer = 0;
            delete_surface(s);
            continue;
        }
        dynres_rescale_copy(s.texture, 0, 0, s.scale, next.framebuffer, 0, 0, w.width, 512, new_scale);
        // The selection holds the old name and must follow to the new surface, or later batches
        // would go to a surface no longer in use.
        if (w.selected_framebuffer == s.framebuffer) w.selected_framebuffer = next.framebuffer;
        next.scale = new_scale;
        // The new surface's stencil is empty: all of it is restaged.
        next.dirty = {0, 0, w.width, 512};
        // The old objects are handed to dynres under their own size instead of being deleted. This
        // has to happen before the assignment below overwrites their names.
        dynres_keep_surface(w.width * s.scale, 512 * s.scale, s.texture, s.renderbuffer, s.framebuffer);
        s = next;
    }
}

// ---- stencil restaging ----

void gl_stencil_from_alpha(GLuint framebuffer, int target_w, int target_h, int x, int y, int w, int h) {
    // All coordinates here are framebuffer pixels, and `w` is the width parameter, which hides the
    // state variable of the same name.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, target_w), y1 = std::min(y + h, target_h);
    if (!framebuffer || x0 >= x1 || y0 >= y1) return;
    // Working in tiles limits the scratch to 2048 x 2048 however large the surface is. A width of
    // 3840 is done as 2048 and then 1792.
    constexpr int kTile = 2048;
    if (!gl_ensure_scratch(std::min(x1 - x0, kTile), std::min(y1 - y0, kTile))) return;
    gl.Disable(GL_BLEND);
    gl.UseProgram(gl_r.stencil_program);
    gl.Uniform1i(gl_r.st_src, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindVertexArray(gl_r.empty_vao);
    for (int ty = y0; ty < y1; ty += kTile)
        for (int tx = x0; tx < x1; tx += kTile) {
            const int tw = std::min(kTile, x1 - tx), th = std::min(kTile, y1 - ty);
            gl.Disable(GL_SCISSOR_TEST);
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
            gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, gl_r.copy_fb);
            // The colour is copied out first because GL leaves it undefined to sample a texture
            // while drawing to the framebuffer it is attached to. The scissor is off for this, as
            // it would cut the blit.
            gl.BlitFramebuffer(tx, ty, tx + tw, ty + th, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            gl.Viewport(0, 0, target_w, target_h);
            gl.Enable(GL_SCISSOR_TEST);
            gl.Scissor(tx, ty, tw, th);
            gl.Enable(GL_STENCIL_TEST);
            gl.StencilMask(1);
            gl.ClearStencil(0);
            // The draw that follows can only write 1, so pixels whose mask bit has gone must be
            // brought to 0 beforehand.
            gl.Clear(GL_STENCIL_BUFFER_BIT);
            gl.StencilFunc(GL_ALWAYS, 1, 1);
            gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
            // Only the stencil may change here; the colour is the source it is derived from.
            gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            gl.BindTexture(GL_TEXTURE_2D, gl_r.copy_tex);
            // The tile lies at (0, 0) in the scratch, so the shader needs the tile's place in the
            // target to find its texel.
            gl.Uniform2i(gl_r.st_off, tx, ty);
            gl.DrawArrays(GL_TRIANGLES, 0, 3);
            gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
    gl.Uniform2i(gl_r.st_off, 0, 0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindVertexArray(0);
    gl.UseProgram(0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

namespace {

// Takes native coordinates with exclusive ends and scales them for the stencil pass. The area
// statistic counts native pixels, so it does not change with the scale.
void restage_rect(const WideSurface& surface, int x0, int y0, int x1, int y1) {
    const int s = scale_now();
    gl_stencil_from_alpha(surface.framebuffer, w.width * s, 512 * s, x0 * s, y0 * s, (x1 - x0) * s, (y1 - y0) * s);
    ++w.restage.restages;
    w.restage.area += static_cast<u64>(x1 - x0) * static_cast<u64>(y1 - y0);
}

bool env_wide_stencil_full() {
    static const bool on = [] {
        const char* v = std::getenv("PSX_GL_WIDE_STENCIL_FULL");
        return v && v[0] == '1';
    }();
    return on;
}

}  // namespace

// Rebuilds the stencil of a surface's dirty box and empties the box. With margins_only, just the
// parts in the side margins are rebuilt, and a dirty part in the centre is kept for later.
void gl_wide_restage_region(int slot, int margins_only) {
    if (slot < 0 || slot >= GL_WIDE_SURFACES) return;
    WideSurface& surface = w.surfaces[slot];
    GlWideDirty& d = surface.dirty;
    if (!surface.framebuffer || d.x0 >= d.x1 || d.y0 >= d.y1) return;
    const int width = w.width, margin = w.side_extension;
    // With width 480, margin 80 and dirty columns 40 to 420, columns 40 to 80 and 400 to 420 are
    // rebuilt while 80 to 400 stay dirty. Margins that meet in the middle leave no centre, so the
    // full box is done instead.
    if (margins_only && margin > 0 && margin < width - margin) {
        if (d.x0 < std::min(d.x1, margin)) restage_rect(surface, d.x0, d.y0, std::min(d.x1, margin), d.y1);
        if (std::max(width - margin, d.x0) < d.x1) restage_rect(surface, std::max(width - margin, d.x0), d.y0, d.x1, d.y1);
        if (d.x0 < width - margin && margin < d.x1) {
            d.x0 = std::max(margin, d.x0);
            d.x1 = std::min(d.x1, width - margin);
            ++w.restage.centres_kept;
        } else {
            d = {};
        }
        return;
    }
    restage_rect(surface, d.x0, d.y0, d.x1, d.y1);
    d = {};
}

void gl_wide_stencil_restage() {
    // Only drawing that tests the mask bit reads this stencil. Until the check is turned on, the
    // dirty box just keeps growing.
    if (!w.selected_framebuffer || !gl_state.mask_check || gl_state.scale <= 1) return;
    if (env_wide_stencil_full()) return;
    const int slot = gl_wide_slot_of(w.selected_framebuffer);
    if (slot < 0) return;
    const GlWideDirty& d = w.surfaces[slot].dirty;
    if (d.x0 >= d.x1 || d.y0 >= d.y1) return;
    if (get_wide_fast()) {
        // The render thread reads its own copy of the widescreen state, and other threads read the
        // live one.
        const bool threaded = render_thread_is_current();
        const int span = threaded ? render_wide_state().wide_span : gpu_ws_wide_span();
        const int tags = threaded ? render_wide_state().hud_tags_active : gpu_ws_hud_tags_active();
        if (span <= 0 && !tags && !w.window_on) return;
    }
    // Queued drawing changes the colour, and the stencil is derived from that colour, so the queue
    // has to be empty first.
    gl_flush_wide_queue();
    gl_wide_restage_region(slot, 0);
}

GlWideRestageStats gl_wide_restage_stats() { return w.restage; }

// ---- the slots ----

void gl_set_wide_surface(int width, int side_extension) {
    if (!active()) return;
    const SlotTimer timer;
    ++w.stats.width_calls;
    // The batches were gathered under the old width and must be drawn before it changes.
    flush_both();
    gl_flush_wide_queue();
    if (width <= 0) {
        gl_free_wide_surfaces();
        w.width = w.side_extension = 0;
        return;
    }
    // A surface's size comes from the width, so a new width frees them all. A change of side
    // extension alone keeps them.
    if (width != w.width) {
        gl_free_wide_surfaces();
        w.limit_reported = false;
    }
    w.width = width;
    w.side_extension = side_extension;
}

void gl_set_wide_window(int on, int x_offset, int clip_left, int clip_right_margin) {
    on = on ? 1 : 0;
    // Zeroing the values while off makes two calls that turn the window off compare equal,
    // whatever else they pass.
    if (!on) x_offset = clip_left = clip_right_margin = 0;
    // An unchanged window returns before the flush, so repeated calls do not split the batches.
    if (on == w.window_on && x_offset == w.window_x_offset && clip_left == w.clip_left &&
        clip_right_margin == w.clip_right_margin)
        return;
    flush_both();
    w.window_on = on;
    w.window_x_offset = x_offset;
    w.clip_left = clip_left;
    w.clip_right_margin = clip_right_margin;
}

// The return value is nullptr in every case. Later batches are drawn under the new selection, so
// those gathered so far are flushed first. The key is remembered even if no surface could be had
// and the selection is 0.
u16* gl_select_wide_surface(int key) {
    if (!active()) {
        w.selected_framebuffer = 0;
        return nullptr;
    }
    const SlotTimer timer;
    ++w.stats.select_calls;
    flush_both();
    w.selected_framebuffer = gl_wide_surface_for_key(key);
    w.selected_key = key;
    return nullptr;
}

void gl_release_wide_surface() {
    flush_both();
    w.selected_framebuffer = 0;
}

// Fills rows over the full surface width, making the surface if the key has none. Colour and
// stencil are cleared together, so no dirty area has to be recorded.
u16* gl_wide_fill_rows(int key, int y, int h, u16 colour) {
    if (!active() || gl_ws_ablate_mode() == 1) return nullptr;
    const SlotTimer timer;
    ++w.stats.fill_calls;
    gl_flush_textured_batch();
    gl_flush_wide_queue();
    const GLuint framebuffer = gl_wide_surface_for_key(key);
    int first = 0, end = 0;
    if (!framebuffer || !fill_rows(y, h, &first, &end)) return nullptr;
    clear_colour(colour);
    clear_area(framebuffer, 0, first, w.width * scale_now(), end - first);
    return nullptr;
}

u16* gl_wide_fill_margins(int key, int y, int h, u16 colour, int flags) {
    if (!active() || gl_ws_ablate_mode() == 1 || w.side_extension < 1) return nullptr;
    const SlotTimer timer;
    ++w.stats.fill_calls;
    flush_both();
    gl_flush_wide_queue();
    const GLuint framebuffer = gl_wide_surface_for_key(key);
    int first = 0, end = 0;
    const int s = scale_now(), t = s * w.side_extension;
    // Strips that would meet or overlap are refused. At scale 2 with width 480 and extension 80,
    // each strip is 160 pixels wide and the right one starts at 960 - 160 = 800.
    if (!framebuffer || !fill_rows(y, h, &first, &end) || 2 * t >= s * w.width) return nullptr;
    clear_colour(colour);
    // Bit 0 of flags selects the left margin and bit 1 the right one.
    if (flags & 1) clear_area(framebuffer, 0, first, t, end - first);
    if (flags & 2) clear_area(framebuffer, w.width * s - t, first, t, end - first);
    return nullptr;
}

// Reads part of a key's surface into rows `pitch` bytes apart and returns the pixel count. A
// missing surface gives 0; none is made for a read.
int gl_render_wide_display(u32* out, int pitch, int key, int y, int h) {
    if (!active() || !gl_r.context || w.width <= 0 || !out) return 0;
    const WideSurface* s = find(key);
    if (!s) return 0;
    bring_up_to_date(*s, true);
    const int sc = scale_now();
    const int first = std::max(y * sc, 0);
    const int rows = std::min(h * sc, 512 * sc - first);
    if (rows <= 0) return 0;
    return read_rows(*s, first, rows, out, pitch);
}

int gl_wide_dump_full(u32* out, int capacity, int* width, int* height, int key) {
    if (!active() || !gl_r.context || w.width <= 0 || !out) return 0;
    const WideSurface* s = find(key);
    if (!s) return 0;
    // A capacity in pixels that is too small cuts the picture to whole rows: a surface 960 wide
    // with room for 100000 pixels gives 104 rows. The sizes are written before the test for 0
    // rows, so a caller without room still learns the width.
    const int sc = scale_now(), surface_w = w.width * sc;
    int rows = 512 * sc;
    // A capacity of 0 or less holds nothing: nothing is written (the
    // surface can be hundreds of MB, so it is never taken as "no bound").
    if (capacity <= 0)
        rows = 0;
    else if (s64{capacity} < s64{surface_w} * rows)
        rows = capacity / surface_w;
    if (width) *width = surface_w;
    if (height) *height = rows;
    if (rows <= 0) return 0;
    bring_up_to_date(*s, false);
    return read_rows(*s, 0, rows, out, surface_w * 4);
}

GlWideStats gl_wide_stats() { return w.stats; }

// Forgets the GL names without deleting the objects behind them. While the context is alive,
// gl_free_wide_surfaces has to run first if they are to be released.
void gl_wide_reset() { w = WideState{}; }

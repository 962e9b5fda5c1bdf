// Software rasterizer: read-out of VRAM, the scaled copy and the native-wide
// buffers as 32-bit pixels, and the cache of up to four wide buffers.
#include "gpu/sw_internal.h"
#include "gpu/sw_raster.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace {

// Pitch is in bytes, hence the step through u8. A pitch of 4096 moves 1024 pixels per row, and the
// signed product also allows a negative pitch for output from the bottom up.
inline u32* out_row(u32* out, int pitch, int i) {
    return reinterpret_cast<u32*>(reinterpret_cast<u8*>(out) + static_cast<std::ptrdiff_t>(pitch) * i);
}

// Converts n pixels of a row that does not wrap, four at a time.
inline void convert_run(const u16* src, u32* dst, int n) {
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        dst[j] = sw_vram_to_argb(src[j]);
        dst[j + 1] = sw_vram_to_argb(src[j + 1]);
        dst[j + 2] = sw_vram_to_argb(src[j + 2]);
        dst[j + 3] = sw_vram_to_argb(src[j + 3]);
    }
    // Finishes the pixels that do not fill a group of four: for n = 10 the loop above does 0 to 7
    // and this one 8 and 9.
    for (; j < n; ++j) dst[j] = sw_vram_to_argb(src[j]);
}

// Reads h rows of w pixels from a surface, wrapping at its edges.
void read_wrapped(const u16* pixels, int width, int height, u32* out, int pitch, int x, int y,
                  int w, int h) {
    x %= width;
    y %= height;
    // The remainder keeps the sign of x in C++, so -16 in a width of 1024 stays -16 and becomes
    // 1008 here. Without this the row pointer would start before the surface.
    if (x < 0) x += width;
    if (y < 0) y += height;
    for (int i = 0; i < h; ++i) {
        const u16* row = pixels + static_cast<std::size_t>((y + i) % height) * width;
        u32* dst = out_row(out, pitch, i);
        // A row that stays inside the surface takes the fast path; only one that crosses the right
        // edge pays for a remainder per pixel. With x = 1008 and w = 32 in 1024, the last 16
        // pixels come from columns 0 to 15.
        if (x + w <= width) {
            convert_run(row + x, dst, w);
            continue;
        }
        for (int j = 0; j < w; ++j) dst[j] = sw_vram_to_argb(row[(x + j) % width]);
    }
}

// Looks a key up among the cached buffers without allocating.
u16* find_wide(int key) {
    // Used by the presenting functions, so showing a key that was never drawn returns null instead
    // of using up one of the four slots.
    if (sw.wide_width <= 0) return nullptr;
    for (int i = 0; i < 4; ++i)
        if (sw.wide_buffers[i] && sw.wide_keys[i] == key) return sw.wide_buffers[i];
    return nullptr;
}

// Row range [first, end) of a fill over VRAM rows y .. y + h - 1 at scale s.
bool fill_rows(int y, int h, int* first, int* end) {
    const int s = sw.scale;
    *first = std::max(0, y * s);
    *end = std::min((y + h) * s, 512 * s);
    // False when clamping leaves no rows. At scale 2, y = 500 and h = 20 give rows 1000 to 1040,
    // cut to 1024, so 24 rows remain.
    return *first < *end;
}

}  // namespace

int sw_render_display(u32* out, int pitch, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0 || !out || !sw.vram) return 0;
    read_wrapped(sw.vram, 1024, 512, out, pitch, x, y, w, h);
    return w * h;
}

int sw_render_display_hires(u32* out, int pitch, int x, int y, int w, int h) {
    // Without a scaled copy the native picture is written instead, so the caller must use the
    // returned count rather than assume the scaled size.
    if (!sw.scaled_vram || sw.scale < 2) return sw_render_display(out, pitch, x, y, w, h);
    const int s = sw.scale;
    if (w * s <= 0 || h * s <= 0 || !out) return 0;
    read_wrapped(sw.scaled_vram, sw.scaled_width, sw.scaled_height, out, pitch, x * s, y * s,
                 w * s, h * s);
    return h * s * s * w;
}

// ---- wide buffers ----

void sw_forget_wide_buffers() {
    for (int i = 0; i < 4; ++i) {
        std::free(sw.wide_buffers[i]);
        sw.wide_buffers[i] = nullptr;
        sw.wide_keys[i] = -1;
    }
    // The current buffer is one of those just freed, so the pointer must go as well or later
    // drawing would write to freed memory.
    sw.wide_current = nullptr;
}

void sw_set_wide_surface(int width, int side_extra) {
    if (width <= 0) {
        sw_forget_wide_buffers();
        sw.wide_width = sw.wide_side_extra = 0;
        return;
    }
    // With the same width the row stride is unchanged, so the buffers and their pixels are kept
    // and only the side bands change.
    if (width == sw.wide_width) {
        sw.wide_side_extra = side_extra;
        return;
    }
    // The stride follows the width, so old buffers cannot be reused and are dropped before the new
    // width is stored.
    sw_forget_wide_buffers();
    sw.wide_width = width;
    sw.wide_side_extra = side_extra;
}

void sw_set_wide_window(int on, int x_offset, int clip_left, int clip_right_margin) {
    if (!on) x_offset = clip_left = clip_right_margin = 0;
    sw.wide_window_on = on;
    sw.wide_window_x_offset = x_offset;
    sw.wide_window_clip_left = clip_left;
    sw.wide_window_clip_right_margin = clip_right_margin;
}

int sw_wide_surface_width() { return sw.wide_width; }

u16* sw_wide_buffer_for(int key) {
    if (sw.wide_width <= 0) return nullptr;
    // An existing buffer is returned with its contents; only a new key goes on to allocate.
    if (u16* b = find_wide(key)) return b;
    for (int i = 0; i < 4; ++i) {
        if (sw.wide_buffers[i]) continue;
        // One buffer covers all 512 VRAM rows at the current scale: width 400 at scale 2 needs 800
        // x 1024 = 819200 pixels. A buffer made at one scale has the wrong size for another.
        const size_t n = static_cast<std::size_t>(sw.wide_width) * sw.scale * 512 * sw.scale;
        sw.wide_buffers[i] = static_cast<u16*>(std::calloc(n, sizeof(u16)));
        // The key is stored only if the allocation worked. After a failure the slot stays empty
        // and can be tried again.
        if (sw.wide_buffers[i]) sw.wide_keys[i] = key;
        return sw.wide_buffers[i];
    }
    return nullptr;  // four displays are widened already
}

u16* sw_begin_wide_buffer(int key) {
    sw.wide_current = sw_wide_buffer_for(key);
    // The key is recorded even when no buffer was available, so wide_current is what tells whether
    // wide drawing is possible.
    sw.wide_current_key = key;
    return sw.wide_current;
}

void sw_end_wide_buffer() { sw.wide_current = nullptr; }

u16* sw_wide_fill_rows(int key, int y, int h, u16 value) {
    u16* b = sw_wide_buffer_for(key);
    int first, end;
    // The buffer is returned even if no row was filled, so null means a missing buffer, not an
    // empty fill.
    if (!b || !fill_rows(y, h, &first, &end)) return b;
    const size_t stride = static_cast<std::size_t>(sw.wide_width) * sw.scale;
    std::fill(b + first * stride, b + end * stride, value);
    return b;
}

u16* sw_wide_fill_sides(int key, int y, int h, u16 value, int flags) {
    u16* b = sw_wide_buffer_for(key);
    const int s = sw.scale, band = sw.wide_side_extra * s, stride = sw.wide_width * s;
    int first, end;
    // Bands that would meet or overlap in the middle are not drawn. Width 426 with 53 extra at
    // scale 2 gives a stride of 852 and bands of 106, at columns 0..105 and 746..851.
    if (!b || band <= 0 || 2 * band >= stride || !fill_rows(y, h, &first, &end)) return b;
    for (int r = first; r < end; ++r) {
        u16* row = b + static_cast<std::size_t>(r) * stride;
        if (flags & 1) std::fill_n(row, band, value);
        if (flags & 2) std::fill_n(row + stride - band, band, value);
    }
    return b;
}

int sw_render_wide_display(u32* out, int pitch, int key, int y, int h) {
    const u16* b = find_wide(key);
    if (!b || !out || h <= 0) return 0;
    const int s = sw.scale, stride = sw.wide_width * s, rows = 512 * s;
    for (int i = 0; i < h * s; ++i) {
        // Rows are clamped, not wrapped as in read_wrapped, so a display that runs past the last
        // VRAM row repeats that row.
        const int r = std::clamp(y * s + i, 0, rows - 1);
        convert_run(b + static_cast<std::size_t>(r) * stride, out_row(out, pitch, i), stride);
    }
    return stride * s * h;
}

int sw_wide_dump_full(u32* out, int capacity, int* width, int* height, int key) {
    const u16* b = find_wide(key);
    if (!b || !out) return 0;
    const int s = sw.scale, stride = sw.wide_width * s, rows = 512 * s;
    // Computed in 64 bits so that the comparison with capacity cannot be spoiled by overflow. On
    // failure width and height are left unwritten.
    const s64 total = static_cast<s64>(stride) * rows;
    if (capacity < total) return 0;
    for (int r = 0; r < rows; ++r)
        convert_run(b + static_cast<std::size_t>(r) * stride, out + static_cast<std::size_t>(r) * stride,
                    stride);
    if (width) *width = stride;
    if (height) *height = rows;
    return static_cast<int>(total);
}

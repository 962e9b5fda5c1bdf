// Display area of the display registers, displayed pixels, 24-bit rows and
// the movie-upload edge.
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"

#include <algorithm>

// Turns the display registers in gpu_st into a display area, then reads displayed pixels from VRAM
// through such an area. The width comes from the horizontal range and resolution bits, and
// gpu_get_display_area adds position, depth and vertical placement. The pixel readers take that
// area as input, with separate paths for 15-bit and packed 24-bit data. Two further fields track
// how far right movie uploads reach and a countdown of settle frames.
int gpu_display_width() {
    static constexpr int kDivisor[4] = {10, 8, 5, 4};
    static constexpr int kWidth[4] = {256, 320, 512, 640};
    const GpuState& s = gpu_st;
    const int divisor = s.hres2 ? 7 : kDivisor[s.hres1 & 3];
    int width = s.hres2 ? 368 : kWidth[s.hres1 & 3];
    if (s.h_display_x2 > s.h_display_x1) {
        // Rounds to the nearest multiple of 4: a span of 2560 at divisor 8 gives 320, then 322 &
        // ~3 = 320. A tiny span can round to 0 and is raised to 4.
        const int w = ((static_cast<int>(s.h_display_x2 - s.h_display_x1) / divisor + 2) & ~3);
        width = w != 0 ? w : 4;
    }
    return std::min(width, 640);
}

void gpu_get_display_area(DisplayArea* out) {
    const GpuState& s = gpu_st;
    DisplayArea a{};
    a.display_x = static_cast<s32>(s.display_area_x);
    a.display_y = static_cast<s32>(s.display_area_y);
    a.depth24 = static_cast<s32>(s.display_depth & 1);
    a.disabled = static_cast<s32>(s.display_disabled);
    a.width = gpu_display_width();

    const bool pal = s.video_mode != 0;
    const int base = pal ? 20 : 16, limit = pal ? 308 : 256, standard = pal ? 288 : 240;
    int h, frame, top_offset = 0, top_cut = 0, screen_offset_y = 0;
    if (s.v_display_y2 > s.v_display_y1) {
        const int y1 = static_cast<int>(s.v_display_y1), y2 = static_cast<int>(s.v_display_y2);
        // Clamps the range to the visible lines. With video mode 0, y1 = 10 and y2 = 250 give top
        // 16, bottom 250, height 234, top_cut 6 and a screen offset of (266 - 272) / 2 = -3.
        const int top = std::max(y1, base), bottom = std::min(std::max(y2, base), limit);
        frame = standard;
        if (bottom > top) {
            h = bottom - top;
            top_offset = top - base;
            top_cut = y1 < base ? base - y1 : 0;
            screen_offset_y = static_cast<s16>(top + bottom - (pal ? 326 : 272)) / 2;
        } else {
            h = 0;
        }
    } else {
        // An empty or reversed range falls back to 240 lines in either video mode.
        h = 240;
        frame = 240;
    }
    if (s.vres) {
        h *= 2;
        frame *= 2;
        top_offset *= 2;
        top_cut *= 2;
        screen_offset_y *= 2;
    }
    a.screen_offset_y = screen_offset_y;
    if (!a.depth24) {
        // In 15-bit mode the frame is the picture itself, so top_offset and top_cut stay 0.
        a.height = a.frame_height = std::min(h, 512);
    } else {
        a.frame_height = frame;
        const int raw_offset = top_offset;
        a.top_offset = std::min(top_offset, frame);
        a.height = raw_offset < frame ? std::min(h, frame - a.top_offset) : 0;
        a.top_cut = top_cut;
    }
    *out = a;
}

// Gives the raw register values; a null pointer skips that output.
void gpu_display_ranges(int* x1, int* x2, int* y1, int* y2, int* hres1, int* hres2) {
    const GpuState& s = gpu_st;
    if (x1) *x1 = static_cast<int>(s.h_display_x1);
    if (x2) *x2 = static_cast<int>(s.h_display_x2);
    if (y1) *y1 = static_cast<int>(s.v_display_y1);
    if (y2) *y2 = static_cast<int>(s.v_display_y2);
    if (hres1) *hres1 = static_cast<int>(s.hres1);
    if (hres2) *hres2 = static_cast<int>(s.hres2);
}

int gpu_display_is_24bit() { return static_cast<int>(gpu_st.display_depth & 1); }

// The colour model's lookup for one 15-bit pixel (display_colour.cpp).
void gpu_screen_colour(u16 pixel, u8* r, u8* g, u8* b);

void gpu_display_pixel_rgb(const u16* vram, const DisplayArea* area, int x, int y, u8* r, u8* g,
                           u8* b) {
    const int row = (y + area->display_y) & (VRAM_HEIGHT - 1);
    if (area->depth24) {
        const u8* bytes = reinterpret_cast<const u8*>(vram + row * VRAM_WIDTH);
        // Display x counts 16-bit units, hence two bytes each, while a pixel takes three. The
        // bound keeps all three bytes inside the 2048-byte row: from display x 0, pixel 681 starts
        // at byte 2043 and is read, while pixel 682 is black instead of wrapping.
        const int c = 3 * x + 2 * (area->display_x & (VRAM_WIDTH - 1));
        if (c >= 0 && c <= 2045) {
            *r = bytes[c];
            *g = bytes[c + 1];
            *b = bytes[c + 2];
        } else {
            *r = *g = *b = 0;
        }
        return;
    }
    // Unlike 24-bit reads, 15-bit columns wrap around the row.
    const u16 p = vram[row * VRAM_WIDTH + ((x + area->display_x) & (VRAM_WIDTH - 1))];
    gpu_screen_colour(p, r, g, b);
}

void gpu_read_display_pixel(const DisplayArea* area, int x, int y, u8* r, u8* g, u8* b) {
    gpu_display_pixel_rgb(gpu_vram(), area, x, y, r, g, b);
}

u32 gpu_display_pixel_argb(const DisplayArea* area, int x, int y) {
    u8 r, g, b;
    gpu_read_display_pixel(area, x, y, &r, &g, &b);
    return 0xFF000000u | static_cast<u32>(r) << 16 | static_cast<u32>(g) << 8 | b;
}

void gpu_read_display24_row(const DisplayArea* area, int row, u32* out, int count) {
    if (!out || count <= 0) return;
    const int start = (2 * area->display_x) & 0x7FE;
    int n = 0;
    // At 2046 only two bytes remain. Integer division would turn (2045 - 2046) / 3 into 0 and
    // still count one pixel, so this start is handled apart.
    if (start != 2046) {
        const u8* bytes = reinterpret_cast<const u8*>(
            gpu_vram() + ((row + area->display_y) & (VRAM_HEIGHT - 1)) * VRAM_WIDTH);
        n = std::min(count, (2045 - start) / 3 + 1);
        for (int i = 0; i < n; ++i) {
            const u8* p = bytes + start + 3 * i;
            out[i] = 0xFF000000u | static_cast<u32>(p[0]) << 16 | static_cast<u32>(p[1]) << 8 | p[2];
        }
    }
    // Pixels past the row end become opaque black, so all count entries are written.
    for (int i = n; i < count; ++i) out[i] = 0xFF000000u;
}

int gpu_display24_visible_pixels(int x, int count) {
    const GpuState& s = gpu_st;
    if (count == 0 || !(s.display_depth & 1)) return count;
    const u32 column = static_cast<u32>(x) & (VRAM_WIDTH - 1);
    if (s.fmv_upload_right == 0 || s.fmv_upload_right <= column) return 0;
    // Converts the uploaded 16-bit columns to whole 24-bit pixels: 320 columns are 640 bytes, so
    // 213 pixels. A single column holds less than one pixel and gives 0.
    const int d = static_cast<int>(s.fmv_upload_right - column);
    if (2 * d < 3) return 0;
    return std::min(count, (2 * d) / 3);
}

// A zero edge means nothing is uploaded, so gpu_display24_visible_pixels then answers 0 for any
// nonzero count in 24-bit mode.
void gpu_clear_fmv_upload_edge() { gpu_st.fmv_upload_right = 0; }

// Each call uses up one frame: a count of 2 answers 1, 1, then 0.
int gpu_fmv_settle_tick() {
    if (gpu_st.fmv_settle_frames > 0) {
        gpu_st.fmv_settle_frames -= 1;
        return 1;
    }
    return 0;
}

void gpu_fmv_settle_clear() { gpu_st.fmv_settle_frames = 0; }

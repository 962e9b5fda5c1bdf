// Display area of the display registers. The rest of the display read-out
// (pixels, 24-bit rows, colour model) joins this file with the read-out work.
#include "gpu/display.h"
#include "gpu/gpu_internal.h"

#include <algorithm>

// Derives the visible rectangle from the display range registers in gpu_st. The horizontal range
// is divided by the clocks per pixel of the current mode, and the vertical range is clipped to the
// lines of the video standard, then doubled for vres. The result is built in a local copy and
// written to out at the end. An empty or reversed range falls back to the mode's nominal width, or
// to 240 lines.
void gpu_get_display_area(DisplayArea* out) {
    static constexpr int kDivisor[4] = {10, 8, 5, 4};
    static constexpr int kWidth[4] = {256, 320, 512, 640};
    const GpuState& s = gpu_st;
    DisplayArea a{};
    a.display_x = static_cast<s32>(s.display_area_x);
    a.display_y = static_cast<s32>(s.display_area_y);
    a.depth24 = static_cast<s32>(s.display_depth & 1);
    a.disabled = static_cast<s32>(s.display_disabled);

    const int divisor = s.hres2 ? 7 : kDivisor[s.hres1 & 3];
    int width = s.hres2 ? 368 : kWidth[s.hres1 & 3];
    if (s.h_display_x2 > s.h_display_x1) {
        // Rounds to a multiple of four: a range of 2560 with divisor 8 gives 320 + 2 = 322, masked
        // to 320. A result of 0 becomes 4.
        const int w = ((static_cast<int>(s.h_display_x2 - s.h_display_x1) / divisor + 2) & ~3);
        width = w != 0 ? w : 4;
    }
    a.width = std::min(width, 640);

    const bool pal = s.video_mode != 0;
    const int base = pal ? 20 : 16, limit = pal ? 308 : 256, standard = pal ? 288 : 240;
    int h, frame, top_offset = 0, top_cut = 0, screen_offset_y = 0;
    if (s.v_display_y2 > s.v_display_y1) {
        const int y1 = static_cast<int>(s.v_display_y1), y2 = static_cast<int>(s.v_display_y2);
        // With base 16 and limit 256, a range of 16..256 gives 240 lines and a screen offset of 0.
        const int top = std::max(y1, base), bottom = std::min(std::max(y2, base), limit);
        frame = standard;
        if (bottom > top) {
            h = bottom - top;
            top_offset = top - base;
            top_cut = y1 < base ? base - y1 : 0;
            screen_offset_y = static_cast<s16>(top + bottom - (pal ? 326 : 272)) / 2;
        } else {
            // The range lies wholly outside the visible lines: no height, but frame keeps the
            // standard size.
            h = 0;
        }
    } else {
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
    // Outside 24-bit mode top_offset and top_cut stay 0 from the initialiser.
    if (!a.depth24) {
        a.height = a.frame_height = std::min(h, 512);
    } else {
        a.frame_height = frame;
        const int raw_offset = top_offset;
        a.top_offset = std::min(top_offset, frame);
        // Lines pushed below the frame by the offset are cut off.
        a.height = raw_offset < frame ? std::min(h, frame - a.top_offset) : 0;
        a.top_cut = top_cut;
    }
    *out = a;
}

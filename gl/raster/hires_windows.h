// High-resolution windows: when the full-VRAM surface cannot be made at the
// requested scale, VRAM stays at 1x and bands of columns (all 512 rows) are
// kept at the full scale in up to four windows ("tiles" in the messages).
// Placement reuses, merges or adds windows for a column range.
#pragma once

#include "gl/gl_api.h"
#include "kelvane/types.h"

struct HighResWindow {
    s32 x0, x1;  // native columns [x0, x1)
    GLuint texture, framebuffer, renderbuffer;
};

constexpr int HIRES_WINDOWS_MAX = 4;

// Bytes a window of `columns` native columns takes at `scale` (colour and
// depth-stencil, 512 rows).
u64 hires_window_bytes(int columns, int scale);
// Whether a window of `columns` fits beside `kept` windows of `kept_bytes`
// under the GPU limit and the memory budget (0: none).
bool hires_window_fits(int columns, int scale, int limit, u64 budget, int kept, u64 kept_bytes);

// The window covering native columns [x0, x1), made or merged as needed;
// null when windows are off, GL is not active, the range is empty or no
// window could be had (that display presents at 1x).
HighResWindow* present_hires_window_place(int x0, int x1);
// One window for [x0, x1), seeded from the VRAM surface and the windows it
// overlaps; the windows whose bit is set in `replace` go.
HighResWindow* present_hires_window_alloc(int x0, int x1, u32 replace);
// For a host that draws with GL but never presents (the headless runner):
// the placement the present makes for the displayed columns [x, x + width),
// after the pending draws reached the VRAM surface, so the frames that follow
// draw into the window at the internal scale and the read-backs find it.
// 1 when a window covers them.
int present_hires_window_place_display(int x, int width);
int present_hires_window_count();
const HighResWindow* present_hires_window(int index);
// GL shutdown: every window goes.
void present_hires_windows_release();

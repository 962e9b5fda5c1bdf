// Reads back an area of the GPU surfaces as 15-bit VRAM pixels, queued behind
// the render thread's pending work.
#pragma once

#include "kelvane/types.h"

// 1 when w x h pixels (row-major) go to out, 0 when the read is refused.
// With the render thread running the read becomes render command 34 and the
// call returns at once: the pixels are in out once the ring has run that far
// (a drain or any sync point), so out must outlive the record. Otherwise
// the pixels are there when it returns.
int gl_fbo_peek_queued(int x, int y, int w, int h, u16* out);
// The read done now on the thread holding the context (a sync point first
// from any other thread), logged in the VRAM coherence log as `kind` (a peek
// or the whole-VRAM diff).
int gl_fbo_read_logged(int x, int y, int w, int h, u16* out, u8 kind);

// A VRAM rectangle at the internal scale as 32-bit BGRA pixels (alpha 255),
// rows `pitch_bytes` apart; the pixel count, or 0 when refused. The picture
// size goes to *out_w, *out_h.
int gl_read_hires_rect(int x, int y, int w, int h, u32* out, int pitch_bytes, int capacity_pixels, int* out_w,
                       int* out_h);
// The scale gl_read_hires_rect reads at: the VRAM target's, or in window mode
// the windows'.
int gl_hires_read_scale();
// The displayed rectangle for a capture: read at the internal scale from the
// GPU when it can be (the rows `pitch_bytes` apart hold w x scale pixels),
// else from the CPU copy after a read-back, as the software rasterizer shows
// it. The pixel count; 0 for an empty rectangle, no buffer or a pitch below
// w x scale pixels.
int capture_display_hires(u32* out, int pitch_bytes, int x, int y, int w, int h);

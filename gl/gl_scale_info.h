// The GL renderer's scale decision as the diagnostics show it, and the
// VRAM surface compared against the CPU copy.
#pragma once

#include "kelvane/types.h"

struct ScaleInfo {
    s32 alloc_scale;   // the VRAM target's multiplier
    s32 max_dim;       // the GPU limit in pixels
    s32 max_scale;     // the largest scale that limit allows
    s32 clamp_reason;
    s32 alloc_retries;
    s32 budget_mib;    // 0: no budget
    s32 fbo_w, fbo_h;  // the VRAM target's size
    s32 hr_scale;      // the high-resolution window's scale (0: none)
    s32 windowed;      // 1 in the high-resolution window mode
    s32 hires_window_x, hires_window_w, hires_fbo_w, hires_fbo_h;
    s32 hires_window_grows, hires_window_tiles, hires_window_mib;
};
// 1 with the record filled while the GL renderer runs; 0 (record untouched)
// otherwise.
int scale_info(ScaleInfo* out);
// The largest scale: with the GPU size limit known, min(limit / 512, 32)
// from 1024 up, else 1; with it unknown (0), the largest level l <= 32 whose
// l^2 x 4 MiB fits the budget in bytes, 32 when the budget is unknown (0) or
// at least 4 GiB.
s32 scale_info_max_scale(s32 limit, u64 budget);

// The VRAM mirror's state: whether the GPU side holds pixels the CPU copy
// lacks, the pending CPU-side rectangles and the area waiting to be packed
// back.
struct GlMirrorDiag {
    s32 gpu_dirty;
    s32 pending_count, pending_x0, pending_y0, pending_x1, pending_y1;
    s32 pack_valid, pack_x0, pack_y0, pack_x1, pack_y1;
};
void diag(GlMirrorDiag* out);

// w x h 16-bit pixels of the GL VRAM surface into out (row-major); the area
// joins the pack rectangle. 0 when the GL pipeline is not up or the
// rectangle leaves VRAM.
int fbo_peek(int x, int y, int w, int h, u16* out);

struct VramDiffResult {
    u32 mismatches;
    s32 min_x, min_y, max_x, max_y;  // 1024, 512, -1, -1 when nothing differs
    s32 samples;
    s32 sample_x[8], sample_y[8];
    u16 sample_gl[8], sample_cpu[8];
};
// Compares the whole GL VRAM surface with the CPU copy (every 977th mismatch
// sampled, from the first) and marks all of VRAM for packing; 0 when the GL
// pipeline is not up or the read buffer cannot be had.
int vram_diff(VramDiffResult* out);

// The displayed area (x, y, w, h native pixels) at the internal scale as GL
// drew it (gl_read_hires_rect), rows of w x scale pixels 0xFFRRGGBB; returns
// the pixels written (0: not up, or capacity short) and their size.
int read_display_hires(int x, int y, int w, int h, u32* out, int capacity, int* out_w, int* out_h);

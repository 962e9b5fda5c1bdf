// GPU diagnostics records: transfer histories, command counters, quad
// capture, vertex-weight statistics and the correction switches.
#pragma once

#include "kelvane/types.h"

// VBlank raises made by the status-read poll path, and the drawing-offset
// range of the last finished frame (min, max, offsets seen).
u64 gpu_pollhack_raises();
void gpu_draw_offset_stats(s32* min, s32* max, u32* count);

// Upload history (GP0 0xA0), 128 entries, never overwritten.
int a0_history_count();
int a0_history_entry(int i, int* x, int* y, int* w, int* h, u32* fw0, u32* fw1, int* words);
int a0_history_entry_context(int i, u32* func, u32* sp, u32* ra, u32* s1, u32 stk[10]);
int a0_history_entry_extra(int i, u32* s2, u32* a0, u32* a1, u32* frame);

// Read ring (GP0 0xC0), 256 entries; i counts from the oldest kept.
u64 c0_history_total();
int c0_history_count();
int c0_history_entry(int i, int* x, int* y, int* w, int* h, u32* func, u32* sp, u32* s1,
                     u32* fw0, u32* fw1, int* reads);
u32 c0_history_entry_frame(int i);

// Counters.
u64 gpu_gp0_write_count();
void gpu_command_counters(u64* nop, u64* fill, u64* draw, u64* env, u64* copy);
u32 gpu_opcode_count(u8 opcode);
struct GpuDrawEnv {
    s32 left, top, right, bottom, offset_x, offset_y;
};
void gpu_get_draw_env(GpuDrawEnv* out);

// Quad capture of shaded four-point polygons (GP0 0x38-0x3B).
struct GpuCapturedQuad {
    s32 x[4];
    s32 y[4];
    u32 colour[4];
};
void gpu_quad_capture_start();
int gpu_quad_capture_take(const GpuCapturedQuad** out);

// The GP0 command ring is not kept; its readers get empty answers.
struct GpuFrameDumpRecord {
    u32 frame;
    u32 words[12];
    int count;
};
u64 gpu_ring_total();
// The ring's records ever written and still held.
void gpu_ring_counts(u64* total, u64* held);
u32 gpu_ring_capacity();
int gpu_ring_max_words();
void gpu_ring_frames(u32* oldest, u32* newest);
int gpu_frame_dump_fill(u32 frame, GpuFrameDumpRecord* out, int capacity);
void gpu_capture_mark_hook(const void* any);

// Precise-geometry statistics and correction switches.
void gpu_vertex_w_stats(u64* attempts, u64* armed, u64* no_correction, u64* no_source,
                        u64* no_depth);
// The software rasterizer's count of accepted weight sets.
int sw_vertex_w_count();
void gpu_set_texture_correction(int on);
int gpu_texture_correction();
void gpu_ws_set_projection_correction(int on);
int gpu_projection_vertex_count(u64* out);

// Other readers.
u16 gpu_vram_peek(int x, int y);
int gpu_gl_vram_readable();
int gpu_vram_dirty_verify_enabled();

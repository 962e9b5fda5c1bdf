// State shared by the GPU's own files (core, GP0 execution, primitive
// decoding, serialization, diagnostics). Nothing outside gpu/ includes this.
#pragma once

#include "kelvane/types.h"

enum Gp0State : u32 {
    GP0_IDLE = 0,
    GP0_COLLECT = 1,
    GP0_CPU_TO_VRAM = 2,
    GP0_POLYLINE_FLAT = 3,
    GP0_POLYLINE_SHADED = 4,
};

inline constexpr int GP0_CMD_WORDS = 16;

// The register-level state; serialized as the 288-byte snapshot section in
// the order of gpu_state_fields (gpu_state.cpp).
struct GpuState {
    u32 texpage_x, texpage_y, semi_transparency, texpage_colors;
    u32 dither_enabled, draw_to_display, texture_disable, texture_window_value;
    u32 set_mask_bit, check_mask_bit, interlace_field, reverse_flag;
    u32 draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
    s32 draw_offset_x, draw_offset_y;
    u32 hres1, hres2, vres, video_mode, display_depth, vertical_interlace;
    u32 display_disabled, irq1_flag, dma_direction, lcf;
    u32 display_area_x, display_area_y;
    u32 h_display_x1, h_display_x2, v_display_y1, v_display_y2;
    u32 gpuread_latch;
    u32 gp0_state;
    u32 gp0_cmd_buf[GP0_CMD_WORDS];
    s32 gp0_words_collected, gp0_words_needed;
    u32 gp0_next_source_addr, gp0_cmd_source_addr;
    u16 polyline_color;
    s32 polyline_prev_x, polyline_prev_y;
    u16 polyline_prev_c;
    u32 polyline_semi_trans;
    s32 polyline_has_prev;
    u16 vram_write_x, vram_write_y, vram_write_w, vram_write_h;
    u16 vram_write_col, vram_write_row;
    u32 vram_write_remaining;
    u32 vram_read_active;
    u16 vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;
    u32 fmv_upload_right;
    s32 fmv_settle_frames;
    u32 last_display_height;
};

// Core state that is not part of the serialized form.
struct GpuCore {
    u32 gpustat_poll_count = 0;
    u64 pollhack_raise = 0;
    s32 frame_doff_min = 0x7FFFFFFF, frame_doff_max = -0x7FFFFFFF;
    u32 frame_doff_cnt = 0;
    s32 doff_min = 0, doff_max = 0;
    u32 doff_cnt = 0;
    u8 split_left_drawn = 0, split_right_drawn = 0;
    u16 split_width = 0, split_height = 0;
    u16 split_prev_width = 0, split_prev_height = 0;
    u8 left_age = 255, right_age = 255;
    u32 recent_display_x[4] = {};
    s32 recent_display_x_count = 0;
    u16 dma_seq_marker = 0;
    void (*frame_hook)() = nullptr;
    u8 frame_hook_pending = 0, frame_hook_busy = 0;
    u32 pal_default = 0;
};

extern GpuState gpu_st;
extern GpuCore gpu_core;

// 15-bit VRAM colour of a 24-bit 0xBBGGRR colour.
constexpr u16 bgr555(u32 c) {
    return static_cast<u16>(((c >> 3) & 0x1F) | ((c >> 6) & 0x3E0) | ((c >> 9) & 0x7C00));
}
// 11-bit signed vertex coordinates of a vertex word.
constexpr int vertex_x(u32 w) { return static_cast<int>(static_cast<s32>(w << 21) >> 21); }
constexpr int vertex_y(u32 w) { return static_cast<int>(static_cast<s32>(w << 5) >> 21); }

// Low 32 bits of the shell's frame counter.
u32 gpu_frame_number();

// GP0 execution (gp0_exec.cpp).
void gpu_execute_command();
void gpu_gp0_execute(u8 opcode);
void gpu_vram_write_done();
void gpu_exec_make_frame_tracking_stale();
[[noreturn]] void gpu_fatal_command(const char* what, u32 opcode, u32 word);

// Primitive decoding (gp0_prims.cpp).
void gpu_gp0_draw(u8 opcode);
void gpu_prim_vertex_bounds(u8 opcode, int* min_x, int* max_x);
int gpu_prim_size_check(const int* xs, const int* ys, int a, int b);
int gpu_prim_outside_draw_area(const int* xs, const int* ys, int n);
// A quad whose four vertices are the four corners of their bounding box, in
// any order.
bool gpu_quad_is_axis_rect(const int* xs, const int* ys);

// Precise vertices (gpu_pgxp.cpp).
void gpu_pgxp_prepare_triangle(int i0, int i1, int i2, const int* xs, const int* ys);
void gpu_pgxp_prepare_vertex_w(int i0, int i1, int i2);
int gpu_ws_oversize_polygon();
int gpu_pgxp_oversize_recovery(int a, int b);

// Command counters of the diagnostics (gpu_diag.cpp); never reset.
struct GpuCounters {
    u64 gp0_writes = 0;
    u64 gp0_nop = 0, gp0_fill = 0, gp0_draw = 0, gp0_env = 0, gp0_copy = 0;
    u32 opcode_counts[256] = {};
};
extern GpuCounters gpu_counters;

// Transfer histories (gpu_diag.cpp).
void gpu_diag_reset();
void gpu_state_checkpoint_clear();
void gpu_diag_upload_open(u16 x, u16 y, u16 w, u16 h);
void gpu_diag_upload_word(u32 word);
void gpu_diag_read_open(u16 x, u16 y, u16 w, u16 h);
void gpu_diag_read_word(u32 result, bool ended);
// Quad capture: appends a shaded quad while the capture runs.
void gpu_diag_capture_quad(const int* xs, const int* ys, const u32* colours);
// Vertex-weight statistics and correction switches (gpu_diag.cpp).
struct GpuVertexStats {
    u64 attempts = 0, armed = 0, no_correction = 0, no_source = 0, no_depth = 0;
    int texture_correction_on = 0;
    int projection_correction_on = 0;
    u64 projection_vertices = 0;
};
extern GpuVertexStats gpu_vstats;

// GP0 execution's frame markers and overhang statistics (gp0_exec.cpp).
struct GpuExec {
    u32 last_command_frame = 0xFFFFFFFFu;
    u8 shaded_poly_seen = 0;
    u32 last_3d_frame = static_cast<u32>(-1000);
    u32 ovh_frame = 0xFFFFFFFFu;
    u32 ovh_count = 0, ovh_prims = 0;
    u32 ovh_mark_frame = static_cast<u32>(-1000);
    u32 last_ovh_frame = static_cast<u32>(-1000);
    s32 ws_pass = -1;
};
extern GpuExec gpu_exec;

// The widescreen layer as the GPU core, GP0 execution and primitive decoding
// call it. With the mode off every adjustment leaves the primitive as it is.
#pragma once

#include "kelvane/types.h"

// Mode and settings.
int gpu_ws_mode();                 // 0 off, 1 projection, 2 native-wide
int gpu_ws_clear_reveal();         // the `clear_reveal` setting
int gpu_ws_split_policy();         // a vertical-split local viewport is in effect
int gpu_ws_precise_nclip();        // the precise-nclip switch
int gpu_ws_is_2d_scene();
int gpu_ws_extra_columns();
// Whether the native-wide geometry applies, with its origin x and base width.
int gpu_ws_wide_geometry(int* origin_x, int* base_width);
int gpu_ws_draw_base_width();
void gpu_ws_retarget();
int gpu_ws_packet_tag_lookup(u32 packet_address);
// The local-viewport state probe: 1 when none is configured or the probed
// guest word equals one of the configured values.
int gpu_ws_local_viewport_state_ok();
// 1 when the ordering-table packet belongs to a UI squash item whose group is
// centred on the half-width line of a split screen (drawn once per half).
int gpu_ws_split_centred_item(u32 packet_address);

// Per-primitive adjustments, applied before the drawing offset.
void gpu_ws_squash_polygon(int* xs, int* ys, int n);
void gpu_ws_shift_polygon(int* xs, int n);
int gpu_ws_scale_quad(int* xs, int* ys);
void gpu_ws_squash_quad(int* xs, int* ys);
void gpu_ws_remap_quad(int* xs);
void gpu_ws_stretch_edge_quad(int* xs, int* ys);
void gpu_ws_widen_fullscreen_rect(int* x, int y, int* w, int h);
int gpu_ws_hud_shift(int x, int w);
int gpu_ws_squash_rect(int* x, int* y, int* w, int* h);
int gpu_ws_squash_sprite(int* x, int* y, int size, int* h);
// Draw-area bounds widened while the draw area targets the native-wide image.
void gpu_ws_cull_bounds(int* left, int* right);

// State the GPU reset, snapshot load and render-pass checkpoint manage.
void gpu_ws_make_frame_tracking_stale();
void gpu_ws_clear_tag_tables();
// The 2D-scene decision: the scene latch, and with include_blank_cache also
// the blank-frame cache (a GPU reset clears both, a state load only the latch).
void gpu_ws_reset_scene_decision(bool include_blank_cache);
void gpu_ws_checkpoint_save();
void gpu_ws_checkpoint_restore();
void gpu_ws_checkpoint_restore_decision();

// Census ring of drawing commands (on at start; the ring is allocated on the
// first drawing command that finds it missing).
struct GpuCensusEntry {
    u32 frame;
    u32 source_addr;
    s16 cam_x, cam_y;  // the title's camera halfwords
    s16 first_x, first_y;
    s16 min_x, max_x;
    s16 base_x;  // draw_area_left
    u8 opcode;
    u8 tagged;
};
bool gpu_ws_census_enable(bool on);
u64 gpu_ws_census_ring();
// The entry with sequence number seq while the ring still holds it, else null.
const GpuCensusEntry* gpu_census_entry(u64 seq);

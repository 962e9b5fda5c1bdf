// Least form of the widescreen layer: mode 0 (off). Every adjustment leaves
// the primitive unchanged and nothing is tagged.
#include "gpu/display.h"
#include "gpu/ws.h"

// Answers the widescreen calls with constants and empty bodies and keeps no state between them, so
// they may come in any order; only the base width and the rectangle width depend on live values.
int gpu_ws_mode() { return 0; }
int gpu_ws_clear_reveal() { return 0; }
int gpu_ws_split_policy() { return 0; }
int gpu_ws_precise_nclip() { return 0; }
int gpu_ws_is_2d_scene() { return 0; }
int gpu_ws_extra_columns() { return 0; }
int gpu_ws_wide_geometry(int*, int*) { return 0; }
int gpu_ws_draw_base_width() {
    DisplayArea a;
    gpu_get_display_area(&a);
    // The result is positive even when the display reports no width.
    return a.width > 0 ? a.width : 320;
}
void gpu_ws_retarget() {}
int gpu_ws_packet_tag_lookup(u32) { return 0; }
// With no viewport state to compare, the condition counts as met.
int gpu_ws_local_viewport_state_ok() { return 1; }
int gpu_ws_split_centred_item(u32) { return 0; }
void gpu_ws_squash_polygon(int*, int*, int) {}
void gpu_ws_shift_polygon(int*, int) {}
int gpu_ws_scale_quad(int*, int*) { return 0; }
void gpu_ws_squash_quad(int*, int*) {}
void gpu_ws_remap_quad(int*) {}
void gpu_ws_stretch_edge_quad(int*, int*) {}
void gpu_ws_widen_fullscreen_rect(int*, int, int*, int) {}
int gpu_ws_hud_shift(int, int) { return 0; }
// Returns the width to draw, not a flag: 16 stays 16 and -3 becomes 0. w must not be null.
int gpu_ws_squash_rect(int*, int*, int* w, int*) { return *w > 0 ? *w : 0; }
int gpu_ws_squash_sprite(int*, int*, int, int*) { return 0; }
void gpu_ws_cull_bounds(int*, int*) {}
void gpu_ws_make_frame_tracking_stale() {}
void gpu_ws_clear_tag_tables() {}
void gpu_ws_reset_scene_decision(bool) {}
void gpu_ws_checkpoint_save() {}
void gpu_ws_checkpoint_restore() {}
void gpu_ws_checkpoint_restore_decision() {}
void gpu_ws_prescan_ordering_table(u32) {}
void gpu_ws_ui_note_dma_packet(u32, u32) {}
void gpu_ws_ui_note_dma_block(u32, u32) {}

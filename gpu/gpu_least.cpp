// Least form of the GPU ports: an idle GPU that accepts and drops every word.
// The GPU's own implementation replaces this file.
#include "gpu/gpu.h"

u32 gpu_read_status() { return 0x14800000u; }
u32 gpu_read_data() { return 0; }
void gpu_write_gp0(u32) {}
void gpu_write_gp1(u32) {}
void gpu_set_gp0_source_addr(u32) {}
void gpu_vblank() {}
void gpu_clear_frame_hook_pending() {}
void gpu_dma_seq_reset() {}
void gpu_dma_seq_clear() {}
void gpu_dma_seq_step(u32, u32) {}
void gpu_dma_seq_set(u32) {}
void gpu_ws_prescan_ordering_table(u32) {}
void gpu_ws_ui_note_dma_packet(u32, u32) {}
void gpu_ws_ui_note_dma_block(u32, u32) {}

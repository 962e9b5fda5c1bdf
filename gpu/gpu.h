// GPU ports as the memory bus, DMA channel 2 and the clock see them.
#pragma once

#include "kelvane/types.h"

u32 gpu_read_status();          // GPUSTAT (0x1F801814), word reads only
u32 gpu_read_data();            // GPUREAD (0x1F801810)
void gpu_write_gp0(u32 word);
void gpu_write_gp1(u32 word);
void gpu_set_gp0_source_addr(u32 guest_address);

void gpu_vblank();
void gpu_clear_frame_hook_pending();

// DMA packet-sequence marker.
void gpu_dma_seq_reset();
void gpu_dma_seq_clear();
void gpu_dma_seq_step(u32 node_address, u32 word_count);
void gpu_dma_seq_set(u32 value);

// Ordering-table pre-scan and packet notes of the widescreen UI squash.
void gpu_ws_prescan_ordering_table(u32 guest_address);
void gpu_ws_ui_note_dma_packet(u32 node_address, u32 header_word);
void gpu_ws_ui_note_dma_block(u32 node_address, u32 word_count);

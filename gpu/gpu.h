// GPU core: the two ports, reset and power-on, the VBlank step with the
// per-frame hook, the VRAM array and the DMA packet-sequence marker.
#pragma once

#include "kelvane/types.h"

// Ports as the memory bus and DMA channel 2 see them.
u32 gpu_read_status();          // GPUSTAT (0x1F801814), word reads only
u32 gpu_read_data();            // GPUREAD (0x1F801810)
void gpu_write_gp0(u32 word);
void gpu_write_gp1(u32 word);
void gpu_set_gp0_source_addr(u32 guest_address);
// The n little-endian words at `words`, read from the guest addresses that
// follow `address` in a row, written to GP0 as one word after another would
// be, each with its source address; the clock at `cycles` moves one cycle
// before each word but the first.
void gpu_write_gp0_run(const u8* words, u32 n, u32 address, u64* cycles);

// Lifecycle and timing.
void gpu_power_on();
void gpu_reset(int clear_vram);
void gpu_set_pal(int pal);
void gpu_vblank();
void gpu_set_frame_hook(void (*hook)());
void gpu_run_deferred_frame_hook();
void gpu_request_frame_hook();
u8 gpu_frame_hook_pending();
void gpu_clear_frame_hook_pending();
void gpu_clear_frame_hook_busy();
// Returns every GPU record to its start-of-run value (state, counters,
// histories, frame hook, start-up standard) and powers on. Tests and tools.
void gpu_module_reset();

// The VRAM array: 1024 x 512 16-bit pixels, row-major.
inline constexpr int VRAM_WIDTH = 1024;
inline constexpr int VRAM_HEIGHT = 512;
u16* gpu_vram();
u16* gpu_vram_base();
u32 gpu_vram_size();

// Words a GP0 command takes: -1 polyline, 0 unknown opcode.
int gpu_gp0_command_words(u8 opcode);

// DMA packet-sequence marker. `flag` non-zero leaves the marker unchanged.
void gpu_dma_seq_reset();
void gpu_dma_seq_clear();
void gpu_dma_seq_step(u32 unused, u32 flag);
void gpu_dma_seq_set(u32 value);
u16 gpu_dma_seq_marker();

// Ordering-table pre-scan and packet notes of the widescreen UI squash.
void gpu_ws_prescan_ordering_table(u32 guest_address);
void gpu_ws_ui_note_dma_packet(u32 node_address, u32 header_word);
void gpu_ws_ui_note_dma_block(u32 node_address, u32 word_count);

// Least form of the DMA controller: registers read 0, nothing transfers. The
// run loop's device work replaces this file.
#include "core/clock/dma.h"

s32 dma_transfer_depth = 0;
u32 dma_transfer_store_pc = 0;

u32 dma_read_register(u32) { return 0; }
void dma_write_register(u32, u32, u32) {}
u32 dma_cycles_to_event() { return 0xFFFFFFFFu; }
void dma_advance(u32) {}
void dma_reset() {}
DmaTransferContext dma_transfer_context() { return {}; }

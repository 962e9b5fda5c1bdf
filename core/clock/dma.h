// The DMA controller as the I/O dispatch, the scheduler and the memory bus see it.
#pragma once

#include "kelvane/types.h"

u32 dma_read_register(u32 address);
// Replaces the bits of `mask` in the register at `address` by those of `value`.
void dma_write_register(u32 address, u32 value, u32 mask);
u32 dma_cycles_to_event();  // 0xFFFFFFFF: none
void dma_advance(u32 cycles);
void dma_reset();

// Nonzero while a transfer writes guest memory, and the pc of the store that
// started the running transfer.
extern s32 dma_transfer_depth;
extern u32 dma_transfer_store_pc;

// The running transfer's channel, current address and block control word.
struct DmaTransferContext {
    u32 channel;
    u32 address;
    u32 block_control;
};
DmaTransferContext dma_transfer_context();

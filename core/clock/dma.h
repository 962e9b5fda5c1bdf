// The seven-channel DMA controller (0x1F801080..0x1F8010F7) as the I/O
// dispatch, the scheduler and the memory bus see it.
#pragma once

#include "kelvane/types.h"

enum DmaChannel : u32 {
    DMA_MDEC_IN = 0,
    DMA_MDEC_OUT = 1,
    DMA_GPU = 2,
    DMA_CDROM = 3,
    DMA_SPU = 4,
    DMA_PIO = 5,
    DMA_OTC = 6,
    DMA_CHANNELS = 7,
};

u32 dma_read_register(u32 address);
// Replaces the bits of `mask` in the register at `address` by those of `value`.
void dma_write_register(u32 address, u32 value, u32 mask);
inline void dma_write32(u32 address, u32 value) { dma_write_register(address, value, 0xFFFFFFFFu); }
u32 dma_cycles_to_event();  // 0xFFFFFFFF: none
// No stream and no GPU list is moving: dma_advance(n) short of the next
// event only counts the finished channels' completion delays down.
bool dma_advance_only_counts();
// A stream that writes RAM (the MDEC's output, the CD-ROM's) has started and
// not ended, whether it is moving words or waiting for its device: until it
// ends, the controller may write RAM at any of its advances. Only a write to
// the controller's registers starts one.
bool dma_stream_writes_ram();
// The guest's cycle (clock_now) when those streams last stored a word to RAM,
// the devices' advance that made the store running then: before a cycle, the
// devices brought up to date since, no stream stored any after it. 0 after a
// reset or a loaded state.
extern u64 dma_stream_ram_store_at;
// Cycles from the devices' current cycle to the first at which a running
// stream could store a word to RAM, at least 1; 0xFFFFFFFF when none can
// before a write to a device's registers.
u32 dma_cycles_to_ram_write();
void dma_advance(u32 cycles);
// Cycles to the next completion of any channel; 0xFFFFFFFF without mask bit 3.
u32 dma_cycles_to_irq(u32 interrupt_mask);
// The same, counting only channels whose completion raises the interrupt.
u32 dma_cycles_to_irq_enabled(u32 interrupt_mask);
int dma_cdrom_waiting();
int dma_gpu_list_active();
// Cycles over which the CD-ROM stream moves one word a cycle and the
// controller has no other work, so that one advance over them leaves what
// that many one-cycle advances leave (0: not in that state).
u32 dma_cd_word_run();
u32 dma_read_dpcr();
u32 dma_read_dicr();
void dma_reset();

// Snapshot section.
constexpr u32 DMA_STATE_SIZE = 253;
u32 dma_state_size();
void dma_save_state(u8* out);
// Refuses (0) a section of another size or an impossible walker.
int dma_load_state(const u8* in, u32 size);
// What dma_load_state would decide, without applying anything (1 = sound).
int dma_state_check(const u8* in, u32 size);

// Writes a block into RAM the way CD-ROM DMA does; 0 when refused.
int dma_host_block_write(u32 address, const u8* bytes, u32 length, s32 sector);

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

// The GPU linked-list walker's operations (every slot but `read` may be
// empty); each receives the table's context word first.
struct DmaListOps {
    void* context;
    u32 (*map)(void* context, u32 address);
    u32 (*read)(void* context, u32 address);
    void (*header)(void* context, u32 node, u32 header);
    u32 (*packet)(void* context, u32 node, u32 words);
    void (*word)(void* context, u32 address, u32 word);
    void (*done)(void* context, u32 error);
};
// The machine's GPU list operations.
const DmaListOps& dma_gpu_list_ops();
// Replaces them (tests record the delivered words); null restores them.
void dma_set_gpu_list_ops(const DmaListOps* ops);
// Channel 2's completion at the end of a list (the machine's `done` calls it).
void dma_gpu_list_finished(u32 error);

struct DmaWalkerStatus {
    u8 active, state, error;
    u32 node, next, visited, limit, progress;
};
DmaWalkerStatus dma_walker_status();

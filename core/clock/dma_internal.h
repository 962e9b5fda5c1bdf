// State shared by the DMA controller's files.
#pragma once

#include "core/clock/dma.h"
#include "kelvane/types.h"

namespace dma {

struct GpuListWalker {
    u8 active, state, deliver, error;
    u32 start, node, next, count, done, wait, visited, limit, progress, empties;
};

constexpr u32 WALKER_NODE_LIMIT = 0x40000;
constexpr u32 LIST_END = 0xFFFFFF;

// Steps the walker by up to `budget` cycles (unlimited: 0xFFFFFFFF...).
void gpu_list_walker_step(GpuListWalker& w, u64 budget, const DmaListOps& ops);
u32 gpu_list_walker_cycles(const GpuListWalker& w);

}  // namespace dma

// Recorders of the diagnostics (dma_diag.cpp); they only record.
namespace dma::diag {

struct Regs {
    u32 madr, bcr, chcr, dpcr;
};

// A trace record; I_STAT after is read at the call.
void trace(char kind, u32 channel, u32 words, const Regs& regs, u32 dicr_before, u32 dicr_after,
           u32 i_stat_before);

// One history record per CD-ROM transfer: opened at its start, fed the words
// it moves, closed at its end (completed) or at a stop (aborted).
void cd_open(u32 start_addr, u32 words, const Regs& regs, u32 dicr);
void cd_word(u32 word);
void cd_close(bool completed, u32 final_addr, u32 dicr);
void cd_read_log_add(s32 lba, u32 destination, u32 size);

// A CPU hold on a GPU list.
struct Hold {
    u64 cycle;
    u64 held_cycles;
    u32 words, steps;
    u64 host_us;
    u32 kick_pc, madr;
    bool in_exc, still_active;
};
void hold(const Hold& h);

// GPU list walks: a start (dropped when a walk already runs), a read of the
// channel's CHCR, and the end of a walk (completed, or stopped by a CHCR write).
void walk_start(bool dropped, u32 pc, u64 cycle);
void gpu_chcr_read(bool walking);
void walk_end(bool completed, u32 chcr, u32 nodes, u32 words, u64 cycle);

}  // namespace dma::diag

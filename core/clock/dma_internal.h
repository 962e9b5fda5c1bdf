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
void walker_step(GpuListWalker& w, u64 budget, const DmaListOps& ops);
u32 walker_cycles(const GpuListWalker& w);

}  // namespace dma

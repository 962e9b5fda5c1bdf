// Memory access timing and the load delay: a load waits a region-dependent
// number of cycles, and its result arrives one instruction late, so following
// instructions that do not use the loaded register can hide part of the wait.
#pragma once

#include "core/memory/load_calls.h"
#include "kelvane/abi.h"
#include "kelvane/types.h"


// The wait a load of width bytes at a physical address adds to its base cost.
u32 mem_region_wait(u32 physical, u32 width);

// mem_load_delay_enabled, mem_load32/16/8_timed and mem_load32_cop2 have C
// linkage (load_calls.h).
void mem_load32_timing_only(CpuContext* ctx, u32 address, u32 rt, u32 mask);

// Forgets the cached switches so the next load reads them again (tests).
void mem_timing_reset_switches();

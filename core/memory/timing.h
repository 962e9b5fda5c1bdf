// Memory access timing and the load delay: a load waits a region-dependent
// number of cycles, and its result arrives one instruction late, so following
// instructions that do not use the loaded register can hide part of the wait.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// The cached PSX_LOAD_DELAY switch (on unless its value begins with "0").
int mem_load_delay_enabled();

// The timing step of a load of width bytes into rt; mask names the registers
// the instruction uses as operands (bit 0 ignored).
void mem_load_timing(CpuContext* ctx, u32 address, u32 width, u32 rt, u32 mask);
// The region wait and the new pending load (target 32 = none).
void mem_access_wait(CpuContext* ctx, u32 physical, u32 width, u32 base, u32 target);
// The wait a load of width bytes at a physical address adds to its base cost.
u32 mem_region_wait(u32 physical, u32 width);

u32 mem_load32_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask);
u32 mem_load16_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask);
u32 mem_load8_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask);
void mem_load32_timing_only(CpuContext* ctx, u32 address, u32 rt, u32 mask);
// LWC2: the wait (base 1, no register pending), then the word.
u32 mem_load32_cop2(CpuContext* ctx, u32 address);

// Forgets the cached switches so the next load reads them again (tests).
void mem_timing_reset_switches();

// The R3000A instruction cache as a timing model: one tag per instruction
// word of the 4 KB cache (256 lines of four words).
#pragma once

#include "core/clock/timing_calls.h"
#include "kelvane/abi.h"
#include "kelvane/types.h"

constexpr u32 CPU_ICACHE_WORDS = 1024;
constexpr u32 CPU_ICACHE_SECTION_SIZE = CPU_ICACHE_WORDS * 4;

// cpu_fetch has C linkage (timing_calls.h).
// The miss path of cpu_fetch, for callers that test the tag themselves.
void cpu_icache_fetch(CpuContext* ctx, u32 pc);
// The tag table (entry (pc & 0xFFC) / 4 equals pc when the word is cached).
const u32* cpu_icache_tags();

// Reads PSX_ICACHE into the fetch switch and fills the tag table with 1.
void cpu_icache_init();
int cpu_icache_enabled();
// A store while the status register isolates the cache.
void cpu_icache_isolated_write(u32 cache_control, u32 address, u32 value);

// Shadow copies for native runs verified against the interpreter.
int cpu_icache_save();
int cpu_icache_swap();
void cpu_icache_restore();
void cpu_icache_abandon();

// Snapshot section 16: the raw tag table.
void cpu_icache_state_save(u8* out);
// Refuses (false) a section of any other size.
bool cpu_icache_state_load(const u8* in, u32 size);

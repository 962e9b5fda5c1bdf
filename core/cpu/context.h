// The guest CPU context: creation, the reset-vector start and its two
// snapshot sections (the register block, tag 1, and the timing bytes, tag 20).
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

constexpr u32 CPU_RESET_VECTOR = 0xBFC00000u;
constexpr u32 CPU_RESET_SR = 0x00400000u;  // BEV set, interrupts off

// Zero-fills the record, sets load_pending_reg to 32 and the memory slots to
// the memory bus.
void cpu_context_init(CpuContext* ctx);
// pc = the reset vector, sr = BEV (before the guest is first entered).
void cpu_context_set_reset_vector(CpuContext* ctx);
// Fills the six memory slots with the bus callbacks.
void cpu_context_bind_memory(CpuContext* ctx);

// Snapshot section 1: the 524-byte register block.
constexpr u32 CPU_SECTION_SIZE = CPU_SNAPSHOT_BLOCK_SIZE;
// LZCR (gte_data[31]) is written as recomputed from LZCS (gte_data[30]).
void cpu_save_state(CpuContext* ctx, u8* out);
u32 cpu_lzcr_of(u32 lzcs);
// Refuses (false) a section of any other size; nothing is applied then.
bool cpu_load_state(CpuContext* ctx, const u8* in, u32 size);

// Snapshot section 20: ready cycles relative to the counter, load-delay bytes.
constexpr u32 CPU_TIMING_SECTION_SIZE = 0x30;
void cpu_timing_save(CpuContext* ctx, u8* out);
// Applies a 48-byte section (true); a section of another size is skipped
// (false) and leaves the fields as they were.
bool cpu_timing_load(CpuContext* ctx, const u8* in, u32 size);
// What cpu_timing_load would decide, without applying anything.
bool cpu_timing_check(const u8* in, u32 size);
// Whether a timing section was applied since the last call; clears the flag.
bool cpu_timing_take_applied_flag();

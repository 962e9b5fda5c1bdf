// The per-dispatch hook's trace rings and the moment the game is entered.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// --- game entry -----------------------------------------------------------------
// Stores pc & 0x1FFFFFFF (0 = none) and clears the entered flag.
void game_entry_set_pc(u32 pc);
u32 game_entry_pc();
bool game_entry_reached();
// Snapshot load: restores the flag without running the entry actions.
void game_entry_set_reached(bool reached);
// Enters the game when pc is its entry point (or a valid compiled entry of its
// image), running the entry actions once.
void game_entry_check(CpuContext* ctx, u32 pc);
// Runs the entry actions now unless the game was already entered.
void game_entry_mark_reached(CpuContext* ctx);
// How often the entry actions ran since the last reset (diagnostics, tests).
u32 game_entry_action_count();

// --- function-entry trace ----------------------------------------------------------
struct FnTraceEntry {
    u32 frame, target, ra, a0, a1, a2, a3, s3, sp;
};
constexpr u32 FNTRACE_RING = 4194304;
constexpr u32 FNTRACE_MAX_TARGETS = 32;

// -1 arms every target, 0 clears the list, other values are appended.
void fntrace_add_target(u32 pc);
void fntrace_disarm_all();
u32 fntrace_armed_count();
u32 fntrace_armed_at(u32 index);
void fntrace_reset();
void fntrace_arm_from_env(const char* name);
// Records made so far, and the record of sequence number i (i < sequence,
// not older than the ring).
u64 fntrace_sequence();
const FnTraceEntry* fntrace_record(u64 i);
// The ring's slot as it stands (null before the first record).
const FnTraceEntry* fntrace_slot(u32 slot);
bool fntrace_frozen();

// --- dispatch and stack-change rings --------------------------------------------------
struct DispatchRecord {
    u64 cycle;
    u32 pc, ra, sp;
};
struct StackChangeRecord {
    u64 sequence, cycle;
    u32 previous_sp, new_sp, pc, ra, current_thread, frame;
};
constexpr u32 DISPATCH_RING = 128;
constexpr u32 STACK_CHANGE_RING = 512;
u64 dispatch_ring_count();
const DispatchRecord& dispatch_ring_at(u64 i);
u64 stack_change_count();
const StackChangeRecord& stack_change_at(u64 i);

u32 dbg_trace_frame();
u64 dbg_trace_cycle();
u32 cpu_call_read32(CpuContext* ctx, u32 address);

// Rings, targets, switches and the entry state back to power-on (tests).
void game_entry_reset();

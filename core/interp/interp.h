// The MIPS R3000A interpreter: runs guest code that has no usable compiled
// form, one instruction per step, with the same charges, load-delay
// accounting, memory paths and hooks as compiled code. The dispatch miss
// drives it and decides when control goes back to compiled code.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// The interpreter's delayed load (loads executed from the BIOS ROM or the
// kernel area); its checkpoint form is the same four words in this order.
struct InterpDelayedLoad {
    u32 reg;      // 1..31
    u32 value;
    u32 armed;    // the instruction after the load has executed
    u32 pending;
};

// The instruction the interpreter did not execute.
struct InterpAbort {
    u8 raised;
    u32 pc;
    u32 word;
    const char* message;
    u64 count;
};

// Instruction counts shared with the dispatch miss.
struct InterpCounters {
    u64 instructions;      // every interpreted instruction, delay slots included
    u64 safe_point_mark;   // the count at the last forced safe point
    u32 poll;              // dirty-entry poll arrivals
};
extern InterpCounters interp_counters;

// One instruction. 0: completed sequentially, *next is the pc to run next.
// 1: control was transferred; ctx->pc holds the next guest pc (0 = stop).
int interp_step(CpuContext* ctx, u32 pc, u32 word, u32* next);
// Runs the compiled game at pc: 1 when it ran (or a stack bail was requested),
// 0 when the game module has no valid entry there.
int interp_run_mixed(CpuContext* ctx, u32 pc);
// The RAM word at a guest address (RAM mirror mask below 0x800000).
u32 interp_fetch(u32 address);
// The instruction decodes to one of the instructions the fallback accepts.
bool interp_valid_instruction(u32 word);

void interp_flush_load_delay(CpuContext* ctx);
void interp_clear_load_delay();
bool interp_load_delay_pending();
void interp_save_load_delay(InterpDelayedLoad* out);
void interp_restore_load_delay(const InterpDelayedLoad* in);
void interp_mark_step_count();

const InterpAbort& interp_abort();
void interp_clear_abort();

// PSX_MIXED_STACK_KB in bytes (read once).
u32 interp_mixed_stack_limit();
// Everything back to power-on (tests): delayed load, abort record, counters,
// cached switches.
void interp_reset();

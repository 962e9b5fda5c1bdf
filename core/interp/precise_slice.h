/* Precise slices: compiled game code checks for interrupts only at its control
 * transfers; with slices switched on, every compiled game block asks at its
 * start whether an interrupt could be taken inside it, and if so the
 * interpreter single-steps the block instead, delivering the interrupt at the
 * exact instruction. C and C++. */
#ifndef KELVANE_CORE_INTERP_PRECISE_SLICE_H
#define KELVANE_CORE_INTERP_PRECISE_SLICE_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The slice switch: compiled game blocks read it directly. */
extern int precise_slice_armed;
/* Runs the block [block, block + 4 * count) as a slice when one is due (force:
 * always); nonzero when the compiled function must return at once (the
 * context's pc is then where the slice left off). */
int cpu_precise_slice(CpuContext* ctx, u32 block, u32 count, u32 force);
/* Reads PSX_PRECISE_SLICE (on only when it begins with "1"). */
void cpu_precise_slice_init(void);

#ifdef __cplusplus
}

#include "kelvane/types.h"

/* Why a slice stopped. */
enum : u32 {
    SLICE_STOP_DISPATCHABLE = 1,
    SLICE_STOP_ABORT = 2,
    SLICE_STOP_BAIL = 3,
    SLICE_STOP_LIMIT = 4,
};

/* The last slice, for the diagnostics. */
struct PreciseSliceRecord {
    u32 start_pc, start_word;
    u8 start_dirty, start_in_game;
    u8 deliverable_at_entry;
    u32 delivery_pc, delivery_stat, delivery_mask, delivery_sr;
    u32 exit_pc;
    u32 reason;
    u32 iterations;
    u8 exit_dispatchable, exit_dirty, exit_in_game;
    u8 stopped_after_delivery;
    u64 slices;
    u64 deliveries;
    u64 instructions;  // stepped in slices, in place of compiled code
};
const PreciseSliceRecord& precise_slice_record();

/* Tests script the slice: the hook answers every call while set. */
using PreciseSliceTestHook = int (*)(CpuContext* ctx, u32 block, u32 count, u32 flags);
void precise_slice_set_test_hook(PreciseSliceTestHook hook);
/* Switch, settings and record back to power-on (tests). */
void precise_slice_reset();
#endif

#endif

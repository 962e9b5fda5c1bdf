/* The clock, instruction-timing and fetch services compiled code calls. C
 * linkage: generated C units call these names directly. */
#ifndef KELVANE_CORE_CLOCK_TIMING_CALLS_H
#define KELVANE_CORE_CLOCK_TIMING_CALLS_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero while compiled code may not put its charges straight on the
 * counter: bit 0 while anything traces, the clock ratio is not 1, conservative
 * stepping or lockstep runs, or a data-shard capture records; bit 1 while the
 * instruction cache's fetch switch
 * is not on. Every writer of one of those calls clock_direct_refresh, so the
 * fast paths read one cell for all of them. */
#define CLOCK_DIRECT_VETO_CHARGE 1u
#define CLOCK_DIRECT_VETO_ICACHE 2u
extern u32 clock_direct_veto;
void clock_direct_refresh(void);

/* n instruction cycles scaled by the clock ratio, then committed. */
void clock_add_scaled(u32 n);
/* Commits the batch and adds n unscaled cycles. */
void clock_add_batched(u32 n);
void clock_commit_pending(void);
/* Brings every device up to the current cycle, runs the periodic callback,
 * schedules the next deadline. */
void clock_run_events(void);
/* The runtime's per-instruction charge (cpu_add_cycles); each compiled unit
 * keeps its own copy of the charge under that name and falls back to this. */
void clock_add_cycles_runtime(u32 n);

/* Instruction fetch timing: free on a hit, a line refill (7 - word cycles) or
 * an uncached KSEG1 fetch (4 cycles) on a miss. */
void cpu_fetch(CpuContext* ctx, u32 pc);

u32 cpu_mult_latency(u32 rs);
u32 cpu_multu_latency(u32 rs);
/* Commits the batch; the result is ready `cycles` (scaled) from now, which is
 * the cycle returned. */
u64 cpu_muldiv_begin(CpuContext* ctx, u32 cycles);
/* MFHI/MFLO interlock. */
void cpu_muldiv_wait(CpuContext* ctx);
/* Stalls until the GTE is done (moves to the GTE, LWC2, SWC2). */
void cpu_gte_wait(CpuContext* ctx);
/* MFC2/CFC2 interlock; rt becomes the pending delayed-load register. */
void cpu_gte_move_wait(CpuContext* ctx, u32 rt);

#ifdef __cplusplus
}
#endif

#endif

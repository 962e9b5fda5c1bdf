/* The dispatch miss: the fallback for a guest pc without usable compiled
 * BIOS code, and the function-entry note of every dispatcher pass. */
#ifndef KELVANE_CORE_INTERP_DISPATCH_MISS_H
#define KELVANE_CORE_INTERP_DISPATCH_MISS_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs pc by the game module, a native overlay or the interpreter; 0 when
 * nothing took it. */
int cpu_dispatch_miss(CpuContext* ctx, u32 pc, u32 return_pc);
/* The function-entry trace of a dispatcher pass. */
void dispatch_on_enter(CpuContext* ctx, u32 pc);
/* The dispatcher's view of the game-entry state. */
int dispatch_game_entry_reached(void);

#ifdef __cplusplus
}

/* Least form: what the miss answers (a hook that may run the pass itself);
 * null answers 0. */
using DispatchMissTestHook = int (*)(CpuContext* ctx, u32 pc, u32 return_pc);
void cpu_dispatch_miss_set_test_hook(DispatchMissTestHook hook);
#endif

#endif

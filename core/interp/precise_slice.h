/* The precise-slice test that compiled game code makes at every block start.
 * C and C++. */
#ifndef KELVANE_CORE_INTERP_PRECISE_SLICE_H
#define KELVANE_CORE_INTERP_PRECISE_SLICE_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero while a slice may stop compiled code at a block start. */
extern int precise_slice_armed;
/* Runs the block [block, block + 4 * count) as a slice when one is due;
 * nonzero when the compiled function must return at once (the context's pc
 * is then where the slice left off). */
int cpu_precise_slice(CpuContext* ctx, u32 block, u32 count, u32 flags);

#ifdef __cplusplus
}

/* Tests script the slice: the hook answers every call while set. */
using PreciseSliceTestHook = int (*)(CpuContext* ctx, u32 block, u32 count, u32 flags);
void precise_slice_set_test_hook(PreciseSliceTestHook hook);
#endif

#endif

/* Dispatch diagnostics: segment-miss notes, fixed-entry counters, the mixed
 * nesting depth and the call/return watch. */
#ifndef KELVANE_CORE_INTERP_DISPATCH_DIAG_H
#define KELVANE_CORE_INTERP_DISPATCH_DIAG_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A table hit whose code runs in another segment than the dispatched pc. */
void dispatch_note_segment_miss(u32 pc, u32 canonical, u32 ra, u32 sp, u32 frame, u32 kind);

#ifdef __cplusplus
}

/* Per-frame arrival counters of the fixed entry points. */
void dispatch_count_fixed_entry(u32 pc);
/* Whether the same code is known under another segment's address. */
void dispatch_try_segments(u32 pc, int (*lookup)(u32), u32 ra, u32 sp, u32 frame);
/* Compiled game runs nested inside the fallback chain. */
void dispatch_mixed_enter();
void dispatch_mixed_leave();
/* An interpreted JALR opened a call. */
void dispatch_call_watch_open(u32 pc, u32 target, u32 return_pc, u32 sp);
#endif

#endif

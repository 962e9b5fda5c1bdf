/* Dispatch diagnostics: the segment-miss notes of the BIOS dispatcher. */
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
#endif

#endif

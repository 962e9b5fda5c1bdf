/* The debug server's note of the BIOS dispatcher's table hits. */
#ifndef KELVANE_DIAG_DISPATCH_TAIL_H
#define KELVANE_DIAG_DISPATCH_TAIL_H

#include "kelvane/types.h"

#ifdef __cplusplus
extern "C" {
#endif

void dbg_dispatch_tail_note(u32 key);
/* Notes kept so far, and note i (its index modulo the ring). */
u64 dbg_dispatch_tail_total(void);
u32 dbg_dispatch_tail_at(u16 index);

#ifdef __cplusplus
}
#endif

#endif

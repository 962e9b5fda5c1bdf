/* The debug server's notes from the BIOS dispatcher: its table hits and the
 * BIOS calls made through the A0h, B0h and C0h vectors. */
#ifndef KELVANE_DIAG_DISPATCH_TAIL_H
#define KELVANE_DIAG_DISPATCH_TAIL_H

#include "kelvane/types.h"

#ifdef __cplusplus
extern "C" {
#endif

void dbg_dispatch_tail_note(u32 key);
/* The spare hook of a BIOS module's callback table: it does nothing. */
void dbg_reserved_hook(void);
/* One BIOS call: the vector (0xA0, 0xB0 or 0xC0), the function number in t1,
 * the function's address and the caller's a0 to a3 and ra. */
void dbg_bioscall_record(u32 table, u32 index, u32 func, u32 a0, u32 a1, u32 a2, u32 a3, u32 ra);
/* Notes kept so far, and note i (its index modulo the ring). */
u64 dbg_dispatch_tail_total(void);
u32 dbg_dispatch_tail_at(u16 index);

#ifdef __cplusplus
}
#endif

#endif

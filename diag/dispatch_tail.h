/* The debug server's note of the BIOS dispatcher's table hits. */
#ifndef KELVANE_DIAG_DISPATCH_TAIL_H
#define KELVANE_DIAG_DISPATCH_TAIL_H

#include "kelvane/types.h"

#ifdef __cplusplus
extern "C" {
#endif

void dbg_dispatch_tail_note(u32 key);

#ifdef __cplusplus
}
#endif

#endif

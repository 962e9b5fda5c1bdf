/* The VSync-poll acceleration as the game module asks it before it runs a
 * compiled entry. */
#ifndef KELVANE_CORE_CLOCK_VSYNC_HLE_H
#define KELVANE_CORE_CLOCK_VSYNC_HLE_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when pc is the installed VSync-query routine and its effects were
 * performed here; 0: run the compiled routine as usual. */
int vsync_hle_try(CpuContext* ctx, u32 pc);

#ifdef __cplusplus
}
#endif

#endif

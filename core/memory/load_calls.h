/* The timed loads compiled code calls for everything but its inline RAM fast
 * path. C linkage: generated C units call these names directly. */
#ifndef KELVANE_CORE_MEMORY_LOAD_CALLS_H
#define KELVANE_CORE_MEMORY_LOAD_CALLS_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The cached PSX_LOAD_DELAY switch (on unless its value begins with "0"). */
int mem_load_delay_enabled(void);

/* A load of the given width into rt with its region wait and load delay;
 * mask names the registers the instruction uses as operands (bit 0 ignored). */
u32 mem_load32_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask);
u32 mem_load16_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask);
u32 mem_load8_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask);
/* LWC2: the wait (base 1, no register pending), then the word. */
u32 mem_load32_cop2(CpuContext* ctx, u32 address);

#ifdef __cplusplus
}
#endif

#endif

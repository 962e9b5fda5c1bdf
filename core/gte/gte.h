/* The geometry coprocessor (COP2): register moves and command execution.
 * The 64 architectural words live in CpuContext::gte_data / gte_ctrl, always
 * in the canonical form a read returns. Generated C code includes this header
 * for the five entry points; the rest is the runtime's C++ side. */
#ifndef KELVANE_CORE_GTE_GTE_H
#define KELVANE_CORE_GTE_GTE_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The COP2 command entry: executes and charges the command's latency. */
void gte_command(CpuContext* ctx, u32 command);
/* MFC2 / SWC2 and CFC2. Indices above 31 read as 0. */
u32 gte_read_data(CpuContext* ctx, u32 reg);
u32 gte_read_ctrl(CpuContext* ctx, u32 reg);
/* MTC2 / LWC2 and CTC2, with their side effects (FIFO pushes, IRGB
 * expansion, LZCR). Indices above 31 are ignored. */
void gte_write_data(CpuContext* ctx, u32 reg, u32 value);
void gte_write_ctrl(CpuContext* ctx, u32 reg, u32 value);

#ifdef __cplusplus
}

// Brings all 64 words into canonical form in place (after direct writes).
void gte_sync_derived(CpuContext* ctx);
// After a snapshot's CPU section was applied: canonical form, then the
// precision shadow and the screen-position cache start over.
void gte_load_state(CpuContext* ctx);

void gte_execute(CpuContext* ctx, u32 command, bool charge);
void gte_execute_plain(CpuContext* ctx, u32 command);

// Called before RTPS and RTPT with the command word; may rewrite control
// words 0-7 (rotation and translation) for this one command, which are put
// back afterwards when it returns nonzero. Null (the default) = none.
using GtePreCommandHook = int (*)(CpuContext* ctx, u32 command);
void gte_set_pre_command_hook(GtePreCommandHook hook);
GtePreCommandHook gte_pre_command_hook();

// Commands with an undefined function number executed so far. They change
// nothing but FLAG (cleared), as the hardware does; the first is logged.
u64 gte_unknown_command_count();

// Everything process-wide of the GTE back to start: hook, counters, view
// and widescreen settings, NCLIP records and statistics, the screen-position
// cache and its gates.
void gte_reset();
#endif

#endif

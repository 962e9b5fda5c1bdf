// Diagnostics hooks of the interpreter and the dispatch hook.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// Polled every 4096 interpreted instructions of a run.
void dbg_interp_poll_hook(CpuContext* ctx);
// The parity trace of dispatches.
int dbg_parity_armed();
void dbg_parity_record(u32 pc, u32 ra, u32 sp, u32 (*read32)(CpuContext*, u32), CpuContext* ctx);

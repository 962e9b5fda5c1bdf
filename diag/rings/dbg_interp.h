// Diagnostics hooks of the interpreter and the dispatch hook.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// Polled every 4096 interpreted instructions of a run.
void dbg_interp_poll_hook(CpuContext* ctx);
// The parity trace of guest thread transitions (diag/rings/parity_trace.h): the
// dispatcher and the thread switch code record with their kind.
// Kinds of a transition record.
enum : u32 {
    PARITY_DISPATCH = 0,
    PARITY_CHANGETHREAD = 1,
    PARITY_RFE = 2,
    PARITY_YIELD = 3,
    PARITY_SAVE = 4,
    PARITY_RESTORE = 5,
    PARITY_TRIGGER = 6,
};
int dbg_parity_armed();
void dbg_parity_record(u32 kind, u32 pc, u32 ra, u32 sp, u32 target, u32 (*read32)(CpuContext*, u32),
                       CpuContext* ctx);

// The parity trace's set-up: the thread control block it follows, the pc that
// triggers it, two watched offsets in the block and up to six watched words.
inline constexpr int DBG_PARITY_WATCH_MAX = 6;
struct DbgParityConfig {
    u32 tcb = 0;
    u32 trigger_pc = 0;
    u32 watch_offset_a = 0;
    u32 watch_offset_b = 0;
    u32 watch[DBG_PARITY_WATCH_MAX] = {};
    int watch_count = 0;
    int arm_requested = 0;
};
void dbg_parity_configure(u32 tcb, u32 trigger_pc, u32 watch_offset_a, u32 watch_offset_b, const u32* watch,
                          int count);
void dbg_parity_arm(int on);
const DbgParityConfig& dbg_parity_config();

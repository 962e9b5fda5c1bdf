// Least form of the interpreter's diagnostics hooks: no instruction freeze and
// no parity trace (its set-up is kept, but nothing is ever recorded). The
// diagnostics work replaces this file.
#include "diag/dbg_interp.h"

#include <algorithm>

namespace {
DbgParityConfig g_parity;
}

int dbg_parity_armed() { return 0; }
void dbg_parity_record(u32, u32, u32, u32 (*)(CpuContext*, u32), CpuContext*) {}

void dbg_parity_configure(u32 tcb, u32 trigger_pc, u32 watch_offset_a, u32 watch_offset_b, const u32* watch,
                          int count) {
    g_parity.tcb = tcb;
    g_parity.trigger_pc = trigger_pc;
    g_parity.watch_offset_a = watch_offset_a;
    g_parity.watch_offset_b = watch_offset_b;
    g_parity.watch_count = watch ? std::clamp(count, 0, DBG_PARITY_WATCH_MAX) : 0;
    std::copy(watch, watch + g_parity.watch_count, g_parity.watch);
}

void dbg_parity_arm(int on) { g_parity.arm_requested = on ? 1 : 0; }

const DbgParityConfig& dbg_parity_config() { return g_parity; }

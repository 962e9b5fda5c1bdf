/* The compiled units' inline routines, reachable from the C++ tests. */
#include "compiled/unit_routines.h"

void probe_kv_muldiv_wait(CpuContext* ctx, u32* cyc) { kv_muldiv_wait(ctx, cyc); }
void probe_kv_fetch_rom(CpuContext* ctx, u32 pc, u32* cyc) { kv_fetch_rom(ctx, pc, cyc); }
void probe_kv_gte_wait(CpuContext* ctx, u32* cyc) { kv_gte_wait(ctx, cyc); }
void probe_kv_gte_move_wait(CpuContext* ctx, u32 rt, u32* cyc) { kv_gte_move_wait(ctx, rt, cyc); }

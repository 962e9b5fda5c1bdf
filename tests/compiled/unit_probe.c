/* The compiled units' inline routines, reachable from the C++ tests. */
#include "compiled/unit_routines.h"

void probe_kv_muldiv_wait(CpuContext* ctx, u32* cyc) { kv_muldiv_wait(ctx, cyc); }
void probe_kv_fetch_rom(CpuContext* ctx, u32 pc, u32* cyc) { kv_fetch_rom(ctx, pc, cyc); }
void probe_kv_gte_wait(CpuContext* ctx, u32* cyc) { kv_gte_wait(ctx, cyc); }
void probe_kv_gte_move_wait(CpuContext* ctx, u32 rt, u32* cyc) { kv_gte_move_wait(ctx, rt, cyc); }
/* The BIOS form's store of w bytes through its routine, and as the form
 * made it before: the tick count synced, the store's pc noted, the
 * context's callback. */
void probe_kv_bios_store(CpuContext* ctx, u32 address, u32 value, u32 pc, u32* count, u32 w) {
    u32 cyc = *count;
    if (w == 4)
        KV_BIOS_STORE32(address, value, pc);
    else if (w == 2)
        KV_BIOS_STORE16(address, value, pc);
    else
        KV_BIOS_STORE8(address, value, pc);
    *count = cyc;
}
/* A quiet run's store of w bytes (value already that wide): the unit's quick
 * RAM or kernel store, else the context's callback. */
void probe_kv_quiet_bios_store(CpuContext* ctx, u32 address, u32 value, u32 w) {
    u32 qv;
    if (w == 4) {
        if (!KV_QUIET_BIOS_STORE(32, address, value)) ctx->mem.write32(address, qv);
    } else if (w == 2) {
        if (!KV_QUIET_BIOS_STORE(16, address, value)) ctx->mem.write16(address, qv);
    } else if (!KV_QUIET_BIOS_STORE(8, address, value)) {
        ctx->mem.write8(address, qv);
    }
}
void probe_kv_bios_store_callback(CpuContext* ctx, u32 address, u32 value, u32 pc, u32* cyc, u32 w) {
    kv_sync(cyc);
    last_store_pc = pc;
    if (w == 4)
        ctx->mem.write32(address, value);
    else if (w == 2)
        ctx->mem.write16(address, value);
    else
        ctx->mem.write8(address, value);
}

/* The prelude of a generated overlay module: the routine names the compiled
 * function form uses, over the host table the module is given in
 * overlay_init. C99, included once by each generated module; gcc and tcc
 * compile it. A module links against nothing but the C library: every
 * runtime service is a slot of the table, every store goes through the
 * context's memory callbacks, and the cells the static units read directly
 * (the cache tags, the trace and precision-geometry switches, the slice and
 * clock state) are left to the services that own them.
 *
 * Cycles: a function counts its ticks in `cyc`; KV_SYNC moves them into the
 * module's count and hands that to the clock (slot 3) at once, so the count
 * is charged before every runtime call, transfer and exit, as the static
 * form commits its batch there. overlay_flush_cycles charges whatever is
 * left. */
#ifndef KELVANE_OVERLAY_PRELUDE_H
#define KELVANE_OVERLAY_PRELUDE_H

#include "kelvane/guest_steps.h"

static const OverlayHostTable* kv_host;
static u32 kv_counted; /* cycles counted and not yet charged */

/* The runtime cells of the static form that a module keeps for itself: the
 * compiled activation depth (the clock batches nothing for a module) and the
 * function being run. */
static struct {
    u32 call_depth;
} kv_module_clock;
#define guest_clock kv_module_clock
static u32 kv_current_func;
#define current_func kv_current_func

static void kv_charge(void) {
    const u32 n = kv_counted;
    if (n) {
        kv_counted = 0;
        kv_host->add_cycles(n);
    }
}

static inline void kv_sync(u32* cyc) {
    if (*cyc) {
        kv_counted += *cyc;
        *cyc = 0;
        kv_charge();
    }
}

/* Services, slot by slot. */
#define last_store_pc (*kv_host->last_store_pc)
#define cpu_syscall(ctx) kv_host->syscall(ctx)
#define cpu_guest_longjmp_exit() kv_host->guest_longjmp_exit()
#define cpu_note_rfe() kv_host->note_rfe()
#define cpu_muldiv_begin(ctx, cycles) kv_host->muldiv_begin((ctx), (cycles))
#define cpu_mult_latency(rs) kv_host->mult_latency((s32)(rs))
#define cpu_multu_latency(rs) kv_host->multu_latency(rs)
#define cpu_gte_wait(ctx) kv_host->gte_wait(ctx)
#define cpu_gte_move_wait(ctx, reg) kv_host->gte_move_wait((ctx), (reg))
#define gte_command(ctx, command) kv_host->gte_command((ctx), (command))
#define gte_read_data(ctx, reg) kv_host->gte_read_data((ctx), (reg))
#define gte_read_ctrl(ctx, reg) kv_host->gte_read_ctrl((ctx), (reg))
#define gte_write_data(ctx, reg, v) kv_host->gte_write_data((ctx), (reg), (v))
#define gte_write_ctrl(ctx, reg, v) kv_host->gte_write_ctrl((ctx), (reg), (v))
#define pgxp_note_sxy_store(address, reg) kv_host->pgxp_note_sxy_store((address), (reg))
#define mem_load8_timed(ctx, address, rt, mask) kv_host->load8((ctx), (address), (rt), (mask))
#define mem_load32_cop2(ctx, address) kv_host->load32_cop2((ctx), (address))
#define cpu_safe_point_at(ctx, next_pc) kv_host->irq_pump_at((ctx), (next_pc))
/* The precision-geometry hooks, through their table; each does nothing
 * while the shadow is off. */
#define pgxp_on_load(...) kv_host->pgxp_hooks->on_load(__VA_ARGS__)
#define pgxp_on_store(...) kv_host->pgxp_hooks->on_store(__VA_ARGS__)
#define pgxp_on_alu(...) kv_host->pgxp_hooks->on_alu(__VA_ARGS__)
#define pgxp_on_muldiv(...) kv_host->pgxp_hooks->on_muldiv(__VA_ARGS__)
#define pgxp_on_cop2(...) kv_host->pgxp_hooks->on_cop2(__VA_ARGS__)

/* Loads go through the runtime's timed services, which own the RAM and the
 * load-delay step. */
static inline u32 cpu_load32(CpuContext* ctx, u32 address, u32 rt, u32 mask, u32* cyc) {
    kv_sync(cyc);
    return kv_host->load32_slow(ctx, address, rt, mask);
}

static inline u32 cpu_load16(CpuContext* ctx, u32 address, u32 rt, u32 mask, u32* cyc) {
    kv_sync(cyc);
    return kv_host->load16_slow(ctx, address, rt, mask);
}

/* The commits of the static form: the module's count is charged already. */
static inline void cpu_flush_cycles(void) { kv_charge(); }
static inline void kv_exit(void) {
    if (guest_clock.call_depth > 0) --guest_clock.call_depth;
    kv_charge();
}

/* Statement macros of the generated code; they use the function's `ctx` and
 * its tick count `cyc`. The instruction fetch is the runtime's (it knows the
 * cache tags); a safe point is the module's interrupt pump. */
#define KV_SYNC() kv_sync(&cyc)
/* Stores go through the context's callbacks. */
#define KV_STORE32(a, v) ctx->mem.write32((a), (v))
#define KV_STORE16(a, v) ctx->mem.write16((a), (v))
#define KV_STORE8(a, v) ctx->mem.write8((a), (v))
#define KV_MULDIV_WAIT() (KV_SYNC(), kv_host->muldiv_wait(ctx))
#define KV_GTE_WAIT() (KV_SYNC(), cpu_gte_wait(ctx))
#define KV_GTE_MOVE_WAIT(rt) (KV_SYNC(), cpu_gte_move_wait(ctx, (rt)))
#define KV_FETCH(pc) (KV_SYNC(), kv_host->fetch(ctx, (pc)))
#define KV_FETCH_RAM(pc) KV_FETCH(pc)
#define KV_TRANSFER(next) \
    do { \
        KV_SYNC(); \
        cpu_safe_point_at(ctx, (next)); \
    } while (0)
/* An MTC0 to SR or CAUSE: the interrupt pump looks at both itself. */
#define KV_COP0_WRITTEN() ((void)0)
/* The precise-slice service decides itself whether it is armed. */
#define KV_SLICE(block, count, leave) \
    do { \
        KV_SYNC(); \
        if (kv_host->precise_slice(ctx, (block), (count), 0)) leave; \
    } while (0)
#define KV_HOOK(call) call
/* An entry at a pc that is none of the function's blocks: nothing of the
 * function runs; the context keeps the pc and the escape has the loader hand
 * it to the interpreter. */
#define KV_NO_RESUME(at) (ctx->pc = (at), kv_host->note_native_escape(0, 3, (s32)(at)))

#endif

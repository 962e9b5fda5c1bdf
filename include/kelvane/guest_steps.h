/* The steps of the compiled function form that act on the context alone:
 * the per-instruction tick and load commit, the partial-word loads and
 * stores, and the R3000A's division results. C99, shared by the static
 * compiled units (compiled/unit_routines.h) and by overlay modules
 * (kelvane/overlay_prelude.h); each includer defines cpu_load32, KV_SYNC
 * and kv_exit over its own way of reaching the runtime. */
#ifndef KELVANE_GUEST_STEPS_H
#define KELVANE_GUEST_STEPS_H

#include "kelvane/abi.h"

#if defined(__GNUC__) && !defined(__TINYC__)
#define KV_ALWAYS_INLINE __attribute__((always_inline))
#define KV_NOINLINE __attribute__((noinline))
#define KV_LIKELY(x) __builtin_expect(!!(x), 1)
#else
#define KV_ALWAYS_INLINE
#define KV_NOINLINE
#define KV_LIKELY(x) (x)
#endif

/* The word load of the includer: RAM fast path or the runtime's service. */
static inline u32 cpu_load32(CpuContext* ctx, u32 address, u32 rt, u32 mask, u32* cyc);

/* The tick: an open load window absorbs the cycle, else it is charged.
 * Inline always, as the commit (and the unit's tick-count sync, exit and
 * quiet test): in the game's largest functions the compiler otherwise calls
 * them, and each call costs more than its body. */
static inline KV_ALWAYS_INLINE void kv_tick(CpuContext* ctx, u32* cyc) {
    const u8 i = ctx->load_absorb_index;
    if (ctx->load_absorb[i])
        ctx->load_absorb[i]--;
    else
        ++*cyc;
}

/* The commit of the pending load. */
static inline KV_ALWAYS_INLINE void kv_commit(CpuContext* ctx) {
    const u8 r = ctx->load_pending_reg;
    ctx->load_absorb[r] = (u8)ctx->load_pending_absorb;
    ctx->load_fudge = r;
    ctx->load_absorb_index |= (u8)(r & 31);
    ctx->load_pending_reg = CPU_NO_REG;
}

/* The commit where nothing is pending: only the no-register entry's credit
 * and `load_fudge` change. */
static inline void kv_commit_none(CpuContext* ctx) {
    ctx->load_absorb[CPU_NO_REG] = (u8)ctx->load_pending_absorb;
    ctx->load_fudge = CPU_NO_REG;
}

/* The clears of a mask written out: a constant mask leaves only its stores
 * (a loop over the 31 registers stays a loop at some sites). */
#define KV_CLEAR_IF(n) \
    if ((mask >> (n)) & 1u) ctx->load_absorb[n] = 0
static inline KV_ALWAYS_INLINE void kv_clear_deps_unrolled(CpuContext* ctx, u32 mask) {
    KV_CLEAR_IF(1); KV_CLEAR_IF(2); KV_CLEAR_IF(3); KV_CLEAR_IF(4); KV_CLEAR_IF(5); KV_CLEAR_IF(6);
    KV_CLEAR_IF(7); KV_CLEAR_IF(8); KV_CLEAR_IF(9); KV_CLEAR_IF(10); KV_CLEAR_IF(11); KV_CLEAR_IF(12);
    KV_CLEAR_IF(13); KV_CLEAR_IF(14); KV_CLEAR_IF(15); KV_CLEAR_IF(16); KV_CLEAR_IF(17); KV_CLEAR_IF(18);
    KV_CLEAR_IF(19); KV_CLEAR_IF(20); KV_CLEAR_IF(21); KV_CLEAR_IF(22); KV_CLEAR_IF(23); KV_CLEAR_IF(24);
    KV_CLEAR_IF(25); KV_CLEAR_IF(26); KV_CLEAR_IF(27); KV_CLEAR_IF(28); KV_CLEAR_IF(29); KV_CLEAR_IF(30);
    KV_CLEAR_IF(31);
}
#undef KV_CLEAR_IF

static inline void kv_clear_deps(CpuContext* ctx, u32 mask) {
#if defined(__GNUC__) && !defined(__TINYC__)
    /* A constant mask unrolls to its stores; a passed one visits only its
     * set bits (most instructions name one or two registers). */
    if (!__builtin_constant_p(mask)) {
        mask &= ~1u;
        while (mask) {
            ctx->load_absorb[__builtin_ctz(mask)] = 0;
            mask &= mask - 1;
        }
        return;
    }
#endif
    kv_clear_deps_unrolled(ctx, mask);
}

/* Steps 2 to 4 of the recipe, as one routine. */
static inline void cpu_tick_deps(CpuContext* ctx, u32 mask, u32* cyc) {
    kv_tick(ctx, cyc);
    kv_clear_deps(ctx, mask);
    kv_commit(ctx);
}

static inline u32 cpu_lwl(CpuContext* ctx, u32 address, u32 cur, u32 rt, u32 mask, u32* cyc) {
    const u32 w = cpu_load32(ctx, address & ~3u, rt, mask, cyc);
    switch (address & 3) {
    case 0: return (w << 24) | (cur & 0x00FFFFFFu);
    case 1: return (w << 16) | (cur & 0x0000FFFFu);
    case 2: return (w << 8) | (cur & 0x000000FFu);
    default: return w;
    }
}

static inline u32 cpu_lwr(CpuContext* ctx, u32 address, u32 cur, u32 rt, u32 mask, u32* cyc) {
    const u32 w = cpu_load32(ctx, address & ~3u, rt, mask, cyc);
    switch (address & 3) {
    case 0: return w;
    case 1: return (w >> 8) | (cur & 0xFF000000u);
    case 2: return (w >> 16) | (cur & 0xFFFF0000u);
    default: return (w >> 24) | (cur & 0xFFFFFF00u);
    }
}

static inline void cpu_swl(CpuContext* ctx, u32 address, u32 v) {
    const u32 m = ctx->mem.read32(address & ~3u);
    u32 out;
    switch (address & 3) {
    case 0: out = (m & 0xFFFFFF00u) | (v >> 24); break;
    case 1: out = (m & 0xFFFF0000u) | (v >> 16); break;
    case 2: out = (m & 0xFF000000u) | (v >> 8); break;
    default: out = v; break;
    }
    ctx->mem.write32(address & ~3u, out);
}

static inline void cpu_swr(CpuContext* ctx, u32 address, u32 v) {
    const u32 m = ctx->mem.read32(address & ~3u);
    u32 out;
    switch (address & 3) {
    case 0: out = v; break;
    case 1: out = (m & 0x000000FFu) | (v << 8); break;
    case 2: out = (m & 0x0000FFFFu) | (v << 16); break;
    default: out = (m & 0x00FFFFFFu) | (v << 24); break;
    }
    ctx->mem.write32(address & ~3u, out);
}

/* The R3000A's division results, including division by zero. */
static inline void kv_div(CpuContext* ctx, u32 rs, u32 rt) {
    if (rt == 0) {
        ctx->lo = (s32)rs >= 0 ? 0xFFFFFFFFu : 1u;
        ctx->hi = rs;
    } else if (rs == 0x80000000u && rt == 0xFFFFFFFFu) {
        ctx->lo = 0x80000000u;
        ctx->hi = 0;
    } else {
        ctx->lo = (u32)((s32)rs / (s32)rt);
        ctx->hi = (u32)((s32)rs % (s32)rt);
    }
}

static inline void kv_divu(CpuContext* ctx, u32 rs, u32 rt) {
    if (rt == 0) {
        ctx->lo = 0xFFFFFFFFu;
        ctx->hi = rs;
    } else {
        ctx->lo = rs / rt;
        ctx->hi = rs % rt;
    }
}

/* Statement macros of the generated code over the includer's KV_SYNC and
 * kv_exit; they use the function's `ctx` and its tick count `cyc`. */
#define KV_TICK() kv_tick(ctx, &cyc)
#define KV_COMMIT() kv_commit(ctx)
/* The commit after an instruction that committed and left nothing pending. */
#define KV_COMMIT_NONE() kv_commit_none(ctx)
#define KV_CLEAR(n) (ctx->load_absorb[n] = 0)
/* Leaving a function: its ticks are synced and the exit made. */
#define KV_EXIT() \
    do { \
        KV_SYNC(); \
        kv_exit(); \
        return; \
    } while (0)
/* Leaving a region's shared body: it keeps no call depth of its own. */
#define KV_BODY_EXIT() \
    do { \
        KV_SYNC(); \
        return; \
    } while (0)

#endif

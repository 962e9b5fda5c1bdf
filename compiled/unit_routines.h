/* The routines every compiled unit carries with it: the per-instruction tick
 * and load commit, the cycle charges, the RAM fast path of word and halfword
 * loads, the quiet RAM stores, the charge of a straight run of ROM words,
 * and the partial-word loads and stores. C99, included once by each
 * generated unit; all copies act on the one context and the one guest clock.
 *
 * Generated functions keep the one-cycle ticks of straight-line code in a
 * local count (`cyc`) and hand it to cpu_add_cycles before any call into the
 * runtime, any control transfer and any exit: the clock sees the same charges
 * in the same order relative to everything that can observe it. */
#ifndef KELVANE_COMPILED_UNIT_ROUTINES_H
#define KELVANE_COMPILED_UNIT_ROUTINES_H

#include <string.h>

#include "compiled/compiled_services.h"
#include "compiled/service_trace.h"
#include "kelvane/guest_steps.h"

#define KV_RATIO_ONE 0x10000u

static void cpu_add_cycles_scaled(u32 n) { clock_add_scaled(n); }
static void cpu_add_pending_cycles(u32 n) { clock_add_batched(n); }

/* cpu_add_cycles when the charge does not simply join the batch. */
static KV_NOINLINE void cpu_add_cycles_other(u32 n) {
    if (clock_ratio != KV_RATIO_ONE) {
        cpu_add_cycles_scaled(n);
        return;
    }
    if (guest_clock.conservative | lockstep_active) {
        cpu_add_pending_cycles(n);
        return;
    }
    clock_add_cycles_runtime(n);
}

/* Charges n cycles: inside compiled code, at the clock's own rate, outside
 * stepping and events, they join the batch (when it does not overflow);
 * every other case is out of line, so the common one saves no registers. */
static KV_NOINLINE void cpu_add_cycles(u32 n) {
    GuestClock* c = &guest_clock;
    if (!((clock_direct_veto & CLOCK_DIRECT_VETO_CHARGE) | c->in_events) && c->call_depth > 0 && c->pending + n >= n) {
        c->pending += n;
        return;
    }
    cpu_add_cycles_other(n);
}

/* Commits the batch, running due events. */
static inline void cpu_flush_cycles(void) {
    GuestClock* c = &guest_clock;
    const u32 p = c->pending;
    if (service_trace_on) service_trace_note("cpu_flush_cycles", 0, 0, 0, 0, 0, 0);
    if (p == 0) return;
    if (c->conservative | lockstep_active) {
        clock_commit_pending();
        return;
    }
    c->pending = 0;
    c->batch_limit = 0;
    c->cycles += p;
    if (!c->in_events && (c->deadline == 0 || c->cycles >= c->deadline)) clock_run_events();
}

static inline KV_ALWAYS_INLINE void kv_sync(u32* cyc) {
    if (*cyc) {
        cpu_add_cycles(*cyc);
        *cyc = 0;
    }
}

/* The batch may go straight to the counter: nothing traces, the clock runs
 * at its own rate outside stepping and events, a compiled activation is live
 * and the batch p (the pending cycles plus n ticks) did not overflow. */
static inline KV_ALWAYS_INLINE int kv_clock_direct(const GuestClock* c, u32 n, u32 p) {
    return !((clock_direct_veto & CLOCK_DIRECT_VETO_CHARGE) | c->in_events) && c->call_depth > 0 && p >= n;
}

/* kv_sync, then cpu_flush_cycles. While the batch may go straight to the
 * counter, the tick count and the batch go there in one step. 1 when nothing
 * outside the unit ran. */
static inline KV_ALWAYS_INLINE int kv_sync_flush(u32* cyc) {
    GuestClock* c = &guest_clock;
    const u32 n = *cyc;
    const u32 p = c->pending + n;
    if (kv_clock_direct(c, n, p)) {
        *cyc = 0;
        if (p == 0) return 1;
        c->pending = 0;
        c->batch_limit = 0;
        c->cycles += p;
        if (c->deadline != 0 && c->cycles < c->deadline) return 1;
        clock_run_events();
        return 0;
    }
    kv_sync(cyc);
    cpu_flush_cycles();
    return 0;
}

/* The batch p (the pending cycles and this run's *cyc) goes straight to the
 * counter, which then reads now: what the clock's commit does when no event
 * falls due. */
static inline KV_ALWAYS_INLINE void kv_commit_direct(GuestClock* c, u32* cyc, u32 p, u64 now) {
    *cyc = 0;
    if (p) {
        c->cycles = now;
        c->pending = 0;
        c->batch_limit = 0;
    }
}

/* KV_SYNC, then cpu_muldiv_wait: while the batch may go straight to the
 * counter and neither the commit nor the stall reaches the next event, the
 * batch, the wait and the stall go to the counter here; otherwise the
 * runtime's calls. */
static inline KV_ALWAYS_INLINE void kv_muldiv_wait(CpuContext* ctx, u32* cyc) {
    GuestClock* c = &guest_clock;
    const u32 n = *cyc;
    const u32 p = c->pending + n;
    if (kv_clock_direct(c, n, p) && c->deadline != 0) {
        const u64 now = c->cycles + p;
        const u64 ready = ctx->muldiv_ready_cycle;
        if (now < c->deadline && (ready <= now + 1 || ready < c->deadline)) {
            kv_commit_direct(c, cyc, p, now);
            if (ready <= now) return;
            if (ready == now + 1) {
                ctx->muldiv_ready_cycle = ready - 1;
                return;
            }
            {
                u8* const a = &ctx->load_absorb[ctx->load_absorb_index];
                const u64 d = ready - now;
                *a = d >= *a ? 0 : (u8)(*a - d);
            }
            c->cycles = ready;
            return;
        }
    }
    kv_sync(cyc);
    cpu_muldiv_wait(ctx);
}

/* KV_SYNC, then cpu_gte_wait or cpu_gte_move_wait (move: rt becomes the
 * pending delayed-load register): while the batch may go straight to the
 * counter and neither the commit nor the stall reaches the next event, the
 * batch and the stall go to the counter here; otherwise the runtime's
 * calls. */
static inline KV_ALWAYS_INLINE int kv_gte_wait_short(CpuContext* ctx, u32* cyc, u64* stall) {
    GuestClock* c = &guest_clock;
    const u32 n = *cyc;
    const u32 p = c->pending + n;
    if (kv_clock_direct(c, n, p) && c->deadline != 0) {
        const u64 now = c->cycles + p;
        const u64 ready = ctx->gte_ready_cycle;
        if (now < c->deadline && ready < c->deadline) {
            kv_commit_direct(c, cyc, p, now);
            *stall = ready > now ? ready - now : 0;
            if (*stall) c->cycles = ready;
            return 1;
        }
    }
    return 0;
}

/* The inline wait alone: 1 when it was made, 0 leaves it to the runtime. */
static inline KV_ALWAYS_INLINE int kv_gte_waited(CpuContext* ctx, u32* cyc) {
    u64 stall;
    return KV_LIKELY(kv_gte_wait_short(ctx, cyc, &stall));
}

static inline KV_ALWAYS_INLINE void kv_gte_wait(CpuContext* ctx, u32* cyc) {
    u64 stall;
    if (kv_gte_wait_short(ctx, cyc, &stall)) return;
    kv_sync(cyc);
    cpu_gte_wait(ctx);
}

static inline KV_ALWAYS_INLINE void kv_gte_move_wait(CpuContext* ctx, u32 rt, u32* cyc) {
    u64 stall;
    if (kv_gte_wait_short(ctx, cyc, &stall)) {
        ctx->load_pending_absorb = (u32)stall;
        ctx->load_pending_reg = (u8)rt;
        return;
    }
    kv_sync(cyc);
    cpu_gte_move_wait(ctx, rt);
}

static KV_NOINLINE u32 kv_load_delay_first(CpuContext* ctx, u32 rt, u32 mask);

/* The load-delay step of a RAM load into rt whatever register is pending;
 * gives the cycles it adds to the tick count. One copy a unit: copies of
 * this whole step inlined into every load made the game's large functions
 * dearer than the calls, and where the compiler chose to inline them moved
 * with unrelated changes elsewhere in the program. The switch's first
 * reading is a tail call of its own, so the step saves no registers. */
static KV_NOINLINE u32 kv_load_delay(CpuContext* ctx, u32 rt, u32 mask) {
    u8 r;
    u32 n = 0;
    if (compiled_load_delay <= 0) return compiled_load_delay < 0 ? kv_load_delay_first(ctx, rt, mask) : 0;
    kv_tick(ctx, &n);
    kv_clear_deps(ctx, mask);
    r = ctx->load_pending_reg;
    if (r == rt) r = 0; /* the pending load is overwritten by this one */
    ctx->load_absorb[r] = (u8)ctx->load_pending_absorb;
    ctx->load_fudge = r;
    ctx->load_absorb_index |= (u8)(r & 31);
    ctx->load_absorb[ctx->load_absorb_index] = 0;
    ctx->load_absorb_index = 0;
    ctx->load_pending_absorb = 5;
    ctx->load_pending_reg = (u8)rt;
    return n + (5u | ((u32)(ctx->load_fudge >> 4) & 2u));
}

static KV_NOINLINE u32 kv_load_delay_first(CpuContext* ctx, u32 rt, u32 mask) {
    compiled_load_delay = mem_load_delay_enabled();
    return compiled_load_delay ? kv_load_delay(ctx, rt, mask) : 0;
}

/* The pending register a load's step cannot know: its code follows a block
 * start, a transfer or a service that may leave any register pending. */
#define KV_PENDING_UNKNOWN 33u
/* Joined to a known pending register: the instruction before was a load.
 * Every load's step (this unit's and the bus's) leaves the tick's window at
 * entry 0 while the load-delay step runs, and a fetch that misses leaves it
 * there too, so the window the next tick reads is known. */
#define KV_AFTER_LOAD 0x40u

/* The tick on window entry i. */
static inline KV_ALWAYS_INLINE void kv_tick_at(CpuContext* ctx, u32 i, u32* cyc) {
    if (ctx->load_absorb[i])
        ctx->load_absorb[i]--;
    else
        ++*cyc;
}

/* The load-delay step where the recompiler knows the pending register
 * (`pend`: CPU_NO_REG after an instruction that committed and left nothing
 * pending, a load's or a COP0 or GTE move's target right after it). The
 * register it commits and the window it closes are then known, so the step
 * is a few stores made in place; an unknown register or the switch off or
 * unread is the call. */
static inline KV_ALWAYS_INLINE void kv_load_step(CpuContext* ctx, u32 rt, u32 mask, u32 pend, u32* cyc) {
    const u32 known = pend & ~KV_AFTER_LOAD;
    if (known <= CPU_NO_REG && compiled_load_delay > 0) {
        const u32 r = known == rt ? 0 : known; /* the pending load is overwritten by this one */
        const u8 i = (pend & KV_AFTER_LOAD) ? 0 : ctx->load_absorb_index;
        if ((r & 31) == 0) {
            /* The window the tick uses is the one the step closes. */
            const u32 t = ctx->load_absorb[i] == 0;
            kv_clear_deps_unrolled(ctx, mask);
            ctx->load_absorb[r] = (u8)ctx->load_pending_absorb;
            ctx->load_absorb[i] = 0;
            *cyc += t + (r == CPU_NO_REG ? 7u : 5u);
        } else {
            kv_tick_at(ctx, i, cyc);
            kv_clear_deps_unrolled(ctx, mask);
            ctx->load_absorb[r] = (u8)ctx->load_pending_absorb;
            ctx->load_absorb[i | r] = 0;
            *cyc += 5u;
        }
        ctx->load_fudge = (u8)r;
        ctx->load_absorb_index = 0;
        ctx->load_pending_absorb = 5;
        ctx->load_pending_reg = (u8)rt;
        return;
    }
    *cyc += kv_load_delay(ctx, rt, mask);
}

/* The commit of the instruction right after an MFC0, MFC2 or CFC2 into rt
 * (the instruction after a load takes kv_step_after_load): the move left rt
 * pending with the load-delay step on or off, so the entries the commit
 * writes are known. */
static inline KV_ALWAYS_INLINE void kv_commit_reg(CpuContext* ctx, u32 rt) {
    ctx->load_absorb[rt] = (u8)ctx->load_pending_absorb;
    ctx->load_fudge = (u8)rt;
    ctx->load_absorb_index |= (u8)(rt & 31);
    ctx->load_pending_reg = CPU_NO_REG;
}

/* The tick, the clears of mask and the commit of the instruction right
 * after a load into rt: while the load-delay step runs, the tick reads
 * window entry 0 and the commit moves the window to rt's entry. */
static inline KV_ALWAYS_INLINE void kv_step_after_load(CpuContext* ctx, u32 rt, u32 mask, u32* cyc) {
    if (compiled_load_delay > 0) {
        kv_tick_at(ctx, 0, cyc);
        kv_clear_deps_unrolled(ctx, mask);
        ctx->load_absorb[rt] = (u8)ctx->load_pending_absorb;
        ctx->load_fudge = (u8)rt;
        ctx->load_absorb_index = (u8)(rt & 31);
        ctx->load_pending_reg = CPU_NO_REG;
        return;
    }
    kv_tick(ctx, cyc);
    kv_clear_deps_unrolled(ctx, mask);
    kv_commit(ctx);
}

static inline KV_ALWAYS_INLINE u32 kv_load32(CpuContext* ctx, u32 address, u32 rt, u32 mask, u32 pend, u32* cyc) {
    const u32 p = address & 0x1FFFFFFFu;
    u32 v;
    if (p >= compiled_fast_load_limit) {
        kv_sync(cyc);
        return mem_load32_timed(ctx, address, rt, mask);
    }
    kv_load_step(ctx, rt, mask, pend, cyc);
    memcpy(&v, compiled_ram + (p & mem_ram_mask), 4);
    return v;
}

static inline KV_ALWAYS_INLINE u32 kv_load16(CpuContext* ctx, u32 address, u32 rt, u32 mask, u32 pend, u32* cyc) {
    const u32 p = address & 0x1FFFFFFFu;
    u16 v;
    if (p >= compiled_fast_load_limit) {
        kv_sync(cyc);
        return mem_load16_timed(ctx, address, rt, mask);
    }
    kv_load_step(ctx, rt, mask, pend, cyc);
    memcpy(&v, compiled_ram + (p & mem_ram_mask), 2);
    return v;
}

static inline u32 cpu_load32(CpuContext* ctx, u32 address, u32 rt, u32 mask, u32* cyc) {
    return kv_load32(ctx, address, rt, mask, KV_PENDING_UNKNOWN, cyc);
}

/* The bus's quiet RAM store of w bytes (core/memory/bus.cpp), made here:
 * the same tests on the same cells, then the store counter, the bytes and,
 * on a page with compiled or noted code, the code notes. 0 leaves the store
 * to the context's callback: the scratchpad, I/O, the kernel's area, an
 * unaligned store across the end of RAM's storage (the bus wraps it), the
 * guarded and watched words, cache isolation, DMA, a render pass, and every
 * store switch (observers, traces, hooks, armed checks). */
/* The tests of the bus's quick store (ram_store_plain) on a store of w bytes
 * at address, r its offset in RAM: no store switch, no cache isolation, DMA
 * or render pass, a KUSEG, KSEG0 or KSEG1 address in RAM's mirrors, and for
 * a word away from the guarded store and the watched word. */
static inline KV_ALWAYS_INLINE int kv_ram_store_plain(u32 address, u32 r, u32 w) {
    const u32 rare = mem_store_rare | (*mem_store_sr & 0x10000u) | (u32)(dma_transfer_depth > 0) |
                     guest_clock.render_pass_active;
    if (address >= 0xC0000000u || (address & 0x1F800000u) != 0 || rare != 0) return 0;
    return w != 4 || (last_store_pc != 0x1CE4u && r != *mem_store_watched_word);
}

/* The low w bytes of value at RAM offset r, which the caller has found
 * inside RAM's storage: the bytes of every quick RAM and kernel store. */
static inline KV_ALWAYS_INLINE void kv_ram_put(u32 r, u32 value, u32 w) {
    if (w == 4) {
        memcpy(compiled_ram + r, &value, 4);
    } else if (w == 2) {
        const u16 h = (u16)value;
        memcpy(compiled_ram + r, &h, 2);
    } else {
        compiled_ram[r] = (u8)value;
    }
}

static inline KV_ALWAYS_INLINE int kv_ram_store(u32 address, u32 value, u32 w) {
    const u32 r = address & mem_ram_mask;
    /* One compare for both ends: below 0x10000 (the kernel's area) wraps high. */
    if (r - 0x10000u > MEM_STORE_RAM_BYTES - 0x10000u - w || !kv_ram_store_plain(address, r, w)) return 0;
    ++mem_store_counter;
    kv_ram_put(r, value, w);
    if (((mem_noted_pages[r >> 17] | mem_store_interp_pages[r >> 17]) >> ((r >> 12) & 31)) & 1u)
        mem_note_code_pages(r, value, w);
    return 1;
}

/* A guest store through a context bound to the bus is made here when it is
 * a quiet RAM store; any other goes to the context's callback. */
#define KV_STORE32(a, v) \
    do { \
        if (ctx->mem.write32 != mem_write32 || !kv_ram_store((a), (v), 4)) ctx->mem.write32((a), (v)); \
    } while (0)
#define KV_STORE16(a, v) \
    do { \
        if (ctx->mem.write16 != mem_write16 || !kv_ram_store((a), (v), 2)) ctx->mem.write16((a), (v)); \
    } while (0)
#define KV_STORE8(a, v) \
    do { \
        if (ctx->mem.write8 != mem_write8 || !kv_ram_store((a), (v), 1)) ctx->mem.write8((a), (v)); \
    } while (0)

/* Leaving a compiled function: the outermost exit commits the batch. */
static inline KV_ALWAYS_INLINE void kv_exit(void) {
    if (guest_clock.call_depth > 0 && --guest_clock.call_depth == 0) cpu_flush_cycles();
}

/* KV_SYNC, then cpu_fetch of a ROM word. While nothing traces, the cache
 * model is switched on and owns its tags, the clock runs at its own rate
 * outside stepping and events, and no tag may hold a KSEG1 address
 * (cpu_icache_kseg1_tags), so that the word's tag misses, the word closes
 * the tick's window and commits the tick count, the batch and the
 * four-cycle uncached fetch in one step. One copy a unit: every ROM
 * word calls it, and inline copies would multiply the unit's compile time.
 * The other cases are a call of their own, so the direct one saves no
 * registers. */
static KV_NOINLINE void kv_fetch_rom_service(CpuContext* ctx, u32 pc, u32* cyc) {
    kv_sync(cyc);
    cpu_fetch(ctx, pc);
}

static KV_NOINLINE void kv_fetch_rom(CpuContext* ctx, u32 pc, u32* cyc) {
    GuestClock* c = &guest_clock;
    const u64 p = (u64)c->pending + *cyc + 4u;
    if (!(clock_direct_veto | c->in_events | cpu_icache_kseg1_tags) && c->call_depth > 0 && p <= 0xFFFFFFFFu) {
        ctx->load_absorb[ctx->load_absorb_index] = 0;
        ctx->load_absorb_index = 0;
        *cyc = 0;
        if (p > 4u) c->batch_limit = 0; /* a batch was waiting */
        c->pending = 0;
        c->cycles += p;
        if (c->deadline == 0 || c->cycles >= c->deadline) clock_run_events();
        return;
    }
    kv_fetch_rom_service(ctx, pc, cyc);
}

/* The fetches of a run of n uncached ROM words from the word at hand that
 * calls nothing and is followed by a fetch or a commit of the batch. When
 * the one-word fetch would take each of its words directly (no tag can hold
 * an uncached word) and none of them can reach the deadline (a tick adds at
 * most a cycle; a deadline of 0 is always reached), the run's four-cycle
 * fetches go to the counter here at once, with the batch and the ticks
 * waiting, and the first word's fetch closes the load window. The words'
 * ticks then stay in the count. Whatever follows the run commits them, and
 * drops the batch limit when there were any, where the one-word fetches
 * would have done both word by word. 1 when the run was charged. */
static KV_NOINLINE int kv_rom_run(CpuContext* ctx, u32 n, u32* cyc) {
    GuestClock* c = &guest_clock;
    const u32 waiting = c->pending + *cyc;
    const u64 p = (u64)c->pending + *cyc + 5u * n;
    if ((clock_direct_veto | c->in_events | cpu_icache_kseg1_tags) || c->call_depth <= 0 || (p >> 32) ||
        c->cycles + p > c->deadline)
        return 0;
    ctx->load_absorb[ctx->load_absorb_index] = 0;
    ctx->load_absorb_index = 0;
    *cyc = 0;
    if (waiting) c->batch_limit = 0;
    c->pending = 0;
    c->cycles += p - n;
    return 1;
}

/* Statement macros of the generated code; they use the function's `ctx` and
 * its tick count `cyc`. */
#define KV_SYNC() kv_sync(&cyc)
#define KV_MULDIV_WAIT() kv_muldiv_wait(ctx, &cyc)
#define KV_GTE_WAIT() kv_gte_wait(ctx, &cyc)
#define KV_GTE_MOVE_WAIT(rt) kv_gte_move_wait(ctx, (rt), &cyc)
#define KV_FETCH(pc) (KV_SYNC(), cpu_fetch(ctx, (pc)))
#define KV_FETCH_ROM(pc) kv_fetch_rom(ctx, (pc), &cyc)
/* A ROM run's first word, its second, its third and its later ones; `rq`
 * is the function's note that the run was charged. Only the first word's
 * commit can leave the load window at another register, so from the third
 * word on the window is register 0's, which the third word's fetch closes
 * for the rest of the run. */
#define KV_FETCH_ROM_RUN(pc, n) \
    do { \
        rq = kv_rom_run(ctx, (n), &cyc); \
        if (!rq) KV_FETCH_ROM(pc); \
    } while (0)
#define KV_FETCH_ROM_RUN_SECOND(pc) \
    do { \
        if (rq) { \
            ctx->load_absorb[ctx->load_absorb_index] = 0; \
            ctx->load_absorb_index = 0; \
        } else \
            KV_FETCH_ROM(pc); \
    } while (0)
#define KV_FETCH_ROM_RUN_THIRD(pc) \
    do { \
        if (rq) \
            ctx->load_absorb[0] = 0; \
        else \
            KV_FETCH_ROM(pc); \
    } while (0)
#define KV_FETCH_ROM_RUN_LATER(pc) \
    do { \
        if (!rq) KV_FETCH_ROM(pc); \
    } while (0)
/* RAM code: a word whose cache tag matches costs nothing, so only a miss
 * calls the fetch service. */
#define KV_FETCH_RAM(pc) \
    do { \
        if (service_trace_on || compiled_icache_tags[((pc) & 0xFFCu) >> 2] != (pc)) KV_FETCH(pc); \
    } while (0)
/* The quiet state of a run: no load pending, the tick's window closed, no
 * trace and no precision-geometry hooks. The run's steps then have effects
 * known at translation time (a tick reads only entries the run's own steps
 * wrote, or the closed one it started on), so the recompiler folds them
 * into constants written out where the run ends. */
static inline KV_ALWAYS_INLINE int kv_quiet(const CpuContext* ctx) {
    const u8 i = ctx->load_absorb_index;
    return !(service_trace_on | pgxp_live) && ctx->load_pending_reg == CPU_NO_REG && i < CPU_NO_REG &&
           ctx->load_absorb[i] == 0;
}
#define KV_QUIET() kv_quiet(ctx)
/* The quiet state of a run that loads or stores RAM, but for the tick's
 * window, which may be open where it is on none of the registers in `mask`
 * (the ones the run clears before its first load, which follows only
 * effect-free instructions and stores): each tick up to that load's step
 * then reads it. Its loads' steps are known from that state when the
 * load-delay step runs and entry 0, where a load's step leaves the window,
 * is closed; its ticks wait in the count across a store when a charge would
 * only join the batch (nothing traces, the clock runs at its own rate
 * outside stepping and events, a compiled activation is live), as a quiet
 * RAM store observes no clock. */
static inline KV_ALWAYS_INLINE int kv_quiet_memory_open(const CpuContext* ctx, u32 mask) {
    const GuestClock* c = &guest_clock;
    const u8 i = ctx->load_absorb_index;
    return !(service_trace_on | pgxp_live) && ctx->load_pending_reg == CPU_NO_REG && i < CPU_NO_REG &&
           (ctx->load_absorb[i] == 0 || !((mask >> i) & 1u)) && compiled_load_delay > 0 &&
           ctx->load_absorb[0] == 0 && !((clock_direct_veto & CLOCK_DIRECT_VETO_CHARGE) | c->in_events) &&
           c->call_depth > 0;
}
/* The same with the window closed. */
#define KV_QUIET_MEMORY() kv_quiet_memory_open(ctx, ~0u)
#define KV_QUIET_MEMORY_OPEN(mask) kv_quiet_memory_open(ctx, (mask))
/* n ticks of such a run on the window it started on, which the run counts
 * as charged: an open entry's credit takes back what it can; `close`: the
 * first load's step then closes the entry. The count may dip below zero
 * for a while: the run adds its ticks before anything reads it. */
static inline KV_ALWAYS_INLINE void kv_quiet_window(CpuContext* ctx, u32 n, int close, u32* cyc) {
    u8* const w = &ctx->load_absorb[ctx->load_absorb_index];
    if (*w) {
        const u32 a = *w < n ? *w : n;
        *cyc -= a;
        *w = close ? 0 : (u8)(*w - a);
    }
}
/* A quiet run's RAM load: 1 with the word or halfword read, 0 where the load
 * needs the bus. */
static inline KV_ALWAYS_INLINE int kv_quiet_load32(u32 address, u32* v) {
    const u32 p = address & 0x1FFFFFFFu;
    if (!KV_LIKELY(p < compiled_fast_load_limit)) return 0;
    memcpy(v, compiled_ram + (p & mem_ram_mask), 4);
    return 1;
}
static inline KV_ALWAYS_INLINE int kv_quiet_load16(u32 address, u32* v) {
    const u32 p = address & 0x1FFFFFFFu;
    u16 h;
    if (!KV_LIKELY(p < compiled_fast_load_limit)) return 0;
    memcpy(&h, compiled_ram + (p & mem_ram_mask), 2);
    *v = h;
    return 1;
}
/* A quiet run's store of width bits, made when it is a quiet RAM store; the
 * value is kept in the store's `qv` for the store the run leaves to the
 * context's callback. */
#define KV_QUIET_STORED(width, a, v) \
    KV_LIKELY(ctx->mem.write##width == mem_write##width && kv_ram_store((a), (v), (width) / 8))
#define KV_QUIET_STORE(width, a, v) (qv = (v), KV_QUIET_STORED(width, (a), qv))
/* The quiet state of a run of uncached ROM words that may load and store
 * RAM (the BIOS form): nothing traces or runs the precision-geometry hooks,
 * the pending register is `pend` (none at a block start, a load's or a
 * move's target right after it), register 0's entry of the load window is
 * closed, the load-delay step runs, every word's fetch is the direct
 * four-cycle one (nothing vetoes it, no cache tag can hold a KSEG1 word, a
 * compiled activation is live, the clock is outside its events) and the
 * run's charges, at most `n` cycles on top of the batch and the tick count,
 * end before the deadline, so no word's fetch would have run the events.
 * The first word's fetch closes the entry the window is on and moves it to
 * register 0's; from there every step is known at translation time, as a
 * fetch closes the entry each commit opens (but for the pending credit,
 * which the run's write-out reads where it is still the start's). */
static inline KV_ALWAYS_INLINE int kv_rom_quiet(const CpuContext* ctx, u32 cyc, u32 n, u32 pend) {
    const GuestClock* c = &guest_clock;
    return !(service_trace_on | pgxp_live | clock_direct_veto | c->in_events | cpu_icache_kseg1_tags) &&
           c->call_depth > 0 && ctx->load_pending_reg == pend && ctx->load_absorb[0] == 0 &&
           compiled_load_delay > 0 && c->cycles + c->pending + cyc + n < c->deadline;
}
#define KV_ROM_QUIET(n) kv_rom_quiet(ctx, cyc, (n), CPU_NO_REG)
#define KV_ROM_QUIET_AFTER(n, pend) kv_rom_quiet(ctx, cyc, (n), (pend))
/* The batch's commit where such a run transfers, or right after the fetch
 * of the word it ends before: its test found the batch and every charge of
 * the run, that fetch's included, short of the deadline, so the commit runs
 * no events. */
static inline KV_ALWAYS_INLINE void kv_rom_quiet_flush(u32* cyc) {
    GuestClock* c = &guest_clock;
    c->cycles += (u64)c->pending + *cyc;
    c->pending = 0;
    c->batch_limit = 0;
    *cyc = 0;
}
#define KV_ROM_QUIET_FLUSH() kv_rom_quiet_flush(&cyc)
/* The first word's fetch of such a run: the window's entry closes and the
 * window moves to register 0's. */
#define KV_ROM_QUIET_START() \
    do { \
        ctx->load_absorb[ctx->load_absorb_index] = 0; \
        ctx->load_absorb_index = 0; \
    } while (0)
/* The bus's kernel store (kernel_store_quick, core/memory/bus.cpp) on RAM
 * offset r in the kernel's area past the guarded words, once the quick-store
 * tests accepted it, made here in its order: the counter, the kernel note
 * unless the page is already dirty and the bless window does not hold r, the
 * code note on a page it may act on, then the bytes of value (already w
 * bytes wide). The kernel's area is pages 0..15, all in the maps' first
 * words. */
static inline KV_ALWAYS_INLINE void kv_kernel_store(u32 r, u32 value, u32 w) {
    const u32 page = r >> 12;
    ++mem_store_counter;
    if (!((mem_store_code_dirty[0] >> page) & 1u) || (u64)r - mem_store_bless_window[0] < mem_store_bless_window[1])
        mem_store_kernel_note(r);
    if (((mem_noted_pages[0] | mem_store_interp_pages[0]) >> page) & 1u) mem_note_code_pages(r, value, w);
    kv_ram_put(r, value, w);
}

/* One copy a unit of each width, for the quiet runs' stores. */
static KV_NOINLINE void kv_kernel_store32(u32 r, u32 value) { kv_kernel_store(r, value, 4); }
static KV_NOINLINE void kv_kernel_store16(u32 r, u32 value) { kv_kernel_store(r, value, 2); }
static KV_NOINLINE void kv_kernel_store8(u32 r, u32 value) { kv_kernel_store(r, value, 1); }
/* A quiet RAM store of the BIOS form (value already w bytes wide):
 * kv_ram_store's, and in the kernel's area past the guarded words the bus's
 * kernel store (kv_kernel_store), whose notes read no clock and no
 * load-delay state, under the same tests as the bus's quick store. 0 leaves
 * the store to the context's callback. */
static inline KV_ALWAYS_INLINE int kv_bios_ram_store(u32 address, u32 value, u32 w) {
    const u32 r = address & mem_ram_mask;
    if (r - 0x10u > 0x10000u - 0x10u - w) return kv_ram_store(address, value, w);
    if (!kv_ram_store_plain(address, r, w)) return 0;
    if (w == 4) {
        kv_kernel_store32(r, value);
    } else if (w == 2) {
        kv_kernel_store16(r, value);
    } else {
        kv_kernel_store8(r, value);
    }
    return 1;
}
#define KV_QUIET_BIOS_STORE(width, a, v) \
    (qv = (v), KV_LIKELY(ctx->mem.write##width == mem_write##width && kv_bios_ram_store((a), qv, (width) / 8)))
/* The page test of the BIOS form's stores that need no call: stores of w
 * bytes at RAM offsets r to last (last - r a multiple of 4, all on `page`)
 * whose notes the bus would have nothing to do for. In the kernel's area
 * past the guarded words that is a page the kernel note has marked, with
 * no store's start in the bless window; above the kernel's area, inside
 * RAM's storage; either way a page without code notes. The kernel's area
 * is pages 0..15, all in the maps' first words. One copy for the single
 * store (kv_bios_store_quick) and the group (kv_bios_store_group). */
static inline KV_ALWAYS_INLINE int kv_store_page_quiet(u32 r, u32 last, u32 w, u32 page) {
    const u32 bytes = last - r + w; /* at most a page */
    if (r - 0x10u <= 0x10000u - 0x10u - bytes)
        return ((mem_store_code_dirty[0] >> page) & 1u) &&
               ((u64)last < mem_store_bless_window[0] ||
                (u64)r >= (u64)mem_store_bless_window[0] + mem_store_bless_window[1]) &&
               !(((mem_noted_pages[0] | mem_store_interp_pages[0]) >> page) & 1u);
    return r - 0x10000u <= MEM_STORE_RAM_BYTES - 0x10000u - bytes &&
           !(((mem_noted_pages[r >> 17] | mem_store_interp_pages[r >> 17]) >> (page & 31)) & 1u);
}
/* The BIOS form's exact store of w bytes (value already that wide) at
 * address by the store at pc, with n ticks in the function's count: KV_SYNC,
 * the store's pc noted, then the context's callback; the count is 0 after
 * it. kv_bios_store_quick makes the common case without a call: the
 * context bound to the bus, the charge one that only joins the batch (as in
 * cpu_add_cycles), and the bus's quick store (ram_store_plain's tests) on a
 * page where its notes have nothing to do: in the kernel's area past the
 * guarded words a page the kernel note has marked, outside the bless window,
 * and either way a page no code note acts on. There the bus takes the
 * counter and the bytes only, and so does this. Any other store is the
 * sequence itself (kv_bios_store_call), a tail call; the recompiler emits
 * the sequence in place for a store through a register the function sets
 * to a port address.
 * One copy a unit per width, like kv_fetch_rom: copies at every store would
 * raise the unit's compile time. */
static inline KV_ALWAYS_INLINE int kv_bios_store_quick(CpuContext* ctx, u32 address, u32 value, u32 pc, u32 n,
                                                       u32 w) {
    GuestClock* c = &guest_clock;
    const u32 r = address & mem_ram_mask;
    const u32 page = r >> 12;
    void (*const write)(u32, u32) = w == 4 ? ctx->mem.write32 : w == 2 ? ctx->mem.write16 : ctx->mem.write8;
    /* Outside RAM's mirrors (the ports, the scratchpad) first: those stores
     * go to the callback whatever else holds. */
    if (address >= 0xC0000000u || (address & 0x1F800000u) != 0) return 0;
    if (write != (w == 4 ? mem_write32 : w == 2 ? mem_write16 : mem_write8)) return 0;
    if (n && !(!((clock_direct_veto & CLOCK_DIRECT_VETO_CHARGE) | c->in_events) && c->call_depth > 0 &&
               c->pending + n >= n))
        return 0;
    if (!kv_store_page_quiet(r, r, w, page)) return 0;
    /* The charge joins the batch and no event runs: the store's pc may be
     * noted now, as the quick-store tests read it. */
    last_store_pc = pc;
    if (!kv_ram_store_plain(address, r, w)) return 0;
    c->pending += n;
    ++mem_store_counter;
    kv_ram_put(r, value, w);
    return 1;
}
static KV_NOINLINE void kv_bios_store_call32(CpuContext* ctx, u32 address, u32 value, u32 pc, u32 n) {
    kv_sync(&n);
    last_store_pc = pc;
    ctx->mem.write32(address, value);
}
static KV_NOINLINE void kv_bios_store_call16(CpuContext* ctx, u32 address, u32 value, u32 pc, u32 n) {
    kv_sync(&n);
    last_store_pc = pc;
    ctx->mem.write16(address, value);
}
static KV_NOINLINE void kv_bios_store_call8(CpuContext* ctx, u32 address, u32 value, u32 pc, u32 n) {
    kv_sync(&n);
    last_store_pc = pc;
    ctx->mem.write8(address, value);
}
static KV_NOINLINE void kv_bios_store32(CpuContext* ctx, u32 address, u32 value, u32 pc, u32 n) {
    if (!kv_bios_store_quick(ctx, address, value, pc, n, 4)) kv_bios_store_call32(ctx, address, value, pc, n);
}
static KV_NOINLINE void kv_bios_store16(CpuContext* ctx, u32 address, u32 value, u32 pc, u32 n) {
    if (!kv_bios_store_quick(ctx, address, value, pc, n, 2)) kv_bios_store_call16(ctx, address, value, pc, n);
}
static KV_NOINLINE void kv_bios_store8(CpuContext* ctx, u32 address, u32 value, u32 pc, u32 n) {
    if (!kv_bios_store_quick(ctx, address, value, pc, n, 1)) kv_bios_store_call8(ctx, address, value, pc, n);
}
/* A group of word stores in a row through one base register by the BIOS
 * form's code outside ROM, none at the guarded store's pc, whose words lie
 * at [lo, lo + span), with at most `bound` cycles in the function's count
 * and the group's ticks: 1 when each store would be made by
 * kv_bios_store_quick without a call. The group then puts the words itself
 * and takes the counts of all of them at once (KV_BIOS_STORE_GROUP_END):
 * the store counter, the last store's pc and the ticks joining the batch.
 * That holds when, for every word of the range:
 * - nothing traces or runs the precision-geometry hooks, so the exact
 *   form's fetches of the cached words and its hooks do nothing;
 * - the context is bound to the bus and every charge only joins the batch,
 *   which their sum does not overflow;
 * - the words lie, aligned, in RAM's mirrors (KUSEG, KSEG0, KSEG1), in one
 *   page of RAM's storage: in the kernel's area past the guarded words on a
 *   page the kernel note has marked and outside the bless window, or above
 *   the kernel's area, and either way on a page without code notes;
 * - the quick store's tests hold (no store switch, cache isolation, DMA or
 *   render pass) and the watched word is none of them.
 * None of the stores changes what these tests read: the quick store takes
 * the counter and the bytes only. */
static inline KV_ALWAYS_INLINE int kv_bios_store_group(const CpuContext* ctx, u32 lo, u32 span, u32 bound) {
    const GuestClock* c = &guest_clock;
    const u32 hi = lo + span - 4u;
    const u32 r = lo & mem_ram_mask, rh = r + span - 4u, page = r >> 12;
    const u32 rare = mem_store_rare | (*mem_store_sr & 0x10000u) | (u32)(dma_transfer_depth > 0) |
                     c->render_pass_active;
    if ((service_trace_on | pgxp_live | rare) || ctx->mem.write32 != mem_write32) return 0;
    if ((lo & 3) || hi < lo || hi >= 0xC0000000u || ((lo | hi) & 0x1F800000u) != 0) return 0;
    if (((clock_direct_veto & CLOCK_DIRECT_VETO_CHARGE) | c->in_events) || c->call_depth <= 0 ||
        (u64)c->pending + bound > 0xFFFFFFFFu)
        return 0;
    /* One page: no word wraps past the end of RAM's storage. */
    if ((rh >> 12) != page || (u64)*mem_store_watched_word - r <= span - 4u) return 0;
    return kv_store_page_quiet(r, rh, 4, page);
}
#define KV_BIOS_STORE_GROUP(lo, span, n) kv_bios_store_group(ctx, (lo), (span), cyc + (n))
/* A word of such a group, at a RAM offset the group's test found in RAM's
 * storage. */
#define KV_GROUP_PUT(a, v) kv_ram_put((a) & mem_ram_mask, (v), 4)
#define KV_BIOS_STORE_GROUP_END(n, last_pc) \
    do { \
        mem_store_counter += (n); \
        last_store_pc = (last_pc); \
        guest_clock.pending += cyc; \
        cyc = 0; \
    } while (0)
#define KV_BIOS_STORE32(a, v, pc) (kv_bios_store32(ctx, (a), (v), (pc), cyc), cyc = 0)
#define KV_BIOS_STORE16(a, v, pc) (kv_bios_store16(ctx, (a), (v), (pc), cyc), cyc = 0)
#define KV_BIOS_STORE8(a, v, pc) (kv_bios_store8(ctx, (a), (v), (pc), cyc), cyc = 0)
/* A counted delay loop of uncached ROM words on a word in RAM, the BIOS's
 * `for (volatile int i = 0; i < N; ++i) {}`: its head loads the word at addr
 * and compares it with `limit` (signed, or unsigned with `below`), branching
 * while it is smaller to a body that loads it again, adds `step`, stores it
 * back and branches to the head. Each pass is a quiet run of the head and
 * one of the body, `pass` cycles together, and the head's last run `last`;
 * both leave the same load-delay state whatever state they start from.
 *
 * Where the head's quiet run would run (kv_rom_quiet) and at least one pass
 * remains, the passes and the head's last run are made here at once when:
 * - all their charges end before the deadline, so no fetch or commit would
 *   have run the events, and no interrupt can become pending;
 * - the word loads and stores as quiet RAM (the bus's kernel store in the
 *   kernel's area, whose note marks the page once for any number of stores)
 *   on a page without code notes, so the stores' only other effect is the
 *   store counter, which counts the one store of the final value: its
 *   readers (the idle skip, the safe points) only ask whether the guest
 *   stored since a visit, and the load probe's count of stores, a
 *   diagnostic, shows the one;
 * - each of the two safe-point visits a pass makes would only be counted.
 *   Inside a handler with interrupts off (no budget run, no test hook) a
 *   visit can deliver nothing: it counts itself, and with the idle skip on
 *   makes the skip's look, which finds every pass storing and so never
 *   skips one. The visits left out only leave its looks fewer: the visit
 *   after the loop finds the guest stored since the one before it, so the
 *   skip never takes the loop's time for idle, and it only starts its
 *   tracking afresh elsewhere, while its skips give the same machine
 *   wherever they start (as with the skip off, where no visit looks).
 *   Outside a handler the countdown of quiet visits must cover
 *   them (no interrupt raised and enabled, no rare flag, no periodic pump
 *   due) with the idle skip off; with it on the visits between the head and
 *   the body, which store nothing, would be the skip's looks, which consume
 *   the countdown their own way, so the loop is left to the passes.
 * The head's last run then ends with the batch committed; *final gets the
 * word's value, from which the caller sets the loop's registers and writes
 * out the runs' load-delay state. 1 when the loop was made.
 *
 * When the charges cross the deadline, the passes that end before it are
 * made at once, whole ones only, if at least one fits: the guest stands at
 * the head as the last of them leaves it (the body's run ended with the
 * batch committed, its visit at the head made), where the head's quiet run
 * or its exact steps take up the pass whose charges, or the head's last
 * run, cross the deadline, so the events run at the same fetch as before.
 * *final gets the word's value after those passes, and 2 is returned. */
static inline KV_ALWAYS_INLINE int kv_rom_count_loop(CpuContext* ctx, u32* cyc, u32 addr, u32 limit, int below,
                                                     u32 step, u32 pass, u32 last, u32 store_pc, u32* final) {
    GuestClock* const c = &guest_clock;
    SafePointQuiet* const q = safe_point_quiet;
    const u32 r = addr & mem_ram_mask;
    u32 w, prev;
    u64 n, end, total, start;
    int masked, made = 1;
    if ((addr & 3) || !kv_rom_quiet(ctx, *cyc, 0, CPU_NO_REG) || !kv_quiet_load32(addr, &w)) return 0;
    if (below) {
        if (w >= limit) return 0;
        n = ((u64)limit - w + step - 1) / step;
        end = w + n * step;
        if (end >> 32) return 0;
    } else {
        if ((s32)w >= (s32)limit) return 0;
        n = (u64)(((s64)(s32)limit - (s32)w + step - 1) / step);
        end = (u64)((s64)(s32)w + (s64)(n * step));
    }
    total = n * pass + last;
    /* kv_rom_quiet found the start before the deadline. */
    start = c->cycles + c->pending + *cyc;
    if (start + total >= c->deadline) {
        const u64 fit = (c->deadline - 1 - start) / pass;
        if (fit == 0) return 0;
        if (fit < n) n = fit;
        end = (u64)(w + (u32)n * step);
        total = n * pass;
        made = 2;
    }
    masked = q->in_exception && !(ctx->cop0[CPU_COP0_SR] & 1u) && !c->budget_mode && !q->test_hook;
    if (!masked && (idle_skip_switch != 0 || q->attention < 2 * n)) return 0;
    if (((mem_noted_pages[r >> 17] | mem_store_interp_pages[r >> 17]) >> ((r >> 12) & 31)) & 1u) return 0;
    prev = last_store_pc;
    last_store_pc = store_pc;
    if (ctx->mem.write32 != mem_write32 || !kv_bios_ram_store(addr, (u32)end, 4)) {
        last_store_pc = prev;
        return 0;
    }
    if (masked)
        q->visits += 2 * n;
    else
        q->attention -= (u32)(2 * n);
    ctx->load_absorb[ctx->load_absorb_index] = 0;
    ctx->load_absorb_index = 0;
    c->cycles = start + total;
    c->pending = 0;
    c->batch_limit = 0;
    *cyc = 0;
    *final = (u32)end;
    return made;
}
#define KV_ROM_COUNT_LOOP(addr, limit, below, step, pass, last, store_pc, final) \
    kv_rom_count_loop(ctx, &cyc, (addr), (limit), (below), (step), (pass), (last), (store_pc), (final))
/* Right after the read of a counted poll of a SIO0 register from uncached
 * ROM: the iterations that follow, made at once where each would end as its
 * passes one by one (kv_rom_poll, compiled/rom_poll.cpp). */
#define KV_ROM_POLL(addr, mask, stay_set, post, regs) kv_rom_poll(ctx, (addr), (mask), (stay_set), (post), (regs))
/* The RAM code word at pc is cached: its fetch costs nothing. */
#define KV_CACHED(pc) (compiled_icache_tags[((pc) & 0xFFCu) >> 2] == (pc))
/* The commit that ends a pass of a quiet run that loads nothing. A unit
 * built for the tests may count these passes (KV_QUIET_PROBE then names a
 * u64 counter), so that a test can tell the quiet form ran; the program's
 * units count nothing. */
#ifdef KV_QUIET_PROBE
extern u64 KV_QUIET_PROBE;
#define KV_QUIET_COMMIT() (++KV_QUIET_PROBE, KV_COMMIT_NONE())
#else
#define KV_QUIET_COMMIT() KV_COMMIT_NONE()
#endif
/* The commit of the load into rt the instruction before made. */
#define KV_COMMIT_REG(rt) kv_commit_reg(ctx, (rt))
/* The tick, clears and commit of the instruction right after a load. */
#define KV_STEP_AFTER_LOAD(rt, mask) kv_step_after_load(ctx, (rt), (mask), &cyc)
/* cpu_safe_point_at, with its quiet visit made here; anything else is left
 * to the safe point. 1 for a quiet visit (the idle skip's note of a visit
 * inside its loop is one, and so is the count of a visit inside a handler
 * with interrupts off). */
static inline KV_ALWAYS_INLINE int kv_safe_point(CpuContext* ctx, u32 next_pc) {
    const int kind = safe_point_visit_kind(ctx, next_pc);
    if (kind == SAFE_POINT_QUIET) return 1;
    if (kind == SAFE_POINT_IDLE_LOOK) return cpu_safe_point_idle_look(ctx, next_pc);
    if (!service_trace_on && safe_point_masked_count(ctx)) return 1;
    cpu_safe_point_at(ctx, next_pc);
    return 0;
}
/* cpu_safe_point_at where the visit is not the quiet one: a visit inside a
 * handler with interrupts off that only counts (the kernel's handlers pass
 * one at every branch) is made here while nothing traces. */
#define KV_SAFE_POINT(next) \
    do { \
        if (service_trace_on || !safe_point_masked_count(ctx)) cpu_safe_point_at(ctx, (next)); \
    } while (0)

/* The inline forms of the batch commit and of the safe point; each gives 1
 * when it stayed quiet, and each makes the runtime's calls when anything
 * traces. */
#define KV_QUIET_FLUSH() kv_sync_flush(&cyc)
#define KV_QUIET_SAFE_POINT(next) kv_safe_point(ctx, (next))
/* After an MTC0 to SR or CAUSE: a software interrupt it makes deliverable
 * ends the safe point's quiet visits. */
#define KV_COP0_WRITTEN() safe_point_cop0_written(ctx)
/* Commit the batch and pass the safe point before a control transfer. */
#define KV_TRANSFER(next) \
    do { \
        KV_QUIET_FLUSH(); \
        KV_QUIET_SAFE_POINT(next); \
    } while (0)
/* The same steps in the quiet form of a run. */
#define KV_QUIET_TRANSFER(next) KV_TRANSFER(next)
/* The precise-slice test at a game block start; `leave` is the exit. */
#define KV_SLICE(block, count, leave) \
    do { \
        if (precise_slice_armed) { \
            KV_SYNC(); \
            if (cpu_precise_slice(ctx, (block), (count), 0)) leave; \
        } \
    } while (0)
#define KV_HOOK(call) \
    do { \
        if (pgxp_live) { \
            KV_SYNC(); \
            call; \
        } \
    } while (0)

#endif

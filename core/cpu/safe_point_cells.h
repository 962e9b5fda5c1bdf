/* What the quiet safe-point visit reads and counts, laid out for C so that
 * compiled units can make the common visit inline (kv_safe_point in
 * compiled/unit_routines.h). The safe points own these cells. C and C++. */
#ifndef KELVANE_CORE_CPU_SAFE_POINT_CELLS_H
#define KELVANE_CORE_CPU_SAFE_POINT_CELLS_H

#include "core/cpu/irq_lines.h"
#include "core/memory/access_counts.h"
#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every 16384th poll runs the periodic pump (out of line). */
#define SAFE_POINT_PERIODIC_MASK 0x3FFFu

typedef struct SafePointQuiet {
    /* Non-zero while any rare flag below (or the trace switch) is up:
     * kept by every writer through safe_point_rare_refresh, so the quiet
     * test reads one cell for all of them. */
    u32 rare;
    u8 in_exception;            /* inside a nested exception delivery */
    u8 deferred_switch_pending; /* a thread switch waits for a safe point */
    u32 resume_latch;           /* the pc an interrupted run resumes at (0 none) */
    void (*test_hook)(CpuContext* ctx, u32 next_pc);
    u64 visits;
    u64 idle_visits;
    u64 poll_counter;
} SafePointQuiet;

extern SafePointQuiet* const safe_point_quiet;

/* The idle-loop skip switch: its cell reads 0 off, 1 on and -1 before the
 * setting was read. */
extern int idle_skip_switch;

/* The idle skip's view of the visits. A visit after a store or an I/O access
 * can only start the loop tracking afresh at its pc: the quiet visit notes
 * that restart here and the tracker takes it up at its next visit
 * (core/cpu/idle_skip.cpp owns these cells). */
typedef struct IdleSkipVisit {
    u64 stores_seen;    /* mem_store_counter at the last visit */
    u64 io_seen;        /* mem_io_counter at the last visit */
    u64 restart_cycles; /* the clock at the noted restart */
    u32 restart_pc;     /* nonzero: the tracking starts afresh at this pc */
} IdleSkipVisit;

extern IdleSkipVisit idle_skip_visit;

extern int service_trace_on;

/* Recomputes safe_point_quiet->rare from the trace switch, the clock's
 * budget mode, the delivery and deferred-switch flags and the test hook;
 * every writer of one of them calls it. */
void safe_point_rare_refresh(void);

/* What a safe-point visit needs, as the inline test finds it. */
enum {
    SAFE_POINT_FULL = 0,      /* the full visit (cpu_safe_point_at) */
    SAFE_POINT_QUIET = 1,     /* nothing: the visit is counted and done */
    SAFE_POINT_IDLE_LOOK = 2, /* only the idle skip's look at the loop */
};

/* The one copy of the quiet test, inline: no rare flag up (nothing traces,
 * no budget run, no delivery or deferred switch, no test hook), no cycles
 * wait, no periodic pump due, no interrupt line or software interrupt
 * raised. Then, with the idle skip off, or on and the guest's stores or I/O
 * accesses moved since the last visit (the skip's restart at next_pc is
 * noted), the visit is quiet: it is counted as the safe point's idle path
 * counts it. With the skip on and nothing stored or accessed, only the
 * skip's look is due. Anything else touches nothing and asks for the full
 * visit. */
#if defined(__GNUC__) && !defined(__TINYC__)
__attribute__((always_inline))
#endif
static inline int safe_point_visit_kind(CpuContext* ctx, u32 next_pc) {
    SafePointQuiet* const q = safe_point_quiet;
    if (q->rare | guest_clock.pending) return SAFE_POINT_FULL;
    if (((q->poll_counter + 1) & SAFE_POINT_PERIODIC_MASK) == 0) return SAFE_POINT_FULL;
    if ((ctx->cop0[CPU_COP0_SR] & ctx->cop0[CPU_COP0_CAUSE] & 0x300u) | (irq_lines.stat & irq_lines.mask))
        return SAFE_POINT_FULL;
    if (idle_skip_switch != 0) {
        IdleSkipVisit* const v = &idle_skip_visit;
        const u64 stores = mem_store_counter, io = mem_io_counter;
        if (idle_skip_switch < 0 || q->resume_latch || next_pc == 0) return SAFE_POINT_FULL;
        if (stores == v->stores_seen && io == v->io_seen) return SAFE_POINT_IDLE_LOOK;
        v->stores_seen = stores;
        v->io_seen = io;
        v->restart_cycles = guest_clock.cycles;
        v->restart_pc = next_pc;
    }
    ++q->visits;
    ++q->idle_visits;
    ++q->poll_counter;
    return SAFE_POINT_QUIET;
}

/* The quiet visit alone: 1 when the visit was quiet and is done; 0 when the
 * caller makes the visit (cpu_safe_point_at). */
#if defined(__GNUC__) && !defined(__TINYC__)
__attribute__((always_inline))
#endif
static inline int safe_point_quiet_visit(CpuContext* ctx, u32 next_pc) {
    return safe_point_visit_kind(ctx, next_pc) == SAFE_POINT_QUIET;
}

#ifdef __cplusplus
}
#endif

#endif

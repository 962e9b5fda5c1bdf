/* What the quiet safe-point visit reads and counts, laid out for C so that
 * compiled units can make the common visit inline (kv_safe_point in
 * compiled/unit_routines.h). The safe points own these cells. C and C++. */
#ifndef KELVANE_CORE_CPU_SAFE_POINT_CELLS_H
#define KELVANE_CORE_CPU_SAFE_POINT_CELLS_H

#include "core/cpu/irq_lines.h"
#include "core/memory/access_counts.h"
#include "input/sio_poll.h"
#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every 16384th poll runs the periodic pump (out of line). */
#define SAFE_POINT_PERIODIC_MASK 0x3FFFu

typedef struct SafePointQuiet {
    /* The quiet visits left before the next one that must be made in full:
     * 0 whenever anything needs the full visit. The full visit arms it (with
     * the visits left before the periodic pump) only when nothing does; every
     * writer that can make a visit need more forces it to 0
     * (safe_point_attention_force). */
    u32 attention;
    /* The value the countdown had when the counters below were last brought
     * up to date: the quiet visits since are armed - attention, and join
     * visits, idle_visits and poll_counter when they are read or the
     * countdown is forced. */
    u32 armed;
    /* Non-zero while any rare flag below (or the trace switch) is up:
     * kept by every writer through safe_point_rare_refresh. */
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
 * setting was read (2: on, every look inside a handler made in full; tests). */
extern int idle_skip_switch;

/* The idle skip's view of the visits. A visit after a store or an I/O access
 * can only start the loop tracking afresh at its pc: the quiet visit notes
 * that restart here and the tracker takes it up at its next visit
 * (core/cpu/idle_skip.cpp owns these cells). The pc sits between the two
 * counters: the quiet visit's note then compiles to fewer instructions than
 * with the counters side by side. */
typedef struct IdleSkipVisit {
    u64 stores_seen;    /* mem_store_counter at the last visit */
    u32 restart_pc;     /* nonzero: the tracking starts afresh at this pc */
    u64 io_seen;        /* mem_io_counter at the last visit */
    u64 restart_cycles; /* the clock at the noted restart */
} IdleSkipVisit;

extern IdleSkipVisit idle_skip_visit;

extern int service_trace_on;

/* Recomputes safe_point_quiet->rare from the trace switch, the clock's
 * budget mode, the delivery and deferred-switch flags, the test hook and the
 * switches that turn the idle skip's look away (lockstep, its trace mode, a
 * precise slice, the skip's suppression); every writer of one of them calls
 * it. */
void safe_point_rare_refresh(void);

/* Ends the quiet visits until the next full one (the counters take up the
 * quiet visits made so far). Called by every writer that can make a visit
 * need more than the quiet one: a rare flag, an enabled interrupt line
 * raised or unmasked, a software interrupt enabled, the resume latch, the
 * idle skip's switch, a snapshot loaded. Writes that only lower or disable
 * need not call it. */
#if defined(__GNUC__) && !defined(__TINYC__)
__attribute__((cold))
#endif
void safe_point_attention_force(void);

/* After a write of SR or CAUSE: a software interrupt raised and enabled
 * needs the full visit. */
#if defined(__GNUC__) && !defined(__TINYC__)
__attribute__((always_inline))
#endif
static inline void safe_point_cop0_written(const CpuContext* ctx) {
    if (ctx->cop0[CPU_COP0_SR] & ctx->cop0[CPU_COP0_CAUSE] & 0x300u) safe_point_attention_force();
}

/* What a safe-point visit needs, as the inline test finds it. */
enum {
    SAFE_POINT_FULL = 0,      /* the full visit (cpu_safe_point_at) */
    SAFE_POINT_QUIET = 1,     /* nothing: the visit is counted and done */
    SAFE_POINT_IDLE_LOOK = 2, /* only the idle skip's look at the loop */
};

/* The one copy of the quiet test, inline: the countdown is armed (nothing
 * traces, no budget run, no delivery or deferred switch, no test hook, no
 * interrupt line or software interrupt raised and enabled, no periodic pump
 * due, and with the idle skip on no resume latch) and no cycles wait. Then,
 * with the idle skip off, or on and the guest's stores or I/O accesses moved
 * since the last visit (the skip's restart at next_pc is noted), the visit is
 * quiet: the countdown counts it. With the skip on and nothing stored or
 * accessed, only the skip's look is due. Anything else touches nothing and
 * asks for the full visit. */
#if defined(__GNUC__) && !defined(__TINYC__)
__attribute__((always_inline))
#endif
static inline int safe_point_visit_kind(CpuContext* ctx, u32 next_pc) {
    SafePointQuiet* const q = safe_point_quiet;
    (void)ctx;
    if (guest_clock.pending != 0 || q->attention == 0) return SAFE_POINT_FULL;
    if (idle_skip_switch != 0) {
        IdleSkipVisit* const v = &idle_skip_visit;
        const u64 stores = mem_store_counter, io = mem_io_counter;
        if (next_pc == 0) return SAFE_POINT_FULL;
        if (stores == v->stores_seen && io == v->io_seen) return SAFE_POINT_IDLE_LOOK;
        v->stores_seen = stores;
        v->io_seen = io;
        v->restart_cycles = guest_clock.cycles;
        v->restart_pc = next_pc;
    }
    --q->attention;
    return SAFE_POINT_QUIET;
}

/* Whether a visit inside an exception handler with interrupts off has the
 * idle skip's look to make: the skip on, the last I/O read one of a SIO0
 * poll register (any but the data port), and that read's iterations not
 * already made at once by a compiled poll (mem_io_poll_served). */
#if defined(__GNUC__) && !defined(__TINYC__)
__attribute__((always_inline))
#endif
static inline int safe_point_masked_look_due(void) {
    return idle_skip_switch != 0 && sio_poll_address(mem_io_last_read) && mem_io_counter != mem_io_poll_served;
}

/* Such a visit, made inline where it only counts: no cycles wait, no budget
 * run or test hook (nothing can then be delivered) and no look due. 1 when
 * the visit was counted and is done. */
#if defined(__GNUC__) && !defined(__TINYC__)
__attribute__((always_inline))
#endif
static inline int safe_point_masked_count(const CpuContext* ctx) {
    SafePointQuiet* const q = safe_point_quiet;
    if (!q->in_exception || ((ctx->cop0[CPU_COP0_SR] & 1u) | guest_clock.pending | guest_clock.budget_mode) != 0 ||
        q->test_hook || safe_point_masked_look_due())
        return 0;
    ++q->visits;
    return 1;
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

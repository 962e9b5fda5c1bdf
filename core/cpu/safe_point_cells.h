/* What the quiet safe-point visit reads and counts, laid out for C so that
 * compiled units can make the common visit inline (kv_safe_point in
 * compiled/unit_routines.h). The safe points own these cells. C and C++. */
#ifndef KELVANE_CORE_CPU_SAFE_POINT_CELLS_H
#define KELVANE_CORE_CPU_SAFE_POINT_CELLS_H

#include "core/cpu/irq_lines.h"
#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every 16384th poll runs the periodic pump (out of line). */
#define SAFE_POINT_PERIODIC_MASK 0x3FFFu

typedef struct SafePointQuiet {
    u8 in_exception;            /* inside a nested exception delivery */
    u8 deferred_switch_pending; /* a thread switch waits for a safe point */
    void (*test_hook)(CpuContext* ctx, u32 next_pc);
    u64 visits;
    u64 idle_visits;
    u64 poll_counter;
} SafePointQuiet;

extern SafePointQuiet* const safe_point_quiet;

/* The idle-loop skip switch (a visit with the skip on is never quiet): its
 * cell reads 0 off, 1 on and -1 before the setting was read. */
int safe_point_idle_skip_on(void);
extern int idle_skip_switch;

extern int service_trace_on;

/* The quiet safe-point visit, inline: nothing traces, no budget run, no
 * cycles wait, no delivery or deferred switch, no test hook, no periodic
 * pump due, no interrupt line or software interrupt raised and the idle skip
 * off. It counts the visit as the safe point's idle path does and gives 1;
 * otherwise it touches nothing and gives 0, and the caller makes the full
 * visit (cpu_safe_point_at). */
#if defined(__GNUC__) && !defined(__TINYC__)
__attribute__((always_inline))
#endif
static inline int safe_point_quiet_visit(CpuContext* ctx) {
    SafePointQuiet* const q = safe_point_quiet;
    if (!(service_trace_on | guest_clock.budget_mode | guest_clock.pending | q->in_exception |
          q->deferred_switch_pending) &&
        !q->test_hook && ((q->poll_counter + 1) & SAFE_POINT_PERIODIC_MASK) != 0 &&
        !((ctx->cop0[CPU_COP0_SR] & ctx->cop0[CPU_COP0_CAUSE] & 0x300u) | (irq_lines.stat & irq_lines.mask)) &&
        !(idle_skip_switch != 0 && safe_point_idle_skip_on())) {
        ++q->visits;
        ++q->idle_visits;
        ++q->poll_counter;
        return 1;
    }
    return 0;
}

#ifdef __cplusplus
}
#endif

#endif

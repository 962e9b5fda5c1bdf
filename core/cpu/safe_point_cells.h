/* What the quiet safe-point visit reads and counts, laid out for C so that
 * compiled units can make the common visit inline (kv_safe_point in
 * compiled/unit_routines.h). The safe points own these cells. C and C++. */
#ifndef KELVANE_CORE_CPU_SAFE_POINT_CELLS_H
#define KELVANE_CORE_CPU_SAFE_POINT_CELLS_H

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

/* The idle-loop skip switch (a visit with the skip on is never quiet). */
int safe_point_idle_skip_on(void);

#ifdef __cplusplus
}
#endif

#endif

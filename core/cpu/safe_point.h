/* Safe points and the exits of a nested exception delivery, as compiled code
 * and the BIOS dispatcher call them (C linkage: generated C code calls them). */
#ifndef KELVANE_CORE_CPU_SAFE_POINT_H
#define KELVANE_CORE_CPU_SAFE_POINT_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Commits the cycles, runs due events, delivers an accepted interrupt; the
 * interrupted code continues at next_pc. */
void cpu_safe_point_at(CpuContext* ctx, u32 next_pc);
/* cpu_safe_point_at for a caller that has made the inline test
 * (safe_point_visit_kind) and found no quiet visit: `kind` is what it found
 * just before, with nothing run in between, so the idle skip's look goes
 * straight to the skip and relies on what the test found. 1 when the visit
 * turned out quiet after all (the look only noted it: nothing else was
 * touched), else 0. */
int cpu_safe_point_visit(CpuContext* ctx, u32 next_pc, int kind);
/* cpu_safe_point_visit for the kind SAFE_POINT_IDLE_LOOK. */
int cpu_safe_point_idle_look(CpuContext* ctx, u32 next_pc);
void cpu_safe_point(CpuContext* ctx);
/* Leaves the dispatcher when an RFE has ended a nested delivery. */
void cpu_exception_return_check(CpuContext* ctx);
void cpu_note_rfe(void);
void cpu_guest_longjmp_exit(void);

#ifdef __cplusplus
}

/* Called by the safe points with the context and the resume pc (tests leave
 * endless guest loops through it); null for none. */
using SafePointTestHook = void (*)(CpuContext* ctx, u32 next_pc);
void cpu_safe_point_set_test_hook(SafePointTestHook hook);
#endif

#endif

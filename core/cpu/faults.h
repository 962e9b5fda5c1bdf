/* System calls and guest fault reports as compiled code calls them. */
#ifndef KELVANE_CORE_CPU_FAULTS_H
#define KELVANE_CORE_CPU_FAULTS_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ctx->pc holds the SYSCALL's address. 0: serviced in place (pc cleared);
 * nonzero: continue at the pc the handler stored. */
int cpu_syscall(CpuContext* ctx);
void cpu_break(CpuContext* ctx, u32 code, u32 pc);
void cpu_overflow(CpuContext* ctx);
void cpu_address_error(CpuContext* ctx, u32 address, u32 pc);
void cpu_unknown_dispatch(CpuContext* ctx, u32 selector_pc, u32 key);

/* The return-address trip-wire: latched once per run, the first time a
 * return address of 1 appears in ra (a diagnostics record, zero until then). */
typedef struct RaTripwireRecord {
    u32 latched;
    u32 site;
    u32 pc;
    u32 prev_ra;
    u32 frame;  /* low 32 bits of the frame counter */
    u32 in_exception;
    u32 sp;
} RaTripwireRecord;

/* Latches the record when nothing is latched yet, prev_ra is not 1 and ra
 * (gpr 31) now is 1. */
void cpu_capture_first_anomaly(CpuContext* ctx, u32 prev_ra, u32 pc, u32 site);
RaTripwireRecord cpu_ra_tripwire(void);

#ifdef __cplusplus
}
#endif

#endif

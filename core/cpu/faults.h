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

#ifdef __cplusplus
}
#endif

#endif

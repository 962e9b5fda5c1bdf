/* The BIOS call hooks: the dispatch override cell the BIOS dispatcher tests
 * and the configuration of the two hook tiers. */
#ifndef KELVANE_CORE_CPU_BIOS_HLE_H
#define KELVANE_CORE_CPU_BIOS_HLE_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Takes a BIOS call (nonzero: pc has been set to ra); null when empty. */
typedef int (*DispatchOverrideFn)(CpuContext* ctx, u32 physical_pc);
extern DispatchOverrideFn dispatch_override;

/* Switches the kernel-call tier and the boot skip; both off empties the
 * dispatch override. */
void bios_hle_configure(int kernel_calls, int boot_skip);
int bios_hle_kernel_calls_on(void);
int bios_hle_boot_skip_on(void);

#ifdef __cplusplus
}
#endif

#endif

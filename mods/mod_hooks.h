/* The mod runtime's guest-address hook, as the BIOS dispatcher calls it. */
#ifndef KELVANE_MODS_MOD_HOOKS_H
#define KELVANE_MODS_MOD_HOOKS_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Plug-in hook tables are built. */
extern int mod_hooks_active;
/* Nonzero when a plug-in took the pc (it has set pc to ra). */
int mod_guest_address_hook(CpuContext* ctx, u32 pc);

#ifdef __cplusplus
}

using ModGuestAddressTestHook = int (*)(CpuContext* ctx, u32 pc);
void mod_guest_address_set_test_hook(ModGuestAddressTestHook hook);
#endif

#endif

/* The BIOS call hook in front of the compiled BIOS: the kernel-call tier that
 * performs the event functions B0:07h..0Dh on the kernel's event control
 * blocks, the one-time boot skip of the BIOS shell, and the ring of the BIOS
 * calls seen through the hook. */
#ifndef KELVANE_CORE_CPU_BIOS_HLE_H
#define KELVANE_CORE_CPU_BIOS_HLE_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Takes a BIOS call (nonzero: the dispatcher continues at ra); null when empty. */
typedef int (*DispatchOverrideFn)(CpuContext* ctx, u32 physical_pc);
extern DispatchOverrideFn dispatch_override;

/* Switches the kernel-call tier and the boot skip from the selected image
 * record's anchors; the hook is installed when the tier is asked for or the
 * boot skip is possible, and emptied otherwise. */
void bios_hle_configure(int kernel_calls, int boot_skip);
/* The hook itself: 0 runs the code at pc, 1 means handled. */
int bios_hle_call_hook(CpuContext* ctx, u32 physical_pc);
int bios_hle_kernel_calls_on(void);
int bios_hle_boot_skip_on(void);

#ifdef __cplusplus
}

#include <cstddef>

int bios_hle_kernel_tier_active();
int bios_hle_boot_skip_enabled();
// The boot skip is enabled and the game's entry has not been reached yet.
bool bios_hle_boot_skip_active();
const char* bios_hle_mode_name();

// How a logged call was routed.
enum BiosCallRoute : u8 {
    BIOS_ROUTE_KERNEL = 0,
    BIOS_ROUTE_HANDLED = 1,
    BIOS_ROUTE_BOOT_SKIP = 2,
};

struct BiosCallRecord {
    u64 seq, cycle, cycle_last;
    u32 vec, fn, a0, a1, a2, a3, ra, v0, repeat, tcb;
    u8 route, exc;
};
constexpr u32 BIOS_CALL_RING = 16384;

u64 bios_hle_call_total();
// The record of sequence i while it is still in the ring, else null.
const BiosCallRecord* bios_hle_call_record(u64 i);

// Everything back to power-on: both tiers off, the hook empty, the ring empty.
void bios_hle_reset();
#endif

#endif

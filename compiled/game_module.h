/* The compiled game module as the BIOS dispatcher and the fallback chain ask
 * it: lookup and validity of its entries by guest address. */
#ifndef KELVANE_COMPILED_GAME_MODULE_H
#define KELVANE_COMPILED_GAME_MODULE_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when the address's physical page lies in the RAM area of the
 * compiled game image (pages 0x10000 to 0x60FFF); segment bits ignored. */
int game_module_contains(u32 address);
int game_module_entry_valid(u32 address);
int game_module_has_entry(u32 address);
int game_module_dispatch(CpuContext* ctx, u32 address);

#ifdef __cplusplus
}
#endif

#endif

// Runtime cells that compiled code writes and the machine core reads.
#pragma once

#include "kelvane/types.h"

extern "C" {
// Run-at address of the guest store performed last.
extern u32 last_store_pc;
// The compiled function entered last (table key or start address).
extern u32 current_func;
// The guest address last dispatched to a compiled function.
extern u32 last_func_addr;
}

// CRC-32 of the selected BIOS image record (0 when none is selected).
u32 bios_selected_crc32();

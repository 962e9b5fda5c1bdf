// Least form of the compiled-code runtime cells and the selected BIOS record;
// the compiled-code work replaces this file.
#include "compiled/runtime_cells.h"

extern "C" {
u32 last_store_pc = 0;
u32 current_func = 0;
u32 last_func_addr = 0;
}

u32 bios_selected_crc32() { return 0; }

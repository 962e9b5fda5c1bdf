// Least form of the memory bus as the GPU sees it: open bus reads as 0.
#include "core/memory/bus.h"

u32 mem_read32(u32) { return 0; }
u16 mem_read16(u32) { return 0; }
u8 mem_read8(u32) { return 0; }
u32 mem_ot_address(u32 address) { return address & 0x1FFFFC; }
u32 mem_ram_mask() { return 0x1FFFFF; }
u32 mem_ram_size() { return 0x200000; }

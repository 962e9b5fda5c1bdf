// Guest memory reads as devices use them.
#pragma once

#include "kelvane/types.h"

u32 mem_read32(u32 guest_address);
u16 mem_read16(u32 guest_address);
u8 mem_read8(u32 guest_address);
// Resolved address of a GPU packet; 0 means no packet.
u32 mem_ot_address(u32 address);
u32 mem_ram_mask();
u32 mem_ram_size();

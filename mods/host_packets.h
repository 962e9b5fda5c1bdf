// The mod session's per-frame plug-in callbacks and host packets.
#pragma once

#include "kelvane/types.h"

void mod_plugins_frame();
// Texture bank of a 9-word packet of opcode 0x34..0x37 in a registered allocation, else 0.
u16 host_packet_texture_bank(u32 guest_address, const u32 words[9], int count);
// 1 when a valid parameter block follows the packet.
int host_packet_params(u32 guest_address, float weights[3], float xy[6]);

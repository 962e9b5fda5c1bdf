// Least form of the mod session runtime as the GPU sees it: no plug-ins.
#include "mods/host_packets.h"

void mod_plugins_frame() {}
u16 host_packet_texture_bank(u32, const u32*, int) { return 0; }
int host_packet_params(u32, float*, float*) { return 0; }

// Least form of the debug hooks the SIO calls; the debug server and the
// trace rings replace this file.
#include "diag/dbg_hooks.h"

void dbg_server_pump() {}
void dbg_event_ring_record(u16, u8, u32) {}
void dbg_card_write_arm(u8, u16, u8, u8) {}
void dbg_card_read_summary_add(u8, u8, u16, u8, u8, const u8*) {}

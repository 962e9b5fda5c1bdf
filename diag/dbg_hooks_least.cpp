// Least form of the diagnostics hooks whose rings come with later work: the
// event ring, the device trace, the parity trace and the memory-card
// recorders record nothing.
#include "diag/dbg_hooks.h"

void dbg_event_ring_record(u16, u8, u32) {}
void dbg_event_ring_note(u16, u8) {}
void dbg_devtrace_record(u32, u32) {}

void dbg_parity_note_write(u32, u32, u32) {}
int dbg_card_write_check(u32, u32, u8) { return 0; }
void dbg_sio_write_note(u32, u32, u8) {}

void dbg_card_write_arm(u8, u16, u8, u8) {}
void dbg_card_read_summary_add(u8, u8, u16, u8, u8, const u8*) {}

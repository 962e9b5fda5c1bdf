// Least form of the diagnostics hooks whose rings come with later work: the
// event ring records nothing, and every SIO0 register write note is dropped.
#include "diag/dbg_hooks.h"

void dbg_event_ring_record(u16, u8, u32) {}
void dbg_event_ring_note(u16, u8) {}

void dbg_sio_write_note(u32, u32, u8) {}

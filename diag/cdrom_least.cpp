// Least form of the guest event ring: records are dropped. The diagnostics
// work replaces this file.
#include "diag/dbg_rings.h"

void dbg_event_ring_record(u16, u8, u32) {}
void dbg_event_ring_note(u16, u8) {}
void dbg_gpu_timeline_record(u8, u32, u32) {}

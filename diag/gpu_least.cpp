// Least form of the diagnostics rings: records are dropped.
#include "diag/dbg_rings.h"

// dbg_event_ring_record: least form in diag/sio_least.cpp.
void dbg_event_ring_note(u16, u8) {}
void dbg_gpu_timeline_record(u8, u32, u32) {}

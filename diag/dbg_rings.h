// The diagnostics' guest event ring and GPU timeline ring.
#pragma once

#include "kelvane/types.h"

void dbg_event_ring_record(u16 kind, u8 aux, u32 detail);
void dbg_event_ring_note(u16 kind, u8 aux);
void dbg_gpu_timeline_record(u8 op, u32 a, u32 b);

// Least form of the dispatch diagnostics: nothing is kept; the segment-miss
// note is visible to the service recorder that tests read. The cross-boundary
// probe work replaces this file.
#include "compiled/service_trace.h"
#include "core/interp/dispatch_diag.h"

extern "C" void dispatch_note_segment_miss(u32 pc, u32 canonical, u32 ra, u32 sp, u32 frame, u32 kind) {
    SERVICE_NOTE("dispatch_note_segment_miss", 5, pc, canonical, ra, sp, kind);
    (void)frame;
}

void dispatch_count_fixed_entry(u32) {}
void dispatch_try_segments(u32, int (*)(u32), u32, u32, u32) {}
void dispatch_mixed_enter() {}
void dispatch_mixed_leave() {}
void dispatch_call_watch_open(u32, u32, u32, u32) {}

// Least form of the dispatch diagnostics: nothing is kept (the segment-miss
// note is in segment_miss.cpp). The cross-boundary probe work replaces this
// file.
#include "core/interp/dispatch_diag.h"

void dispatch_count_fixed_entry(u32) {}
void dispatch_try_segments(u32, int (*)(u32), u32, u32, u32) {}
void dispatch_mixed_enter() {}
void dispatch_mixed_leave() {}
void dispatch_call_watch_open(u32, u32, u32, u32) {}

// Least form of the dispatch tail: the note records the call, and the list
// holds nothing. The diagnostics work replaces this file.
#include "compiled/service_trace.h"
#include "diag/dispatch_tail.h"

extern "C" void dbg_dispatch_tail_note(u32 key) { SERVICE_NOTE("dbg_dispatch_tail_note", 1, key, 0, 0, 0, 0); }
extern "C" u64 dbg_dispatch_tail_total(void) { return 0; }
extern "C" u32 dbg_dispatch_tail_at(u16) { return 0; }

// Least form of the dispatch-tail note: records the call. The diagnostics
// work replaces this file.
#include "compiled/service_trace.h"
#include "diag/dispatch_tail.h"

extern "C" void dbg_dispatch_tail_note(u32 key) { SERVICE_NOTE("dbg_dispatch_tail_note", 1, key, 0, 0, 0, 0); }

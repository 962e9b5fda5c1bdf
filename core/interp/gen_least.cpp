// Least forms of the dispatch miss, the function-entry note and the segment
// miss diagnostics: they record their calls; the miss runs nothing unless a
// test installs an answer. The fallback-chain work replaces this file.
#include "compiled/service_trace.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/game_entry.h"

namespace {
DispatchMissTestHook g_miss_hook = nullptr;
}

void cpu_dispatch_miss_set_test_hook(DispatchMissTestHook hook) { g_miss_hook = hook; }

extern "C" {

int cpu_dispatch_miss(CpuContext* ctx, u32 pc, u32 return_pc) {
    SERVICE_NOTE("cpu_dispatch_miss", 2, pc, return_pc, 0, 0, 0);
    return g_miss_hook ? g_miss_hook(ctx, pc, return_pc) : 0;
}

void dispatch_on_enter(CpuContext*, u32 pc) { SERVICE_NOTE("dispatch_on_enter", 1, pc, 0, 0, 0, 0); }

int dispatch_game_entry_reached(void) { return game_entry_reached() ? 1 : 0; }

void dispatch_note_segment_miss(u32 pc, u32 canonical, u32 ra, u32 sp, u32 frame, u32 kind) {
    SERVICE_NOTE("dispatch_note_segment_miss", 5, pc, canonical, ra, sp, kind);
    (void)frame;
}
}

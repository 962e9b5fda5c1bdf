// Least form of lockstep and the precise slice: never active, no slice due.
// The precise-slice work replaces this file.
#include "core/interp/lockstep.h"
#include "core/interp/precise_slice.h"

int lockstep_active = 0;
int lockstep_trace_mode = 0;
int lockstep_suppress = 0;

u32 lockstep_read_hook(u32, u32, u32 value) { return value; }
void lockstep_write_hook(u32, u32, u32) {}
void lockstep_note_cache_write() {}

int precise_slice_running = 0;
void lockstep_function_arm(u32) {}
void lockstep_function_finish(u32, int) {}

namespace {
PreciseSliceTestHook g_slice_hook = nullptr;
}

extern "C" {
int precise_slice_armed = 0;
// No slice is ever due: compiled code runs on.
int cpu_precise_slice(CpuContext* ctx, u32 block, u32 count, u32 flags) {
    return g_slice_hook ? g_slice_hook(ctx, block, count, flags) : 0;
}
}

void precise_slice_set_test_hook(PreciseSliceTestHook hook) { g_slice_hook = hook; }

// Native overlay modules as the machine core reaches them: running guest code
// that a loaded overlay module covers, and the notes of code writes.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// Runs the native code for pc when a loaded module covers it (1), else 0.
int overlay_run_native(CpuContext* ctx, u32 pc);
// The interpreter's nested call into a native module: 1 when it ran.
int overlay_dispatch(CpuContext* ctx, u32 pc);
int overlay_region_has_candidate(u32 physical);
int overlay_fp_log_enabled();
// A copy of the context taken before a logged native run.
void overlay_shadow_snapshot_ctx(const CpuContext* ctx, CpuContext* out);
void overlay_native_ring_record(u32 pc, const CpuContext* before, const CpuContext* after, int native);
u32 overlay_scan_generation();
// Code validity notes.
void overlay_invalidate_validations();
void overlay_note_code_write(u32 physical, u32 width);
void overlay_rebase_region_generations();

// Tests stand in for a loaded module's nested call (null: nothing loaded).
using OverlayDispatchTestHook = int (*)(CpuContext* ctx, u32 pc);
void overlay_set_dispatch_test_hook(OverlayDispatchTestHook hook);

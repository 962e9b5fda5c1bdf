// The native overlay runtime as the machine core and the compiled-code
// dispatch call it. The loader's own interface is in
// modules/overlay/overlay_loader.h.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// Runs the native overlay function for pc when one is loaded and valid; 1 when
// it ran (ctx->pc then holds the next guest pc).
int overlay_run_native(CpuContext* ctx, u32 pc);
// The interpreter's entry to the same service.
int overlay_dispatch(CpuContext* ctx, u32 pc);
int overlay_region_has_candidate(u32 physical);
int overlay_fp_log_enabled();
void overlay_shadow_snapshot_ctx(const CpuContext* ctx, CpuContext* out);
// Appends a function-log record (with the function log on).
void overlay_native_ring_record(u32 pc, const CpuContext* before, const CpuContext* after, int native);
// The load generation: moves whenever a module load, a reset of the checked
// regions or a rescan may have changed what runs natively.
u32 overlay_scan_generation();
bool overlay_in_shadow();
void overlay_before_guest_entry();
void overlay_before_context_switch(u64 exception_entries);
int overlay_shadow_note_exception();
void overlay_invalidate_validations();
void overlay_note_code_write(u32 physical, u32 width);
void overlay_rebase_region_generations();
void overlay_capture_preserve_range(u32 address, u32 length);
void overlay_capture_note_load(u32 address, u32 length, const u8* bytes);
// Interrupt pumps at module safe points (host-table slots 1 and 2).
void overlay_irq_pump(CpuContext* ctx);
void overlay_irq_pump_at(CpuContext* ctx, u32 next_pc);

// The shadow-run bail flag and the native call-stack depth.
extern u32 overlay_shadow_bail;
extern u32 overlay_call_depth;

// Tests script what a native overlay module would answer at the
// interpreter's entry (null: the loader answers).
using OverlayDispatchTestHook = int (*)(CpuContext* ctx, u32 pc);
void overlay_set_dispatch_test_hook(OverlayDispatchTestHook hook);

// The overlay cache's workers at shutdown, in this order: the autocompiler
// stopped (child terminated, threads joined), the periodic capture writer
// stopped, a snapshot still waiting for a retry handed to the preserve writer
// and that writer drained, then a last capture of the whole RAM.
void overlay_autocompile_stop();
void overlay_capture_stop_writer();
void overlay_capture_shutdown_flush();
u64 overlay_capture_flush_manual();

// Per frame: the overlay capture's service, and the overlay compiler
// backend's per-frame function (null when it offers none).
void overlay_capture_service();
using OverlayFrameFn = void (*)();
OverlayFrameFn overlay_compiler_frame_fn();

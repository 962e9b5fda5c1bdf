// Least form of the native overlay runtime: no overlay module is ever loaded,
// so nothing runs natively and there is nothing to capture. The native-module
// work replaces this file.
#include "modules/overlay_runtime.h"

u32 overlay_shadow_bail = 0;
u32 overlay_call_depth = 0;

int overlay_run_native(CpuContext*, u32) { return 0; }
namespace {
OverlayDispatchTestHook g_dispatch_hook = nullptr;
}

void overlay_set_dispatch_test_hook(OverlayDispatchTestHook hook) { g_dispatch_hook = hook; }
int overlay_dispatch(CpuContext* ctx, u32 pc) { return g_dispatch_hook ? g_dispatch_hook(ctx, pc) : 0; }
int overlay_region_has_candidate(u32) { return 0; }
int overlay_fp_log_enabled() { return 0; }
void overlay_shadow_snapshot_ctx(const CpuContext* ctx, CpuContext* out) { *out = *ctx; }
void overlay_native_ring_record(u32, const CpuContext*, const CpuContext*, int) {}
u32 overlay_scan_generation() { return 0; }
bool overlay_in_shadow() { return false; }
void overlay_before_guest_entry() {}
void overlay_before_context_switch(u64) {}
int overlay_shadow_note_exception() { return 0; }
void overlay_invalidate_validations() {}
void overlay_note_code_write(u32, u32) {}
void overlay_rebase_region_generations() {}
void overlay_capture_preserve_range(u32, u32) {}
void overlay_capture_note_load(u32, u32, const u8*) {}
void datashard_poison_thread() {}

// The overlay cache never runs in this build: nothing to stop or write.
void overlay_autocompile_stop() {}
void overlay_capture_stop_writer() {}
void overlay_capture_shutdown_flush(const char*) {}

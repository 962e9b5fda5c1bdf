// Least form of the native overlay modules: none is ever loaded, so nothing
// runs natively and the code-write notes have nothing to invalidate. The
// native-module work replaces this file.
#include "modules/overlay_native.h"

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
void overlay_invalidate_validations() {}
void overlay_note_code_write(u32, u32) {}
void overlay_rebase_region_generations() {}

// Least forms of the shadow runs (diff mode), the warm-load thread, the
// overlay capture evidence and the data-shard store: no shadow run is ever in
// progress, no image is pre-loaded, nothing is captured and no shard folder
// is made. Their own work completes them.
#include "modules/overlay/overlay_neighbours.h"
#include "modules/overlay/overlay_state.h"
#include "modules/overlay_runtime.h"

u32 overlay_shadow_bail = 0;

namespace {
bool diff_mode = false;
}

bool overlay_set_diff_mode(bool on) { return diff_mode = on; }
void overlay_warm_start(bool) {}
void datashard_init_dir(const char*, const char*) {}
void datashard_poison_thread() {}

void overlay_shadow_snapshot_ctx(const CpuContext* ctx, CpuContext* out) { *out = *ctx; }
bool overlay_in_shadow() { return false; }
int overlay_shadow_note_exception() { return 0; }
void overlay_capture_preserve_range(u32, u32) {}
void overlay_capture_note_load(u32, u32, const u8*) {}

// No autocompiler or capture writer runs: nothing to stop or write at shutdown.
void overlay_autocompile_stop() {}
void overlay_capture_stop_writer() {}
void overlay_capture_shutdown_flush(const char*) {}

namespace overlay_detail {
void warm_withdraw(int) {}
}  // namespace overlay_detail
void overlay_capture_service() {}
OverlayFrameFn overlay_compiler_frame_fn() { return nullptr; }

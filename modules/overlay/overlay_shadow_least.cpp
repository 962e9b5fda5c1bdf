// Least forms of the warm-load thread, the overlay capture evidence and the
// data-shard store: no image is pre-loaded, nothing is captured and no shard folder
// is made. Their own work completes them.
#include "modules/overlay/overlay_neighbours.h"
#include "modules/overlay/overlay_state.h"
#include "modules/overlay_runtime.h"

void overlay_warm_start(bool) {}
void datashard_init_dir(const char*, const char*) {}
void datashard_poison_thread() {}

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

// Least forms of the overlay capture evidence and its writers and of the
// autocompiler: nothing is captured or compiled. Their own work completes them.
#include "modules/overlay_runtime.h"

void overlay_capture_preserve_range(u32, u32) {}
void overlay_capture_note_load(u32, u32, const u8*) {}

// No autocompiler or capture writer runs: nothing to stop or write at shutdown.
void overlay_autocompile_stop() {}
void overlay_capture_stop_writer() {}
void overlay_capture_shutdown_flush(const char*) {}

void overlay_capture_service() {}
OverlayFrameFn overlay_compiler_frame_fn() { return nullptr; }

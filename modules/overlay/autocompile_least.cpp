// Least forms of the autocompiler: nothing is compiled. Its own work
// completes them.
#include "modules/autocompile_backend.h"
#include "modules/overlay_runtime.h"

// No autocompiler runs: nothing to stop at shutdown, no per-frame step, and a
// backend that never starts a run.
void overlay_autocompile_stop() {}
OverlayFrameFn overlay_compiler_frame_fn() { return nullptr; }

const AutocompileBackendOps* overlay_autocompile_backend() {
    static const AutocompileBackendOps none{"gcc", nullptr, nullptr, nullptr, nullptr};
    return &none;
}

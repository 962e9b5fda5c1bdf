// Least form of the render-pass filters: refuse every store, allow every read;
// no render pass ever runs.
// The render-pass work replaces this file.
#include "framegen/render_pass.h"

s32 render_pass_filter_store(const RenderPassStoreView*, u32, u32, u32) { return 5; }
int render_pass_device_read(u32, u32) { return 1; }
int render_pass_running() { return 0; }

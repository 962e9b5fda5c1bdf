// Render passes as the memory bus and the I/O dispatch see them.
#pragma once

#include "kelvane/types.h"

// The machine as the render pass's store filter may touch it.
struct RenderPassStoreView {
    u8* ram;
    u32 ram_size;
    u8* scratchpad;
    u32 scratchpad_size;
    int cache_isolated;
    void (*io_write)(u32 address, u32 value, u32 width);
};

// -1: applied or absorbed; 0..5: the refusal class.
s32 render_pass_filter_store(const RenderPassStoreView* view, u32 address, u32 value, u32 width);
// 1: the read may touch the device; 0: it reads as 0.
int render_pass_device_read(u32 address, u32 width);

// A render pass is running guest code now.
int render_pass_running();

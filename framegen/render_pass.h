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
// The filter's rules for the I/O window alone, for a physical address:
// -1 passed to the device, else the refusal class.
s32 render_pass_classify_io_store(u32 physical, u32 value, u32 width);
// Refusal classes (the bus counts them in this order).
enum : s32 {
    RENDER_PASS_DROP_SPU = 0,
    RENDER_PASS_DROP_CD = 1,
    RENDER_PASS_DROP_TIMER = 2,
    RENDER_PASS_DROP_DMA = 3,
    RENDER_PASS_DROP_GPU = 4,
    RENDER_PASS_DROP_OTHER = 5,
};
// 1: the read may touch the device; 0: it reads as 0 (or the pass is left).
int render_pass_device_read(u32 address, u32 width);

// A render pass is running guest code now.
int render_pass_running();

// The GPU timeline ring: the events that shape what reaches the screen, with
// guest cycle and frame. The recorder is dbg_gpu_timeline_record
// (diag/rings/dbg_hooks.h); the capture mark pauses the ring.
#pragma once

#include "kelvane/types.h"

inline constexpr u64 DBG_GPU_TIMELINE_CAPACITY = 0x8000;

enum GpuTimelineOp : u8 {
    GPU_TL_VBLANK = 1,
    GPU_TL_DISP_START = 2,
    GPU_TL_DRAW_AREA = 3,
    GPU_TL_LL_START = 4,
    GPU_TL_LL_END = 5,
    GPU_TL_PRESENT = 6,
    GPU_TL_PRESENT_SKIP = 7,
    GPU_TL_DISP_CAPTURE = 8,
    GPU_TL_FILL = 9,
};

struct GpuTimelineRecord {
    u64 cycle;
    u32 frame;
    u32 a;
    u32 b;
    u8 op;
};

void dbg_gpu_timeline_pause(int flag);
u64 dbg_gpu_timeline_count();
// 1 and event n while it is held, else 0.
int dbg_gpu_timeline_read(u64 n, GpuTimelineRecord* out);
const char* dbg_gpu_timeline_op_name(int op);
// Empties the ring and resumes it (tests).
void dbg_gpu_timeline_reset();

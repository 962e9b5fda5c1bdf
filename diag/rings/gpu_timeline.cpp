/*
 * Logs display-related GPU events in a fixed ring. A running count numbers them and, masked, picks
 * the slot, so the newest 32768 stay readable by number.
 */
#include "diag/rings/gpu_timeline.h"

#include "diag/rings/dbg_hooks.h"
#include "kelvane/abi.h"
#include "shell/frame/frame.h"

namespace {

struct Timeline {
    GpuTimelineRecord slot[DBG_GPU_TIMELINE_CAPACITY];
    u64 count;
    int paused;
};
Timeline g;

constexpr const char* kNames[] = {"?", "vblank", "disp_start", "draw_area", "ll_start", "ll_end",
                                  "present", "present_skip", "disp_capture", "fill"};

}  // namespace

void dbg_gpu_timeline_record(u8 op, u32 a, u32 b) {
    // Events that arrive while paused are dropped without advancing the count, so the held events
    // and their numbers stay put for a reader.
    if (g.paused) return;
    g.slot[g.count & (DBG_GPU_TIMELINE_CAPACITY - 1)] =
        GpuTimelineRecord{guest_clock.cycles, static_cast<u32>(frame_counter), a, b, op};
    ++g.count;
}

void dbg_gpu_timeline_pause(int flag) { g.paused = flag != 0; }
u64 dbg_gpu_timeline_count() { return g.count; }

int dbg_gpu_timeline_read(u64 n, GpuTimelineRecord* out) {
    // The first test keeps the subtraction from wrapping; the second rejects overwritten events.
    if (n >= g.count || g.count - n > DBG_GPU_TIMELINE_CAPACITY) return 0;
    *out = g.slot[n & (DBG_GPU_TIMELINE_CAPACITY - 1)];
    return 1;
}

const char* dbg_gpu_timeline_op_name(int op) { return op >= 1 && op <= 9 ? kNames[op] : "?"; }

void dbg_gpu_timeline_reset() {
    g.count = 0;
    g.paused = 0;
}

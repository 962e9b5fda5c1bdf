// The GL renderer's diagnostic logs and figures: the VRAM coherence log, the
// present log, the render thread's state, the frame-timing aggregates and the
// batch break-down.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

// VRAM coherence log (65536 records): kind 1 flush, 2 fill, 3 copy_src,
// 4 copy, 5 draw, 6 pack, 7 ensure, 8 present, 9 upload, 10 peek, 11 diff;
// x0..y1 the inclusive corners of the VRAM rectangle.
struct CohRecord {
    u64 seq;
    u32 frame;
    s32 kind;
    s32 x0, y0, x1, y1;
};
u64 coh_total();
// 1 with record seq while the log still holds it.
int coh_get(u64 seq, CohRecord* out);

// Present log (4096 records): path 0 vram, 1 wide, 2 cpu, 3 blank, 4 interp,
// 5 stereo.
struct PresentLogEntry {
    u64 seq;
    u32 frame;
    s32 path;
    u32 ticks_ms;
    s32 src[4];
    s32 img[4];
    u8 window_probe[3];
    u32 gl_error;
    u8 source_probe[3];
    u8 source_probe_valid;
};
u64 pres_total();
int pres_get(u64 seq, PresentLogEntry* out);

// The render thread's members as JSON text without braces; 0 when it wrote
// nothing.
int render_thread_json(char* out, size_t size);

// Frame-timing aggregates: 0 all frames, 1 16:9 wide frames, 2 4:3 frames;
// returns the class's sample count.
struct PerfAggregate {
    u64 samples;
    double total_ms_avg, total_ms_max, emu_cpu_ms_avg, present_wall_ms_avg;
    double scene_gpu_ms_avg, scene_gpu_ms_max, present_gpu_ms_avg, present_gpu_ms_max, prims_avg;
    double mirror_gpu_ms_avg, mirror_gpu_ms_max, mirror_passes_avg, cpu_flush_ms_avg, cpu_wide_ms_avg;
    double batches_avg, wide_sets_avg, fbo_creates_avg;
};
int perf_aggregate(int which, PerfAggregate* out);
// The share of textured primitives among those drawn (0 when none).
double perf_prim_split();
// The nine batch counters.
void batch_diag(u64 out[9]);
// Draw sites and their counts for textured and flat draws; the number listed.
int batch_sites(int textured, u32* sites, u64* counts, int capacity);

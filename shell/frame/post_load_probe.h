// The post-load probe: armed by a snapshot load, it prints one line of
// machine and presentation state per VBlank for the next 300 (every 15th once
// past the first 32 while the GPU receives commands) and histograms of the
// guest pcs seen while the GPU made no progress, so that a game that stalls
// after a state load can be diagnosed from its log. Main thread only.
#pragma once

#include "kelvane/types.h"

// Takes the baselines of every counter the probe reports as a difference and
// starts the countdown of `vblanks` frames.
void post_load_probe_arm(u32 vblanks);
void post_load_probe_disarm();
// One frame of the probe: accelerated and presented as the frame step ended.
void post_load_probe_tick(bool accelerated, bool presented);
// The stall-pc and live-pc histograms with a label (nothing when empty).
void post_load_probe_print_stalls(const char* label);
void post_load_probe_print_live(const char* label);

// Up to 8 (pc, count) pairs; counts saturate, new pcs beyond 8 are dropped.
struct StallPcHistogram {
    u32 pc[8];
    u32 count[8];
    u32 used;
};
void stall_pc_histogram_add(StallPcHistogram* h, u32 pc);

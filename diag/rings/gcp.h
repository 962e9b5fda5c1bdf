// The guest cycle-profile sampler: every period guest cycles the clock calls
// dbg_gcp_sample, which stores where the machine is into a ring of 524288
// samples; the gcp_ring command reads it or writes it out as CSV.
#pragma once

#include "kelvane/types.h"

inline constexpr u64 DBG_GCP_CAPACITY = 0x80000;
inline constexpr u32 DBG_GCP_DEFAULT_PERIOD = 4096;

struct GcpSample {
    u64 cycle;
    u32 frame;
    u32 block;   // dbg_static_func_addr
    u32 fn;      // dbg_current_fn
    u32 ra;
    u32 native;  // overlay_current_native_pc
    u32 disp;    // the last static dispatch target
    u32 weight;  // sampling periods this sample stands for
    u8 phase;
    u8 flags;    // 1: an exception is being delivered
};

// The cell every sample records as "fn" (nothing fills it yet).
extern u32 dbg_current_fn;

// Reads PSX_GCP_PERIOD (default 4096; "0" or an unreadable value: never) and
// installs the sampler in the clock. Returns the period.
u32 dbg_gcp_init();
void dbg_gcp_sample(u64 cycle, u32 weight);
u32 dbg_gcp_period();
u64 dbg_gcp_count();
u64 dbg_gcp_capacity();
// The oldest sample still held.
u64 dbg_gcp_oldest();
// 1 and sample n while it is held, else 0.
int dbg_gcp_read(u64 n, GcpSample* out);
// Writes the held samples whose frame lies in [frame_lo, frame_hi] as CSV to
// path (through dbg_open_output: relative, no "..", no link); 1 when written.
int dbg_gcp_write_csv(const char* path, u64 frame_lo, u64 frame_hi, u64* rows, u64* weight_sum);
// Empties the ring (tests).
void dbg_gcp_reset();

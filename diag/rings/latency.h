// Present-latency statistics: one record per host frame (input taken, pacer
// release, swap begin and end, in monotonic nanoseconds) in a ring of 4096;
// the stamps are in diag/shell_diag.h.
#pragma once

#include "kelvane/types.h"

inline constexpr u64 DBG_LATENCY_CAPACITY = 0x1000;

enum LatencyStamp : int { LATENCY_PACED = 1, LATENCY_SWAP_BEGIN = 2, LATENCY_SWAP_END = 3 };

// Summary of the last window frames (240 when 0 or negative): mean, min, max,
// p50 and p95 of frame_period, input_to_swap, swap_block and input_to_paced.
// Never writes past size bytes; returns the sum of the pieces' lengths.
int dbg_latency_summary_json(char* buffer, int size, int window);
// The last count frames (120 when 0 or negative) with their stamps in
// microseconds after the first listed frame's input (-1.0 when unstamped).
int dbg_latency_frames_json(char* buffer, int size, int count);
// The ring emptied, the labels cleared (tests).
void dbg_latency_reset();
// Tests: the clock the stamps read (null: the monotonic clock).
void dbg_latency_set_clock(u64 (*now_ns)());

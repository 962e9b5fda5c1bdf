// Instruction timing: the multiply/divide unit and the GTE run in the
// background and record when their results become ready; a later instruction
// that needs a result early stalls.
#pragma once

#include "core/clock/timing_calls.h"
#include "kelvane/abi.h"
#include "kelvane/types.h"

constexpr u32 CPU_DIV_LATENCY = 37;

// The interlocks compiled code calls (cpu_mult_latency, cpu_multu_latency,
// cpu_muldiv_begin, cpu_muldiv_wait, cpu_gte_wait, cpu_gte_move_wait) have C
// linkage (timing_calls.h).

u32 gte_op_latency(u32 command);
// Waits for the previous GTE command, then starts one of `cycles` (scaled).
// Unlike cpu_gte_wait it does not tell a recording data shard: the caller
// must have done so already.
u64 gte_wait_and_start(CpuContext* ctx, u32 cycles);

// A latency in guest instruction time, scaled by the clock ratio with the
// fractional carry kept in guest_clock.frac.
u64 cpu_scale_latency(u32 cycles);

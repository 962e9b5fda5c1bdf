// Instruction timing: the multiply/divide unit and the GTE run in the
// background and record when their results become ready; a later instruction
// that needs a result early stalls.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

constexpr u32 CPU_DIV_LATENCY = 37;

u32 cpu_mult_latency(u32 rs);
u32 cpu_multu_latency(u32 rs);
// Commits the batch; the result is ready `cycles` (scaled) from now.
u64 cpu_muldiv_begin(CpuContext* ctx, u32 cycles);
// MFHI/MFLO interlock.
void cpu_muldiv_wait(CpuContext* ctx);

u32 gte_op_latency(u32 command);
// Waits for the previous GTE command, then starts one of `cycles` (scaled).
u64 gte_wait_and_start(CpuContext* ctx, u32 cycles);
// Stalls until the GTE is done (moves to the GTE, LWC2, SWC2).
void cpu_gte_wait(CpuContext* ctx);
// MFC2/CFC2 interlock; rt becomes the pending delayed-load register.
void cpu_gte_move_wait(CpuContext* ctx, u32 rt);

// A latency in guest instruction time, scaled by the clock ratio with the
// fractional carry kept in guest_clock.frac.
u64 cpu_scale_latency(u32 cycles);

// Exception-delivery state the fallback chain and the interpreter share with
// the safe points: why a nested host path forced a safe point, where the
// interrupted code resumes, and the exits of a nested delivery.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// Resume reasons written by the dispatch miss and the interpreter.
enum : u32 {
    RESUME_NONE = 0,
    RESUME_INTERP_TRANSFER = 1,
    RESUME_INTERP_RETURN = 2,
    RESUME_LEAVE_TO_COMPILED = 3,
    RESUME_GUARD_YIELD = 4,
    RESUME_NESTED_CALL_RETURNED = 5,
    RESUME_PERIODIC = 6,
    RESUME_PRECISE_SLICE = 7,
};

// The return address that ends a nested exception delivery.
constexpr u32 EXCEPTION_SENTINEL = 0x80000048u;

extern u32 resume_reason;
extern u32 resume_latch;
// An RFE ran inside a nested delivery; the delivery ends at the next check.
extern int rfe_pending;

// The safe point for pc has already run at the current cycle.
int cpu_safe_point_done(u32 pc);
// Leaves the active exception delivery through its escape point.
[[noreturn]] void cpu_exception_escape(CpuContext* ctx);
// A callee that returned with another sp or ra: recorded for diagnostics.
void dispatch_record_segment_miss(u32 return_pc, u32 call_sp, u32 ra, u32 sp);

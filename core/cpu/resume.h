// Why a nested host path (the dispatch miss, the interpreter) forced a safe
// point; the reason and the resume pc are kept by the exception module
// (cpu_set_resume_latch, core/cpu/exception.h).
#pragma once

#include "core/cpu/exception.h"
#include "kelvane/types.h"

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

// A callee that returned with another sp or ra: recorded for diagnostics.
void dispatch_record_segment_miss(u32 return_pc, u32 call_sp, u32 ra, u32 sp);

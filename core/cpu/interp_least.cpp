// Least form of the exception-delivery state the interpreter and the dispatch
// miss use: no delivery is ever in progress, so its escape is never taken and
// no safe point counts as done. The exception-delivery work replaces this file.
#include "core/cpu/resume.h"

#include "diag/crash.h"

u32 resume_reason = RESUME_NONE;
u32 resume_latch = 0;
int rfe_pending = 0;

int cpu_safe_point_done(u32) { return 0; }

void cpu_exception_escape(CpuContext*) { crash_fatal_halt("exception escape without a delivery in progress"); }

void dispatch_record_segment_miss(u32, u32, u32, u32) {}

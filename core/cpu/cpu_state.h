// Execution state of the guest CPU that devices read.
#pragma once

#include "core/cpu/exception.h"
#include "kelvane/types.h"

// 0 compiled code, 1 interpreter or slice, 3 exception delivery, 4 GPU port.
extern int cpu_exec_phase;

struct CpuContext;

// The context devices read (the GPU's transfer histories take sp, ra, s1, s2,
// a0 and a1 from it); null withdraws it.
void cpu_publish_context(const CpuContext* ctx);
// The 32 general registers of the published CPU context; null until published.
const u32* cpu_published_gprs();

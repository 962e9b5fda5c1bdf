// Execution state of the guest CPU that devices read.
#pragma once

#include "kelvane/types.h"

// 0 compiled code, 1 interpreter or slice, 3 exception delivery, 4 GPU port.
extern int cpu_exec_phase;
// Non-zero while a guest exception or interrupt is delivered in a nested host context.
int cpu_in_exception();
// The 32 general registers of the published CPU context; null until published.
const u32* cpu_published_gprs();

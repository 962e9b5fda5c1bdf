// Least form of the CPU execution state as the GPU sees it.
#include "core/cpu/cpu_state.h"

int cpu_exec_phase = 0;
int cpu_in_exception() { return 0; }
const u32* cpu_published_gprs() { return nullptr; }

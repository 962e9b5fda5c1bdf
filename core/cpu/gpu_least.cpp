// Least form of the published CPU registers as the GPU sees them.
#include "core/cpu/cpu_state.h"

const u32* cpu_published_gprs() { return nullptr; }

// Least form of the interpreter's diagnostics hooks: no instruction freeze and
// no parity trace. The diagnostics work replaces this file.
#include "diag/dbg_interp.h"

void dbg_interp_poll_hook(CpuContext*) {}
int dbg_parity_armed() { return 0; }
void dbg_parity_record(u32, u32, u32, u32 (*)(CpuContext*, u32), CpuContext*) {}

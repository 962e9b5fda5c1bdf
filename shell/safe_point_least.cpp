// Least form of the save-state executor and the netplay hook of the safe
// point: no save or load is ever queued. The save-state work replaces the
// executor; the netplay hook stays empty.
#include "shell/netplay.h"
#include "shell/savestate_pending.h"

void savestate_execute_pending(CpuContext*, u32) {}
void netplay_safe_point_hook(CpuContext*, u32) {}

// Least form of the save-state executor of the safe point: no save or load
// is ever queued. The save-state work replaces this file.
#include "shell/savestate_pending.h"

void savestate_execute_pending(CpuContext*, u32) {}

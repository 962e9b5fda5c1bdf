// Least form of the boot snapshot: none is ever armed. The save-state work
// replaces this file.
#include "shell/savestate_pending.h"

void savestate_write_pending_file(CpuContext*) {}

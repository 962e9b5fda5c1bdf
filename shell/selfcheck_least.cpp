// Least form of the rollback self-check: it never runs. The self-check work
// replaces this file; the rollback hook stays empty.
#include "shell/selfcheck.h"

int selfcheck_replaying() { return 0; }
bool selfcheck_active() { return false; }
void selfcheck_snapshot_window(CpuContext*, u32) {}
void rb_exception_hook(CpuContext*, u32) {}

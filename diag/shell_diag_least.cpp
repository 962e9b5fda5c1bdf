// Least form of the shell's diagnostics: no watchdog and no device-event
// trace. The diagnostics work replaces this file.
#include "diag/shell_diag.h"

void crash_watchdog_start(const char*) {}
void crash_watchdog_suspend(int) {}
void dbg_devtrace_arm(int) {}

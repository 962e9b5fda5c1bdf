// Least form of the shell's diagnostics: no device-event trace. The
// diagnostics work replaces this file.
#include "diag/shell_diag.h"

void dbg_devtrace_arm(int) {}

// Least form of the crash handlers: the default signal behaviour stays. The
// diagnostics work replaces this file.
#include "diag/crash.h"

void crash_install_handlers() {}

// Least form of the shell's diagnostics: no watchdog, no latency summary, no
// device-event trace and no debug server. The diagnostics work replaces this
// file.
#include "diag/shell_diag.h"

void crash_watchdog_start(const char*) {}
void crash_watchdog_suspend(int) {}
void dbg_latency_set_backend(const char*) {}
void dbg_latency_set_present_mode(int) {}
void dbg_latency_frame_begin() {}
void dbg_latency_stamp(int) {}
void dbg_latency_stamp_input() {}
void dbg_devtrace_arm(int) {}
void dbg_server_shutdown() {}

// What the shell asks of the diagnostics at start and at the end of a run:
// the freeze watchdog, the latency summary's labels, the device-event trace
// and the debug server's shutdown.
#pragma once

#include "kelvane/types.h"

// Starts the freeze watchdog for the calling thread once.
void crash_watchdog_start(const char* label);
// Stops (1) or resumes (0) judging the main thread while a modal menu holds
// the guest.
void crash_watchdog_suspend(int on);
// The renderer backend name (at most 15 characters) and the present mode (the
// swap interval) the latency summary shows.
void dbg_latency_set_backend(const char* name);
void dbg_latency_set_present_mode(int mode);
// The present-latency record of a frame: opened by the frame step, point 1
// ("paced") stamped after the pacer, the input time stamped again after the
// late poll.
void dbg_latency_frame_begin();
void dbg_latency_stamp(int point);
void dbg_latency_stamp_input();
// Arms or disarms the device-event trace.
void dbg_devtrace_arm(int flag);
// Closes the debug server's socket and joins its thread when it was started;
// releases the socket layer.
void dbg_server_shutdown();

// The signal that asked the run to end (SIGINT, SIGTERM, SIGHUP or SIGQUIT),
// 0 while none did. The handlers only record it; the frame hook and the fatal
// halt's serving loop act on it.
int crash_quit_signal();

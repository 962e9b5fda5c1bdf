// Crash and freeze reports: the run report, the fatal halt, the handlers that
// write them, and the freeze dump of a fatal event.
#pragma once

#include <csignal>

// A fault or abort as the signal handler saw it (ucontext_t* as void*).
struct CrashException {
    int signal_number;
    const siginfo_t* info;
    const void* context;
};

// Writes the run report and a freeze dump once, then exits with status 1
// (or keeps serving the debug server when it is listening). Never returns.
// A null message reads as "(fatal)".
[[noreturn]] void crash_fatal_halt(const char* message);

// Writes psx_last_run_report.json in the working directory with the reason
// (null or empty reads as "(unknown)") and, for a fault, the "seh" member.
// Silent on failure. Async-signal-safe.
void crash_write_report(const char* reason, const CrashException* exception = nullptr);

// Once per process: writes a freeze dump of kind "fatal". The reason is not
// written into the dump (the run report carries it).
void crash_freeze_dump_now(const char* reason);

// How the run ended ("unknown" until a quit path records one); only static
// texts may be stored.
void crash_set_exit_origin(const char* name);
const char* crash_exit_origin();

// The first fatal reason, or null.
const char* crash_fatal_reason();

// Installs the signal handlers (with their own stack), the exit hook and the
// quit-signal flag; start-up calls it once.
void crash_install_handlers();

// The exit origin the pending quit signal names ("signal_sigint",
// "signal_sigterm", "console_close", "console_ctrl_break"), null while none
// is pending.
const char* crash_quit_origin();

// The guest run loop: the top of guest execution on the main thread, with the
// scheduler's escape point that thread switches, save-state restores and quit
// requests jump to.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

enum EscapeReason : u32 {
    ESCAPE_NONE = 0,
    ESCAPE_THREAD_SWITCH = 1,
    ESCAPE_RESUME_AT = 2,
    ESCAPE_FINISHED = 3,
    ESCAPE_QUIT = 4,
    ESCAPE_FATAL = 5,
};

// Runs the guest until it finishes or a quit is requested.
void cpu_run_guest(CpuContext* ctx);

// Resumes at pc after a snapshot load; never returns. 0 and the exception
// sentinel are fatal.
[[noreturn]] void sched_restore_escape(u32 pc);
bool sched_restore_pending();
void sched_clear_restore_pending();

void sched_request_quit();
bool sched_quit_requested();
void sched_clear_quit();

// Jumps to the run loop's escape point with a reason (thread switches).
[[noreturn]] void sched_escape(u32 reason, u32 switch_tcb);
// Jumps with the reason already set (the main fiber, carrying out an escape
// requested on a thread fiber).
[[noreturn]] void sched_take_escape();
bool sched_active();
// The thread to switch back to when the dispatch of the thread switched to
// returns (HLE thread switch); 0 = none.
void sched_set_return_tcb(u32 tcb);
u32 sched_last_reason();

// Guest calls made by the host that are still running.
void cpu_host_call_enter();
u32 cpu_host_call_leave();
void cpu_host_call_reset();
u32 cpu_host_call_depth();
void cpu_set_host_call_depth(u32 depth);

// Everything back to power-on (tests).
void sched_reset();

// Lockstep recording and replay as the memory bus and the clock see them.
#pragma once

#include "kelvane/types.h"

// Nonzero while a lockstep verification runs: cycles move only under an
// override and stepped charges are used.
extern int lockstep_active;
// Memory-operation trace: 0 idle, 1 recording, 2 replaying.
extern int lockstep_trace_mode;
// Raised around work whose guest reads must not be recorded.
extern int lockstep_suppress;

// Replay: returns the recorded value of this access. Recording: logs value.
u32 lockstep_read_hook(u32 address, u32 width, u32 value);
// Replay: compares the store with the recorded one. Recording: logs it.
void lockstep_write_hook(u32 address, u32 width, u32 value);
void lockstep_note_cache_write();

// A precise slice is re-running a block in the interpreter.
extern int precise_slice_running;
// Function verification around a compiled game dispatch started by the
// fallback chain: armed before it, finished (and maybe verified) after it.
void lockstep_function_arm(u32 pc);
void lockstep_function_finish(u32 pc, int ran);

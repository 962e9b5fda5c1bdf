// Least form of lockstep: never active. The precise-slice work replaces this file.
#include "core/interp/lockstep.h"

int lockstep_active = 0;
int lockstep_trace_mode = 0;
int lockstep_suppress = 0;

u32 lockstep_read_hook(u32, u32, u32 value) { return value; }
void lockstep_write_hook(u32, u32, u32) {}
void lockstep_note_cache_write() {}

int precise_slice_running = 0;
void lockstep_function_arm(u32) {}
void lockstep_function_finish(u32, int) {}

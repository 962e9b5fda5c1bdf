// Names and scheduling of the calling thread.
#pragma once

// Names the calling thread (at most 15 characters are kept); best effort.
void thread_set_name(const char* name);
// Lowers the calling thread's scheduling priority one step below the
// process's (Linux: the thread's nice value plus one); best effort.
void thread_set_background_priority();
// Raises the calling thread's priority one step above the process's (Linux:
// the thread's nice value minus one). Without the privilege to raise it the
// refusal is ignored: the thread keeps its priority.
void thread_set_above_normal_priority();

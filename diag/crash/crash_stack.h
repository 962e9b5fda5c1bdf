// Stack samples of the main (emulation) thread for the freeze dumps.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

class DumpWriter;

// Records the calling thread as the main thread (the watchdog's start does).
void crash_stack_set_main_thread();
void crash_stack_forget_main_thread();
// Writes one JSON array of the main thread's frames: "[]" when no main thread
// is recorded, when called on the main thread itself, or when its handler did
// not answer within 100 ms.
void crash_sample_main_stack(DumpWriter& out);
// Called first by the fault handler: a fault inside a sample's walk on the
// main thread ends that walk (the sample comes back empty) and does not
// return; any other fault returns.
void crash_stack_recover_fault();
// A symbol or module name made safe for a JSON string: backslash, quote and
// control bytes become "_", at most 510 characters.
void crash_stack_clean_symbol(const char* in, char* out, size_t out_size);
// How long the main thread spent in the last sample's handler.
u64 crash_stack_last_pause_ns();

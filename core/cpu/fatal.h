// The fatal report of the scheduler, exception and fault paths: the reason
// goes to a new psx_crash.txt, then the machine halts.
#pragma once

#include "kelvane/types.h"

constexpr const char* CPU_CRASH_FILE = "psx_crash.txt";

// Writes message + newline to psx_crash.txt, then the fatal halt. Returns only
// while the compiled-code service recorder runs (tests of compiled code note
// the call instead of halting).
void cpu_fatal(const char* message);
// printf-style form; the text is cut at `limit` characters.
void cpu_fatalf(u32 limit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Address errors reported so far; back to 0 (tests).
u32 cpu_address_error_count();
void cpu_faults_reset();

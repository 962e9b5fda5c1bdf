// The end of a normal run: the exit trace psx_cps_exit_trace.json, the
// PSX_EXIT_HALT switch, the completion lines, the shutdown and the teardown
// of the window system.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <cstdio>

struct FnTraceEntry;

inline constexpr const char* EXIT_TRACE_FILE = "psx_cps_exit_trace.json";

// Reads the function-entry trace ring by slot (the slot of entry s is
// s modulo the ring's size); null reads as an entry of zeros.
using ExitTraceSlotReader = const FnTraceEntry* (*)(u32 slot);

// Writes the exit trace of `ctx` to `out`: the head with pc, ra, sp and the
// trace's sequence number, the last min(sequence, 128) entries oldest first,
// and forty stack words around sp read through the context's read32.
void shell_write_exit_trace(std::FILE* out, CpuContext* ctx, u64 sequence, ExitTraceSlotReader slot);

// Everything after the run loop returned: the trace file in the working
// folder (skipped silently when it cannot be opened), the PSX_EXIT_HALT halt
// (does not return), the completion lines on `lines`, the shutdown, the
// renderer and window teardown. Returns the exit status: 0, or 1 when the
// shutdown left a memory card unsaved.
int shell_end_of_run(CpuContext* ctx, std::FILE* lines);

// The completion lines alone.
void shell_write_completion_lines(std::FILE* out, const CpuContext* ctx);

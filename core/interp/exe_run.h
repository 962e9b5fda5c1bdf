// Running a PS-X EXE in the interpreter alone: its payload is written to RAM
// as the kernel's loader leaves it (a bulk write, so its pages count as code
// that must be interpreted) and interpreted until it returns.
#pragma once

#include "core/memory/exe_loader.h"
#include "kelvane/abi.h"
#include "kelvane/types.h"

// Copies the payload to its load address, marks its pages code-dirty, clears
// the BSS, and sets pc, gp, sp (the header's stack, else default_sp) and
// ra = 0. False when the payload does not fit in RAM.
bool interp_exe_load(CpuContext* ctx, const PsxExeImage& image, u32 default_sp);

struct InterpExeRun {
    bool returned;      // the program returned to ra = 0
    bool refused;       // the fallback chain found nothing to run at pc
    bool aborted;       // the interpreter met an instruction it does not execute
    u64 instructions;   // interpreted instructions
};

// Dispatches ctx->pc through the fallback chain until the pc becomes 0 or
// more than budget instructions have run.
InterpExeRun interp_exe_run(CpuContext* ctx, u64 budget);

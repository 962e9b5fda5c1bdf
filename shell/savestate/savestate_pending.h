// Save-state work the machine core hands to the shell: the boot snapshot
// requested for the moment the game is entered, and queued saves and loads.
#pragma once

#include "kelvane/abi.h"

// Writes the armed boot snapshot, if any.
void savestate_write_pending_file(CpuContext* ctx);
// Runs a queued save or load when pc is a safe resume point; a load leaves
// through the run loop's restore escape. The first of the safe point's
// executors.
void savestate_execute_pending(CpuContext* ctx, u32 pc);

// The host table handed to every loaded overlay or BIOS module, and the
// services only modules call through it.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// Fills the table once (every slot but slot 7 non-null) and returns it.
const OverlayHostTable* overlay_host_table();

// Slot 0: runs a guest function to its return through the selected BIOS backend.
void overlay_call_guest(CpuContext* ctx, u32 pc, u32 return_pc);
// Slot 3: charges guest cycles the way compiled code's charge does.
void overlay_add_cycles(u32 cycles);
// Slot 16: a module left its function early; the dispatcher reads and clears it.
void overlay_note_escape(const void* ignored, s32 value, s32 detail);

struct OverlayEscape {
    bool pending;
    s32 value;
    s32 detail;
    u64 count;
};
OverlayEscape& overlay_escape_state();

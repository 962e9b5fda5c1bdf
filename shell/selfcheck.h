// The rollback self-check as the rest of the program meets it: whether it
// runs or replays, its window snapshot taken at the safe point, the rollback
// hook of the safe point, and the pads it records.
#pragma once

#include "kelvane/abi.h"

// Nonzero while the self-check replays a recorded window.
int selfcheck_replaying();
// The self-check is running.
bool selfcheck_active();
// Takes the self-check's window snapshot when one is due.
void selfcheck_snapshot_window(CpuContext* ctx, u32 pc);
// The rollback hook of the safe point; does nothing in this system.
void rb_exception_hook(CpuContext* ctx, u32 pc);
// Records the pad state applied to a port while a self-check window is open.
void selfcheck_record_pad(u32 port, u16 buttons, u8 lx, u8 ly, u8 rx, u8 ry, u8 type);

// Sets the self-check up for the run's context, BIOS and game entry.
void selfcheck_setup(CpuContext* ctx, u32 bios_word_sum, u32 game_entry_pc);

// The frame step's self-check points: mashed input (true with a button word
// to apply), the per-frame step, whether a recorded window is open or being
// replayed after its reload, and the present point (which may leave the
// frame through the scheduler's restore escape).
bool selfcheck_input_mash(u16* buttons);
void selfcheck_frame(int multitap);
bool selfcheck_recorded();
bool selfcheck_reloaded();
void selfcheck_present_load();

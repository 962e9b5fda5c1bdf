// The shell's service interface as the rest of the shell asks it: the
// display aspect a mod or the netplay split view selects, and the gamepad
// shortcuts a mod enables. Main thread only.
#pragma once

#include "kelvane/types.h"

// A fixed display aspect num:den (1..99 each, at least 4:3); the adaptive
// aspect goes off. 1 when accepted, 0 when refused (nothing changes).
int shell_set_fixed_aspect(u32 num, u32 den);
// The adaptive aspect, widest num:den (0:0 = no limit); the fixed aspect
// stays as the initial one. 1 when accepted, 0 when refused.
int shell_set_adaptive_aspect(u32 num, u32 den);
// The fixed aspect and whether the adaptive aspect is on.
void shell_display_aspect(u32* num, u32* den, bool* adaptive);

// Enables gamepad hot-key action 0..3 as a single-button shortcut (no Back
// needed). 1 when accepted.
int shell_enable_pad_shortcut(u32 action);
// The enabled actions, bit per action.
u32 shell_pad_shortcut_mask();

// Back to the start values (tests).
void shell_service_reset();

// The shell's controller setters offered to mod plug-ins: a controller
// policy that chooses analog or digital presentation frame by frame, and a
// fixed pad-mode override. Nothing in the program calls them; the start-up
// resets both (mod_input_reset_policies). Main thread only.
#pragma once

#include "input/mod_input.h"

#include "kelvane/types.h"

// Stores {policy, initial_mode, analog_allowed != 0} for player 0 or 1; 1
// when accepted, 0 (with a message) for another player, a null policy or an
// initial mode other than 1 or 2.
int shell_set_controller_policy(u32 player, ModControllerPolicyFn policy, u32 initial_mode, int analog_allowed);
// Overrides player 0 or 1's pad mode with 1 (analog) or 2 (digital); 1 when
// accepted, 0 (with a message) otherwise.
int shell_set_controller_mode(u32 player, u32 mode);
// The input layer's name for shell_set_controller_mode.
inline int shell_set_controller_mode_override(u32 player, u32 mode) { return shell_set_controller_mode(player, mode); }

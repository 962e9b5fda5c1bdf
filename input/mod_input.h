// Mod input hooks: controller sources, pad transforms and controller policies
// that plug-ins register per player (players 0 and 1).
#pragma once

#include "kelvane/types.h"

struct ModControllerPolicyRequest;
using ModControllerPolicyFn = u32 (*)(const ModControllerPolicyRequest* request);

// A registered controller policy: its callback (null when none), the mode the
// port starts with (1 analog, 2 digital) and the analog capability the port
// takes while the policy is registered.
struct ControllerPolicyEntry {
    ModControllerPolicyFn callback;
    u32 mode;
    u32 analog_allowed;
};

// The controller type (0..3) the player's active pad transform starts with,
// or -1 without one.
s32 mod_input_transform_type(u32 player);

// The player's policy entry; null for a player above 1.
const ControllerPolicyEntry* mod_input_policy_entry(u32 player);

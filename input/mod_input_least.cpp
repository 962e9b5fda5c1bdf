// Least form of the mod input hooks: nothing is ever registered. The pad
// assembly replaces this file.
#include "input/mod_input.h"

namespace {
const ControllerPolicyEntry NO_POLICY{nullptr, 1, 0};
}

s32 mod_input_transform_type(u32) { return -1; }

const ControllerPolicyEntry* mod_input_policy_entry(u32 player) { return player <= 1 ? &NO_POLICY : nullptr; }

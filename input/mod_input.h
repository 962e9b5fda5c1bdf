// Mod input hooks: controller sources, pad transforms and controller policies
// that plug-ins register per player (players 0 and 1).
//
// Every record that crosses to a mod starts with its own size, which is
// checked; fields are little-endian u32 (pointers 8 bytes). A source state or
// transform frame that fails validation is replaced by the neutral record of
// its kind and reported on standard error on the 1st, 601st, 1201st ...
// failure per player and hook. Nothing in the program registers a hook; the
// registration functions are the interface offered to plug-ins. Main thread
// only.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

struct InputPlayerSlot;

// The whole pad state a controller source supplies each frame.
struct ModControllerSourceState {
    u32 struct_size;  // 28
    u32 buttons;      // PS1 button word, active-low, 0..0xFFFF
    u32 lx, ly, rx, ry;
    u32 analog;  // 0 digital, 1 analog
};

// What a pad transform reads: the player's pad before the transform.
struct ModPadTransformInput {
    u32 struct_size;  // 44
    u32 player;       // counted from 0
    u32 buttons;
    u32 lx, ly, rx, ry;
    u32 type;           // controller type before the transform
    u32 trigger_flags;  // bit 0 open gamepad, bit 1 left trigger axis, bit 2 right trigger axis
    u32 l2, r2;         // triggers 0..255
};

// The pad state a transform rewrites.
struct ModPadTransformFrame {
    u32 struct_size;  // 40
    u32 buttons;
    u32 type;  // 0..3, allowed by the registration
    u32 lx, ly, rx, ry;  // for a NeGcon lx is the twist
    u32 negcon_i, negcon_ii, negcon_l;
};

using ModControllerSourceFn = int (*)(ModControllerSourceState* state);
using ModPadTransformFn = int (*)(const ModPadTransformInput* input, ModPadTransformFrame* frame);

struct ModPadTransformDesc {
    u32 struct_size;    // 24
    u32 allowed_types;  // 1..15, bit n allows controller type n
    u32 initial_type;   // 0..3 with its bit set in allowed_types
    u32 reserved;
    ModPadTransformFn callback;
};

// What a controller policy is asked each frame.
struct ModControllerPolicyRequest {
    u32 struct_size;   // 48
    u32 player;        // counted from 1
    u32 player_index;  // counted from 0
    u32 mode;          // mode in force: 1 analog, 2 digital
    u32 current_mode;  // the same
    u32 stick_active;  // the left stick is outside the deadzone
    u32 dpad_active;   // a d-pad direction is held
    u32 buttons;
    u32 lx, ly, rx, ry;
};

using ModControllerPolicyFn = u32 (*)(const ModControllerPolicyRequest* request);

static_assert(sizeof(ModControllerSourceState) == 28 && offsetof(ModControllerSourceState, analog) == 24);
static_assert(sizeof(ModPadTransformInput) == 44 && offsetof(ModPadTransformInput, trigger_flags) == 32);
static_assert(sizeof(ModPadTransformFrame) == 40 && offsetof(ModPadTransformFrame, negcon_l) == 36);
static_assert(sizeof(ModPadTransformDesc) == 24 && offsetof(ModPadTransformDesc, callback) == 16);
static_assert(sizeof(ModControllerPolicyRequest) == 48 && offsetof(ModControllerPolicyRequest, ry) == 44);

inline constexpr ModControllerSourceState MOD_SOURCE_NEUTRAL{28, 0xFFFF, 128, 128, 128, 128, 1};

// A registered controller policy: its callback (null when none), the mode the
// port starts with (1 analog, 2 digital) and the analog capability the port
// takes while the policy is registered.
struct ControllerPolicyEntry {
    ModControllerPolicyFn callback;
    u32 mode;
    u32 analog_allowed;
};

// Controller sources.
int mod_input_register_source(u32 player, ModControllerSourceFn source);
void mod_input_reset_sources();
// Start of a frame: the next poll of each source calls it again.
void mod_input_begin_frame();
int mod_input_has_source(u32 player);
// The player's source state for this frame: 0 when there is no source; else
// 1 with the (validated or neutral) state, `neutral` set for the one released
// frame after a source was removed.
int mod_input_poll_source(u32 player, ModControllerSourceState* state, int* neutral);

// Pad transforms.
int mod_input_register_transform(u32 player, const ModPadTransformDesc* desc);
void mod_input_reset_transforms();
// The controller type (0..3) the player's active pad transform starts with,
// or -1 without one.
s32 mod_input_transform_type(u32 player);
// Runs the player's transform over `frame` (null: a frame made from `input`)
// into `out`: 1 when `out` was written, 0 when the player has no transform.
int mod_input_apply_transform(u32 player, const ModPadTransformInput* input, const ModPadTransformFrame* frame,
                              ModPadTransformFrame* out);

// Controller policies and mode overrides, as the shell's setters store them.
// The player's policy entry; null for a player above 1.
const ControllerPolicyEntry* mod_input_policy_entry(u32 player);
void mod_input_set_policy_entry(u32 player, const ControllerPolicyEntry& entry);
// The player's pad-mode override: -1 when unset, else 1 or 2.
s32 mod_input_mode_override(u32 player);
void mod_input_set_mode_override(u32 player, s32 mode);
// Both policies back to {null, 1, 0} and both overrides to -1 (start-up).
void mod_input_reset_policies();

// Asks the player's policy with a filled request: its answer when that is 1
// or 2, else `mode` (the invalid answer is reported). `mode` without a policy.
u32 mod_input_ask_policy(u32 player_index, const ModControllerPolicyRequest& request, u32 mode);

// The mode the player's pad presents this frame: `mode` without a policy,
// else the policy's answer when it is 1 or 2. flags: the slot has a source,
// keyboard bindings count, developer input is on.
u32 input_apply_controller_policy(u32 player_index, u32 player_number, u32 mode, const u8 flags[3],
                                  const InputPlayerSlot* slot, u16 buttons, const u8 sticks[4]);

// Everything back to program start, the pending drops included (tests).
void mod_input_reset();

// The shell's controller setters: validation and the message of a refusal;
// the input layer keeps what they store.
#include "shell/controller_service.h"

#include "diag/log.h"

int shell_set_controller_policy(u32 player, ModControllerPolicyFn policy, u32 initial_mode, int analog_allowed) {
    if (player > 1 || !policy || (initial_mode != 1 && initial_mode != 2)) {
        KV_LOG(LOG_PREFIX_MAIN, "mod rejected controller-presentation policy (player %u, initial mode %u)", player,
               initial_mode);
        return 0;
    }
    mod_input_set_policy_entry(player, ControllerPolicyEntry{policy, initial_mode, analog_allowed != 0 ? 1u : 0u});
    return 1;
}

int shell_set_controller_mode(u32 player, u32 mode) {
    if (player > 1 || (mode != 1 && mode != 2)) {
        KV_LOG(LOG_PREFIX_MAIN, "mod rejected controller-mode override (player %u, mode %u)", player, mode);
        return 0;
    }
    mod_input_set_mode_override(player, static_cast<s32>(mode));
    return 1;
}

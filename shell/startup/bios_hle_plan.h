// Which BIOS shortcuts a run switches on: the kernel-call tier and the boot
// skip, each only where the running image has its anchor.
#pragma once

#include "kelvane/types.h"

struct BiosHleRequest {
    s32 kernel_tier_requested;  // BIOS HLE from the game description, the settings or PSX_BIOS_HLE
    s32 keep_intro;             // PSX_BIOS_HLE_KEEP_INTRO
    s32 boot_skip_requested;    // fast boot
    s32 has_deliver_event_anchor;
    s32 has_shell_entry_anchor;
    s32 entry_pc_known;         // the game's entry pc
};

struct BiosHlePlan {
    s32 kernel_tier_on;
    s32 boot_skip_on;
    s32 kernel_tier_unavailable;
    s32 boot_skip_unavailable;
};

// Fills *out from the request (all four flags first cleared) and returns it.
BiosHlePlan* bios_hle_plan(BiosHlePlan* out, const BiosHleRequest* request);

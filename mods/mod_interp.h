// The mod runtime's hooks on interpreted code and on dispatches.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// Runs before every interpreted instruction while plug-in hooks are active.
void mod_instruction_hook(CpuContext* ctx, u32 pc, u32 word);
// Nonzero when a plug-in replaced the guest function at pc.
int mod_function_entry_hook(CpuContext* ctx, u32 pc);
// Applies the mod plan's boot patches due at this dispatch.
void mod_plan_apply_boot(u32 pc);

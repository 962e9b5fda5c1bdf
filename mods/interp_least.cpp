// Least form of the mod runtime's interpreter and dispatch hooks: no plug-in,
// no boot patches. The mod session work replaces this file.
#include "mods/mod_interp.h"

void mod_instruction_hook(CpuContext*, u32, u32) {}
int mod_function_entry_hook(CpuContext*, u32) { return 0; }
void mod_plan_apply_boot(u32) {}

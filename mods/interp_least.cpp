// Least form of the mod runtime's interpreter and dispatch hooks: no plug-in
// hooks interpreted code or dispatches. The mod session work replaces this file.
#include "mods/mod_interp.h"

void mod_instruction_hook(CpuContext*, u32, u32) {}
int mod_function_entry_hook(CpuContext*, u32) { return 0; }

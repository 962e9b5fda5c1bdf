// The registry of compiled BIOS modules (at most eight) and the active
// backend. Every entry into guest code goes through bios_backend_dispatch or
// bios_backend_call; selecting a module publishes its image record and kernel
// tables to the machine core.
#pragma once

#include "compiled/module_abi.h"
#include "kelvane/types.h"

constexpr u32 BIOS_BACKEND_SLOTS = 8;

extern "C" {
// The program's compiled-in modules; a generated BIOS unit linked into the
// program replaces the empty default.
extern const BuiltinBiosModuleList bios_builtin_modules;
}

void bios_backend_register_builtins();
int bios_backend_register(const CompiledModule* module);
u32 bios_backend_count();
// Slot i (0 .. count - 1), for the start-up and resolution walks.
const CompiledModule* bios_backend_slot(u32 i);
const CompiledModule* bios_backend_find(const char* name);
const CompiledModule* bios_backend_first_builtin();
int bios_backend_any_module();
int bios_backend_select(const CompiledModule* module);
void bios_backend_dispatch(CpuContext* ctx, u32 pc);
void bios_backend_call(CpuContext* ctx, u32 pc, u32 return_pc);

// The active backend as the machine core reads it (zero until a selection).
const CompiledModule* bios_backend_selected();
const psx_bios_image& bios_backend_selected_image();
const KernelEntry* bios_backend_kernel_entries(u32* count);
const KernelPatchRange* bios_backend_patch_ranges(u32* count);

// Empties the registry and the active backend and makes `list` the built-in
// list registered on the next use (null: the program's own list). Tests.
void bios_backend_reset(const BuiltinBiosModuleList* list);

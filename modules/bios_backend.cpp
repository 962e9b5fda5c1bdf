#include "modules/bios_backend.h"

#include "compiled/runtime_cells.h"
#include "core/cpu/bios_hle.h"

#include <cstring>

extern "C" {
__attribute__((weak)) extern const BuiltinBiosModuleList bios_builtin_modules = {nullptr, 0};
}

namespace {

struct BiosBackendRegistry {
    const CompiledModule* slot[BIOS_BACKEND_SLOTS];
    u32 count;
    bool initialised;
    const BuiltinBiosModuleList* list;
};

struct ActiveBiosBackend {
    const CompiledModule* module;
    psx_bios_image image;
    const KernelEntry* kernel_entries;
    u32 kernel_entry_count;
    const KernelPatchRange* patch_ranges;
    u32 patch_range_count;
};

BiosBackendRegistry reg{};
ActiveBiosBackend active{};

// Registered before main; a query made earlier registers the list itself.
[[maybe_unused]] const bool kStaticRegistration = (bios_backend_register_builtins(), true);

}  // namespace

void bios_backend_register_builtins() {
    if (reg.initialised) return;
    reg.initialised = true;
    const BuiltinBiosModuleList* list = reg.list ? reg.list : &bios_builtin_modules;
    const u32 n = list->count < BIOS_BACKEND_SLOTS ? list->count : BIOS_BACKEND_SLOTS;
    for (u32 i = 0; i < n; ++i)
        if (list->modules[i]) reg.slot[reg.count++] = list->modules[i];
}

int bios_backend_register(const CompiledModule* module) {
    bios_backend_register_builtins();
    if (!module || !module->image) return 0;
    for (u32 i = 0; i < reg.count; ++i)
        if (reg.slot[i] == module) return 1;
    if (reg.count >= BIOS_BACKEND_SLOTS) return 0;
    reg.slot[reg.count++] = module;
    return 1;
}

u32 bios_backend_count() {
    bios_backend_register_builtins();
    return reg.count;
}

const CompiledModule* bios_backend_slot(u32 i) {
    bios_backend_register_builtins();
    return i < reg.count ? reg.slot[i] : nullptr;
}

const CompiledModule* bios_backend_find(const char* name) {
    bios_backend_register_builtins();
    if (!name) return nullptr;
    for (u32 i = 0; i < reg.count; ++i) {
        const CompiledModule* m = reg.slot[i];
        if (m && m->image && m->image->image_id && std::strcmp(m->image->image_id, name) == 0) return m;
    }
    return nullptr;
}

const CompiledModule* bios_backend_first_builtin() {
    bios_backend_register_builtins();
    for (u32 i = 0; i < reg.count; ++i)
        if (reg.slot[i] && reg.slot[i]->image && reg.slot[i]->image->built_in) return reg.slot[i];
    return nullptr;
}

int bios_backend_any_module() {
    bios_backend_register_builtins();
    for (u32 i = 0; i < reg.count; ++i)
        if (reg.slot[i] && reg.slot[i]->image && !reg.slot[i]->image->built_in) return 1;
    return 0;
}

int bios_backend_select(const CompiledModule* module) {
    if (!module || !module->image) return 0;
    active.module = module;
    active.image = *module->image;
    active.kernel_entries = module->kernel_entries;
    active.kernel_entry_count = module->kernel_entry_count;
    active.patch_ranges = module->patch_ranges;
    active.patch_range_count = module->patch_range_count;
    bios_hle_configure(0, 0);
    return 1;
}

void bios_backend_dispatch(CpuContext* ctx, u32 pc) {
    if (active.module && active.module->dispatch) active.module->dispatch(ctx, pc);
}

void bios_backend_call(CpuContext* ctx, u32 pc, u32 return_pc) {
    if (active.module && active.module->call) active.module->call(ctx, pc, return_pc);
}

const CompiledModule* bios_backend_selected() { return active.module; }
const psx_bios_image& bios_backend_selected_image() { return active.image; }

const KernelEntry* bios_backend_kernel_entries(u32* count) {
    *count = active.kernel_entry_count;
    return active.kernel_entries;
}

const KernelPatchRange* bios_backend_patch_ranges(u32* count) {
    *count = active.patch_range_count;
    return active.patch_ranges;
}

u32 bios_selected_crc32() { return active.module ? active.image.crc32 : 0; }

void bios_backend_reset(const BuiltinBiosModuleList* list) {
    reg = BiosBackendRegistry{};
    reg.list = list;
    active = ActiveBiosBackend{};
}

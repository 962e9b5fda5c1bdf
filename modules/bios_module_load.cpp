/*
 * Brings a BIOS module library into the process and hands its compiled module to the backend
 * registry. Control runs through a fixed chain: open, resolve four exports, compare two tags, init
 * with the host tables, check the descriptor, register. A failure before registration goes through
 * one exit that closes the library and stores the reason. After registration the handle is kept in
 * a file-wide list, since the registry then points into the library. The log functions share one
 * buffer, which holds the last message for later reading.
 */
#include "modules/bios_module_load.h"

#include "compiled/game_module.h"
#include "compiled/kernel_bless.h"
#include "compiled/runtime_cells.h"
#include "core/cpu/bios_hle.h"
#include "core/cpu/faults.h"
#include "core/cpu/safe_point.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/dispatch_miss.h"
#include "core/memory/bus.h"
#include "core/memory/code_query.h"
#include "diag/rings/dispatch_tail.h"
#include "mods/mod_hooks.h"
#include "modules/bios_backend.h"
#include "modules/overlay/overlay_host.h"
#include "platform/dynlib.h"
#include "shell/frame/frame.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

struct BiosModuleLog {
    // Longer messages are cut to 511 characters, both here and on standard output.
    char last[512];
};
BiosModuleLog log_state{};

// The libraries whose modules were registered: never closed.
struct BiosModuleLibraries {
    DynlibHandle* kept[BIOS_BACKEND_SLOTS];
    u32 count;
};
BiosModuleLibraries libraries{};

using AbiFn = u32 (*)(void);
using InitFn = int (*)(const OverlayHostTable*, const BiosModuleCallbacks*);
using BackendFn = const CompiledModule* (*)(void);

// Closes the library first, so `text` must be host memory and not a string inside the library.
// Failures before the open pass a null handle.
const CompiledModule* refuse(DynlibHandle* lib, char* error, size_t capacity, const char* text) {
    if (lib) dynlib_close(lib);
    bios_module_set_reason(error, capacity, text);
    return nullptr;
}

}  // namespace

void bios_module_set_reason(char* error, size_t capacity, const char* text) {
    if (!error || capacity == 0) return;
    std::snprintf(error, capacity, "%s", text);
}

// Uses stat, so a link to a regular file counts as present, while a folder does not.
int bios_module_file_present(const char* path) {
    struct stat st{};
    return path && *path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

void bios_module_fill_callbacks(BiosModuleCallbacks* t) {
    t->struct_size = BIOS_MODULE_CALLBACKS_SIZE;
    t->fatal_overflow = cpu_overflow;
    t->fatal_break = cpu_break;
    t->fatal_misaligned = cpu_address_error;
    t->exception_return_check = cpu_exception_return_check;
    t->dispatch_miss = cpu_dispatch_miss;
    t->force_interp_at = mem_needs_interp;
    t->static_code_usable = mem_bios_code_intact;
    t->kernel_bless_at = mem_kernel_blessed;
    t->in_game_module = game_module_contains;
    t->game_entered = dispatch_game_entry_reached;
    t->note_dispatch = dispatch_on_enter_module;
    t->trace_static_target = dbg_dispatch_tail_note;
    t->reserved_hook = dbg_reserved_hook;
    t->note_segment_miss = dispatch_note_segment_miss;
    // From here on, most entries are addresses of host variables, so the module works on the live
    // values and not on a snapshot taken at load time.
    t->dispatch_override = &dispatch_override;
    t->dispatch_depth = &dispatch_depth;
    t->static_hits = &static_hits;
    t->last_static_target = &last_func_addr;
    t->bail_flattened = &bail_flattened;
    t->ram_mask = &mem_ram_mask;
    t->frame_counter = &frame_counter;
    t->mod_hooks_active = &mod_hooks_active;
    t->mod_guest_address_hook = mod_guest_address_hook;
}

const CompiledModule* bios_module_load(const char* path, char* error, size_t capacity) {
    char text[128];
    if (!bios_module_file_present(path)) return refuse(nullptr, error, capacity, "module file missing");
    std::string why;
    DynlibHandle* lib = dynlib_open(path, &why);
    if (!lib) {
        const std::string reason = "dlopen failed (" + why + ")";
        return refuse(nullptr, error, capacity, reason.c_str());
    }
    const auto abi = reinterpret_cast<AbiFn>(dynlib_symbol(lib, "psx_bios_module_abi"));
    const auto hash = reinterpret_cast<AbiFn>(dynlib_symbol(lib, "psx_bios_module_codegen_hash"));
    const auto init = reinterpret_cast<InitFn>(dynlib_symbol(lib, "psx_bios_module_init"));
    const auto backend = reinterpret_cast<BackendFn>(dynlib_symbol(lib, "psx_bios_module_backend"));
    // Checked before the first call into the library, since a missing symbol would mean a call
    // through null.
    if (!abi || !hash || !init || !backend)
        return refuse(lib, error, capacity, "not a BIOS module (exports missing)");
    // Both tags are compared before init, so a library built for another contract does not receive
    // the tables.
    if (const u32 tag = abi(); tag != BIOS_MODULE_ABI) {
        std::snprintf(text, sizeof text, "ABI tag %08x != host %08x", tag, BIOS_MODULE_ABI);
        return refuse(lib, error, capacity, text);
    }
    if (const u32 h = hash(); h != BIOS_MODULE_CODEGEN_HASH) {
        std::snprintf(text, sizeof text, "codegen hash %08x != host %08x", h, BIOS_MODULE_CODEGEN_HASH);
        return refuse(lib, error, capacity, text);
    }
    // This table is a local variable, so its address is valid for init only while this function
    // runs.
    BiosModuleCallbacks callbacks{};
    bios_module_fill_callbacks(&callbacks);
    if (!init(overlay_host_table(), &callbacks))
        return refuse(lib, error, capacity, "module init refused the callback tables");
    const CompiledModule* module = backend();
    // The image is tested first because the name and CRC logged below are read through it.
    if (!module || !module->image || !module->dispatch || !module->call)
        return refuse(lib, error, capacity, "module descriptor incomplete");
    // The last step that can fail: once the registry holds the pointer, closing the only handle
    // would leave it dangling.
    if (!bios_backend_register(module)) return refuse(lib, error, capacity, "backend registry full");
    const char* name = module->image->image_id ? module->image->image_id : "?";
    if (libraries.count < BIOS_BACKEND_SLOTS)
        libraries.kept[libraries.count++] = lib;
    else
        dynlib_close(lib);  // the same library opened again: the system keeps it loaded
    bios_module_log("loaded %s (%s, CRC %08X)", path, name, module->image->crc32);
    return module;
}

// An argument must not point into the last message, because formatting would overwrite its own
// source.
void bios_module_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(log_state.last, sizeof log_state.last, format, ap);
    va_end(ap);
    std::printf("psx_bios_module: %s\n", log_state.last);
    std::fflush(stdout);
}

// Points at the shared buffer: empty before the first message, and changed by the next one.
const char* bios_module_last_message() { return log_state.last; }

/* The records of a compiled BIOS module: the image it was built from, the
 * module with its two entries and kernel tables, and the sorted guest-to-host
 * dispatch table. C99 and C++; generated units and module libraries include
 * this header, so field order and sizes are fixed and checked. */
#ifndef KELVANE_COMPILED_MODULE_ABI_H
#define KELVANE_COMPILED_MODULE_ABI_H

#include <stddef.h>

#include "kelvane/abi.h"

#ifdef __cplusplus
#define KV_MOD_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define KV_MOD_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Identity and layout of the BIOS image a module was built from. */
typedef struct psx_bios_image {
    u32 kbless_ram_lo;      /* first RAM address of the kernel copy */
    u32 kbless_ram_hi;      /* end of the kernel copy in RAM, exclusive */
    u32 kbless_rom_off;     /* ROM offset of the kernel's source bytes */
    u32 shell_entry_phys;   /* RAM physical address of the shell copy; 0 = none */
    u32 deliver_event_ret;  /* event-delivery return anchor; 0 = none */
    u32 size;               /* ROM size in bytes */
    u32 crc32;
    u32 image_wordsum;      /* wrap-around sum of the little-endian words */
    const char* sha256;     /* 64 lower-case hexadecimal digits */
    const char* image_id;
    u32 built_in;           /* 1 compiled into the program, 0 module library */
} psx_bios_image;

typedef struct KernelEntry {
    u32 entry; /* RAM address of the entry, equal to its dispatch key */
    u32 start; /* first RAM address of the containing compiled function */
    u32 end;   /* end of that function, exclusive */
} KernelEntry;

typedef struct KernelPatchRange {
    u32 start;
    u32 end; /* exclusive */
} KernelPatchRange;

typedef void (*CompiledFn)(CpuContext* ctx);

typedef struct DispatchEntry {
    u64 key; /* physical table key; upper 32 bits zero */
    CompiledFn function;
} DispatchEntry;

typedef struct CompiledModule {
    const psx_bios_image* image;
    void (*dispatch)(CpuContext* ctx, u32 pc);
    void (*call)(CpuContext* ctx, u32 pc, u32 return_pc);
    const KernelEntry* kernel_entries;
    u32 kernel_entry_count;
    const KernelPatchRange* patch_ranges;
    u32 patch_range_count;
} CompiledModule;

/* The modules compiled into the program, in registration order; entries may
 * be null. A generated BIOS unit defines `bios_builtin_modules`. */
typedef struct BuiltinBiosModuleList {
    const CompiledModule* const* modules;
    u32 count;
} BuiltinBiosModuleList;

KV_MOD_ASSERT(offsetof(psx_bios_image, sha256) == 32, "psx_bios_image.sha256");
KV_MOD_ASSERT(offsetof(psx_bios_image, image_id) == 40, "psx_bios_image.image_id");
KV_MOD_ASSERT(offsetof(psx_bios_image, built_in) == 48, "psx_bios_image.built_in");
KV_MOD_ASSERT(sizeof(psx_bios_image) == 56, "psx_bios_image size");
KV_MOD_ASSERT(sizeof(KernelEntry) == 12, "KernelEntry size");
KV_MOD_ASSERT(sizeof(KernelPatchRange) == 8, "KernelPatchRange size");
KV_MOD_ASSERT(sizeof(DispatchEntry) == 16, "DispatchEntry size");
KV_MOD_ASSERT(offsetof(CompiledModule, kernel_entries) == 24, "CompiledModule.kernel_entries");
KV_MOD_ASSERT(offsetof(CompiledModule, kernel_entry_count) == 32, "CompiledModule.kernel_entry_count");
KV_MOD_ASSERT(offsetof(CompiledModule, patch_ranges) == 40, "CompiledModule.patch_ranges");
KV_MOD_ASSERT(offsetof(CompiledModule, patch_range_count) == 48, "CompiledModule.patch_range_count");
KV_MOD_ASSERT(sizeof(CompiledModule) == 56, "CompiledModule size");

#ifdef __cplusplus
}
#endif

#undef KV_MOD_ASSERT

#endif

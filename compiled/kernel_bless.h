/* The BIOS ROM image load and the kernel bless check: a compiled kernel
 * function may run only while its RAM copy still equals the ROM bytes it was
 * compiled from (outside the module's patch ranges). */
#ifndef KELVANE_COMPILED_KERNEL_BLESS_H
#define KELVANE_COMPILED_KERNEL_BLESS_H

#include "kelvane/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the physical RAM address is a compiled kernel entry whose function
 * bytes are unchanged. */
int mem_kernel_blessed(u32 address);

#ifdef __cplusplus
}

// Memory reset plus the 512 KiB image read into the ROM; a missing or short
// file is fatal ("FATAL: " line, exit status 1). Returns only on success.
void mem_load_bios(const char* path);
u32 mem_bios_word_sum();

// 1 when the function [s, e) differs in RAM from the ROM outside the ranges.
int mem_kernel_entry_changed(const KernelPatchRange* ranges, u32 n, const u8* ram, const u8* rom,
                             u32 window_start, u32 rom_offset, u32 s, u32 e, u64* skips);
// Forgets every verdict when [address, address + length) overlaps the window.
void mem_kernel_bless_invalidate(u32 address, u32 length);
// The RAM window of the kernel copy the check compares, empty until the
// check is configured: a store outside it leaves the verdicts alone.
struct KernelBlessWindow {
    u32 start = 0;
    u32 length = 0;
};
extern KernelBlessWindow mem_kernel_bless_window;
inline bool mem_kernel_bless_window_holds(u32 address) {
    return static_cast<u64>(address) - mem_kernel_bless_window.start < mem_kernel_bless_window.length;
}
void mem_kernel_verdicts_clear();
// Back to "not configured".
void mem_kernel_bless_reset();
int mem_is_kernel_patch_end(u32 address);

struct KernelBlessStats {
    u64 entry_count;
    u64 verdicts_blessed;
    u64 verdicts_changed;
    u64 blessed_answers;
    u64 fresh_checks;
    u64 forgotten;
    u64 patch_ranges;
    u64 patch_skips;
};
void mem_kernel_bless_stats(KernelBlessStats* out);
#endif

#endif

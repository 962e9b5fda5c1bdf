/* Runtime cells that compiled code and its dispatcher read and write, and
 * that the machine core and the diagnostics read. C and C++. */
#ifndef KELVANE_COMPILED_RUNTIME_CELLS_H
#define KELVANE_COMPILED_RUNTIME_CELLS_H

#include "kelvane/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Run-at address of the guest store performed last. */
extern u32 last_store_pc;
/* The compiled function entered last (table key or start address). */
extern u32 current_func;
/* Key of the BIOS dispatcher's last table hit. */
extern u32 last_func_addr;

/* BIOS dispatcher: activations on the host stack, table hits, and the unwind
 * towards an outer activation with its three counters. */
extern int dispatch_depth;
extern u64 static_hits;
extern int bail_pending;
extern u64 bail_first;
extern u64 bail_resolved;
extern u64 bail_flattened;
/* Bails the counters above cannot place; no path counts one yet. */
extern u64 bail_anomaly;
/* A bail into the bail table: the call site's return address and sp, the
 * wild pc the callee went to and the guest's sp there. */
void dispatch_note_bail(u32 site_ra, u32 site_sp, u32 wild_pc, u32 guest_sp);

/* The dispatcher's rare steps, one byte a cause, each kept by the writers of
 * its switches: while a half reads zero, a dispatch tests none of the
 * switches behind it. A stale nonzero byte only costs the tests. The first
 * half gates the function-entry note's rare steps, the second the pass's
 * hooks; `mod_boot`, which the function-entry note reads by itself, sits in
 * the pass half only to keep the note's half clear while a plan waits. */
typedef union DispatchRare {
    struct {
        u8 watch;     /* the dispatch watch is armed */
        u8 xlate;     /* translation capture or apply */
        u8 entry;     /* the function-entry trace's own switches */
        u8 parity;    /* the parity trace is armed */
        u8 flattened; /* a flattened bail may not be noted yet */
        u8 env;       /* the environment cache may have been reset since the trace switch was read */
        u8 spare[2];
        u8 mod_hooks; /* mod hooks are active */
        u8 override;  /* a dispatch override is installed */
        u8 mod_boot;  /* a mod plan waits for the game's boot entry */
        u8 spare2;
    } by;
    struct {
        u64 enter;
        u32 pass;
    } half;
} DispatchRare;
extern DispatchRare dispatch_rare;

/* Compiled code is in continuation form: 0 at load, set to 1 by the compiled
 * modules' static constructors. The overlay and exit-trace code know it under
 * two older names. */
extern int cps_code_form;
#define psx_cps_linked cps_code_form
#define compiled_code_form_flag cps_code_form

/* Main RAM as the RAM fast path of compiled code reads it. */
extern u8* compiled_ram;
/* The instruction cache's tag table (entry (pc & 0xFFC) / 4 equals pc when
 * the word is cached). */
extern const u32* compiled_icache_tags;
/* 1 once a tag may hold an uncached (KSEG1) word's address, which only a
 * store with the cache isolated or a loaded state can write; 0 from the
 * cache's reset while every such word misses. */
extern int cpu_icache_kseg1_tags;
/* The instruction cache's fetch switch (PSX_ICACHE): -1 unread, 0 off, 1 on. */
extern int cpu_icache_switch;
/* The load-delay setting as compiled units cache it: -1 unread, 0, 1. */
extern int compiled_load_delay;

#ifdef __cplusplus
}

// CRC-32 of the selected BIOS image record (0 when none is selected).
u32 bios_selected_crc32();
// Cells back to their load-time values (tests); cps_code_form is kept.
void compiled_cells_reset();
#endif

#endif

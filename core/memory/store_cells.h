/* The cells the quiet RAM store tests, as cells (C and C++): the bus's quick
 * store and the inline copy in compiled units (compiled/unit_routines.h)
 * read the same ones, so both refuse and accept the same stores. */
#ifndef KELVANE_CORE_MEMORY_STORE_CELLS_H
#define KELVANE_CORE_MEMORY_STORE_CELLS_H

#include "kelvane/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero while a write observer or a store trace is set, a host store is
 * under way, a diagnostic watches stores or a memory hook is on: kept by
 * their setters (mem_store_switches_changed). */
extern u32 mem_store_rare;
/* The status register the bus reads (its cache-isolation bit). */
extern const u32* mem_store_sr;
/* The title's watched word (a RAM offset, 0 for none). */
extern const u32* const mem_store_watched_word;
/* The interpreter's page map, 64 words of 32 pages. */
extern const u32* const mem_store_interp_pages;

/* The bytes of RAM storage (the bus's MEM_RAM_STORAGE): a store that would
 * cross its end wraps to its start, which only the bus makes. */
#define MEM_STORE_RAM_BYTES 0x800000u

/* The text and code notes of a store to RAM offset r of a page that one of
 * them may act on; they read none of RAM, so they may follow the bytes. */
void mem_note_code_pages(u32 r, u32 value, u32 width);

/* The cells of the kernel note of the bus's store to RAM offset r in the
 * kernel's area past the guarded words (0x10 <= r, r + width <= 0x10000),
 * which compiled units copy (kv_kernel_store): the code-dirty bitmap (page p
 * at bit p & 31 of word p >> 5), the kernel bless window's start and length
 * (two words), and the note itself, which a store to a page already marked
 * and outside the window leaves nothing to do. */
extern const u32* const mem_store_code_dirty;
extern const u32* const mem_store_bless_window;
void mem_store_kernel_note(u32 r);

#ifdef __cplusplus
}
#endif

#endif

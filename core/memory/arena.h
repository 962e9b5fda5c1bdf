// Mod memory arenas: two bump-allocated regions outside the console's RAM.
// The high arena (1 MiB) sits at physical 0x1F000000, the extension arena
// (8 MiB) at physical 0x00800000; the bus maps only their used parts.
#pragma once

#include "kelvane/types.h"

constexpr u32 MEM_HIGH_ARENA_SIZE = 0x100000;
constexpr u32 MEM_EXT_ARENA_SIZE = 0x800000;
constexpr u32 MEM_ARENA_SECTION_VERSION = 1;

// Storage and used lengths, read by the bus's region decode; written only by
// the arena module. Storage is allocated (zero-filled) at the first allocation.
struct MemArenas {
    u8* high;
    u32 high_used;
    u8* ext;
    u32 ext_used;
};
extern MemArenas mem_arenas;

// Offset of physical address p inside the extension arena's used part for an
// access of w bytes, or -1.
inline s64 mem_ext_arena_offset(u32 p, u32 w) {
    const u32 used = mem_arenas.ext_used;
    if ((p & 0x1F800000u) != 0x800000u || used > MEM_EXT_ARENA_SIZE) return -1;
    const u32 off = p - 0x800000u;
    return (off <= used && used - off >= w) ? static_cast<s64>(off) : -1;
}
// The same for the high arena (p >= 0x1F000000).
inline s64 mem_high_arena_offset(u32 p, u32 w) {
    const u32 used = mem_arenas.high_used;
    if (p < 0x1F000000u) return -1;
    const u32 off = p - 0x1F000000u;
    return (off <= used && used - off >= w) ? static_cast<s64>(off) : -1;
}

u32 mem_arena_alloc_high(u32 length, u32 alignment);
u32 mem_arena_alloc_ext(u32 length, u32 alignment);
u32 mem_dma_address(u32 dma_address);
u32 mem_ot_address(u32 guest_address);
int mem_ext_arena_contains(u32 guest_address, u32 length);

// Snapshot section 17.
u32 mem_arena_state_size();
u32 mem_arena_layout_tag();
void mem_arena_save(u8* out);
int mem_arena_section_valid(const u8* in, u32 size);
int mem_arena_load(const u8* in, u32 size);

// Render-pass copy-on-write: a store of w bytes at guest address a into an
// arena's used part saves each touched page once, then writes. Returns 1 when
// a was an arena store (written, or dropped when a page could not be saved),
// 0 when it was not an arena address.
int mem_arena_render_store(u32 address, u32 value, u32 width);
// Copies every saved page back, last saved first.
void mem_arena_rollback();
u32 mem_arena_saved_pages();
u64 mem_arena_hash();

// Empties both arenas and the copy-on-write log (tests).
void mem_arena_reset();

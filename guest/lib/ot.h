/* Ordering tables and the packet arena they link, in the GPU's linked-list
   DMA format: every node starts with a tag word, bits 24-31 the number of
   command words that follow, bits 0-23 the address of the next node
   (0xFFFFFF ends the list). The DMA walks a table from its last entry to its
   first, so entry n-1 is drawn first (far) and entry 0 last (near).
   Pure C: built for the guest and, for the tests, for the host, where the
   24-bit links are the low bits of host addresses (see ot_link). */
#ifndef KELVANE_GUEST_LIB_OT_H
#define KELVANE_GUEST_LIB_OT_H

#include <stddef.h>
#include <stdint.h>

#define OT_END 0x00FFFFFFu

static inline uint32_t ot_link(const void *p) { return (uint32_t)(uintptr_t)p & 0x00FFFFFFu; }

/* Links entry i to entry i-1 and entry 0 to the end marker: an empty table. */
void ot_clear(uint32_t *ot, size_t length);
/* Puts a packet of `words` command words (tag not counted, at most 255) at
   the front of entry `depth`, clamped to 0..length-1, so among packets of one
   entry the last one added is drawn first. */
void ot_add(uint32_t *ot, size_t length, int32_t depth, uint32_t *packet, uint32_t words);

/* A bump allocator for packets, reset each frame. */
typedef struct {
    uint32_t *base, *next, *end;
} PacketArena;

void arena_init(PacketArena *a, uint32_t *words, size_t count);
void arena_reset(PacketArena *a);
/* A packet with room for the tag and `words` command words, or 0 when full. */
uint32_t *arena_alloc(PacketArena *a, uint32_t words);

#endif

/* Ordering tables and packet arena (see ot.h). */
#include "ot.h"

/* Builds draw lists for the GPU: ot_clear must chain the table before ot_add splices in packets,
   whose space comes from arena_alloc. */
void ot_clear(uint32_t *ot, size_t length) {
    if (length == 0) return;
    ot[0] = OT_END;
    for (size_t i = 1; i < length; ++i) ot[i] = ot_link(&ot[i - 1]);
}

void ot_add(uint32_t *ot, size_t length, int32_t depth, uint32_t *packet, uint32_t words) {
    if (length == 0 || !packet) return;
    size_t i = depth < 0 ? 0 : (size_t)depth;
    if (i >= length) i = length - 1;
    /* The packet copies the entry's old link before the entry is redirected; in reverse order it
       would link to itself. */
    packet[0] = (words & 0xFFu) << 24 | (ot[i] & 0x00FFFFFFu);
    ot[i] = (ot[i] & 0xFF000000u) | ot_link(packet);
}

void arena_init(PacketArena *a, uint32_t *words, size_t count) {
    a->base = a->next = words;
    a->end = words + count;
}

void arena_reset(PacketArena *a) { a->next = a->base; }

uint32_t *arena_alloc(PacketArena *a, uint32_t words) {
    /* The tag needs one extra word: 4 command words take 5. */
    if (words > 255 || (size_t)(a->end - a->next) < (size_t)words + 1) return 0;
    uint32_t *p = a->next;
    a->next += words + 1;
    return p;
}

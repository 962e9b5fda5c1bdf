// The precise-vertex shadow (PGXP) as the GPU sees it.
#pragma once

#include "kelvane/types.h"

// One triangle of the PGXP triangle ring (80 bytes). The ring writes its own
// sequence number over `seq` and the current tracking flag into `tracking`.
struct PgxpTriangleVertex {
    u8 hit;
    u8 word_index;
    s16 x, y;
    u16 z;
    u32 word;
    s32 sub_x, sub_y;
};
struct PgxpTriangleRecord {
    u64 seq;
    u32 frame;
    u32 address;
    u8 opcode;
    u8 tracking;
    u8 pad[2];
    PgxpTriangleVertex v[3];
};
static_assert(sizeof(PgxpTriangleRecord) == 80);

int pgxp_alloc_shadow(int on);
void pgxp_set_depth_enabled(int on);
bool pgxp_depth_enabled();
// 2 exact shadow entry, 1 per-screen-position fallback, 0 none. Always fills
// sx, sy (16.16) and z.
int pgxp_resolve_vertex(u32 address, u32 word, int x, int y, s32* sx, s32* sy, u16* z);
int pgxp_probe_vertex(u32 address, u32 word, int x, int y);
// out: x, y, w and a fourth value q.
int pgxp_vertex_at(u32 address, u32 word, float out[4]);
void pgxp_count_precise_draw(int precise);
void pgxp_count_vertex_hits(int n);
void pgxp_log_triangle(const PgxpTriangleRecord* record);

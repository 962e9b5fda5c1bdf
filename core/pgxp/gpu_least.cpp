// Least form of the PGXP shadow as the GPU sees it: tracking off, no entries.
#include "core/pgxp/pgxp.h"

int pgxp_alloc_shadow(int) { return 0; }
void pgxp_set_depth_enabled(int) {}
bool pgxp_depth_enabled() { return false; }
int pgxp_resolve_vertex(u32, u32, int x, int y, s32* sx, s32* sy, u16* z) {
    *sx = static_cast<s32>(static_cast<u32>(x) << 16);
    *sy = static_cast<s32>(static_cast<u32>(y) << 16);
    *z = 0;
    return 0;
}
int pgxp_probe_vertex(u32, u32, int, int) { return 0; }
int pgxp_vertex_at(u32, u32, float*) { return 0; }
void pgxp_count_precise_draw(int) {}
void pgxp_count_vertex_hits(int) {}
void pgxp_log_triangle(const PgxpTriangleRecord*) {}

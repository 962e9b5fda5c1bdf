/* GP0 packet builders (see prim.h). */
#include "prim.h"

/* Packs primitives into GP0 words from p[1] on, leaving p[0] to ot_add. The returned count
   excludes that tag, matching what arena_alloc and ot_add expect. In textured polygons the CLUT
   rides above the first vertex's UV and the texture page above the second's. */
uint32_t prim_tex_tri(uint32_t *p, uint32_t rgb, const ScreenXY xy[3], const uint32_t uv[3],
                      uint32_t clut, uint32_t tpage) {
    p[1] = 0x24000000u | (rgb & 0xFFFFFF);
    p[2] = xy[0];
    p[3] = (uv[0] & 0xFFFF) | clut << 16;
    p[4] = xy[1];
    p[5] = (uv[1] & 0xFFFF) | tpage << 16;
    p[6] = xy[2];
    p[7] = uv[2] & 0xFFFF;
    return 7;
}

uint32_t prim_tex_quad(uint32_t *p, uint32_t rgb, const ScreenXY xy[4], const uint32_t uv[4],
                       uint32_t clut, uint32_t tpage) {
    /* Words 2 to 7 equal the triangle's, so only the command word is replaced and a fourth vertex
       appended. */
    prim_tex_tri(p, rgb, xy, uv, clut, tpage);
    p[1] = 0x2C000000u | (rgb & 0xFFFFFF);
    p[8] = xy[3];
    p[9] = uv[3] & 0xFFFF;
    return 9;
}

uint32_t prim_flat_tri(uint32_t *p, uint32_t rgb, const ScreenXY xy[3]) {
    p[1] = 0x20000000u | (rgb & 0xFFFFFF);
    p[2] = xy[0];
    p[3] = xy[1];
    p[4] = xy[2];
    return 4;
}

uint32_t prim_sprite(uint32_t *p, uint32_t tpage, int32_t x, int32_t y, uint32_t w, uint32_t h,
                     uint32_t uv, uint32_t clut, uint32_t rgb) {
    /* The mask keeps bits 0-8 and 11, so dithering and drawing to the display area are switched
       off. */
    p[1] = 0xE1000000u | (tpage & 0x9FF);
    p[2] = 0x64000000u | (rgb & 0xFFFFFF);
    p[3] = gp_xy(x, y);
    p[4] = (uv & 0xFFFF) | clut << 16;
    p[5] = (w & 0x3FF) | (h & 0x1FF) << 16;
    return 5;
}

uint32_t prim_tile(uint32_t *p, int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t rgb, int blend) {
    /* Bit 25 of the command selects semi-transparency. */
    p[1] = (blend ? 0x62000000u : 0x60000000u) | (rgb & 0xFFFFFF);
    p[2] = gp_xy(x, y);
    p[3] = (w & 0x3FF) | (h & 0x1FF) << 16;
    return 3;
}

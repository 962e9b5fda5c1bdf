/* GP0 packet builders. Each writes the command words of one primitive after
   the tag word (p[0], filled by ot_add) and returns the number of command
   words, the count ot_add needs. Pure C, built for the guest and the host. */
#ifndef KELVANE_GUEST_LIB_PRIM_H
#define KELVANE_GUEST_LIB_PRIM_H

#include <stdint.h>

/* Field encoders. */
static inline uint32_t gp_rgb(uint32_t r, uint32_t g, uint32_t b) { return (r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16; }
static inline uint32_t gp_xy(int32_t x, int32_t y) { return ((uint32_t)x & 0xFFFF) | ((uint32_t)y & 0xFFFF) << 16; }
static inline uint32_t gp_uv(uint32_t u, uint32_t v) { return (u & 0xFF) | (v & 0xFF) << 8; }
/* CLUT attribute: x in 16-halfword units, y in lines. */
static inline uint32_t gp_clut(uint32_t x, uint32_t y) { return (x >> 4 & 0x3F) | (y & 0x1FF) << 6; }
/* Texture page attribute (also the low bits of GP0(E1h)): depth 0 = 4-bit,
   1 = 8-bit, 2 = 15-bit; abr = semi-transparency mode. */
static inline uint32_t gp_tpage(uint32_t x, uint32_t y, uint32_t depth, uint32_t abr) {
    return (x >> 6 & 0xF) | (y >> 8 & 1) << 4 | (abr & 3) << 5 | (depth & 3) << 7;
}
static inline uint32_t gp_rgb15(uint32_t r, uint32_t g, uint32_t b) { return (r >> 3) | (g >> 3) << 5 | (b >> 3) << 10; }

/* Screen position of one vertex as the GTE's SXY registers hold it. */
typedef uint32_t ScreenXY;

/* Flat-shaded textured triangle (GP0 24h; 2Ch for quads with four vertices). */
uint32_t prim_tex_tri(uint32_t *p, uint32_t rgb, const ScreenXY xy[3], const uint32_t uv[3],
                      uint32_t clut, uint32_t tpage);
uint32_t prim_tex_quad(uint32_t *p, uint32_t rgb, const ScreenXY xy[4], const uint32_t uv[4],
                       uint32_t clut, uint32_t tpage);
/* Flat untextured triangle (GP0 20h). */
uint32_t prim_flat_tri(uint32_t *p, uint32_t rgb, const ScreenXY xy[3]);
/* Draw mode (GP0 E1h) followed by a textured rectangle of any size (GP0 64h),
   so the sprite carries its own texture page. */
uint32_t prim_sprite(uint32_t *p, uint32_t tpage, int32_t x, int32_t y, uint32_t w, uint32_t h,
                     uint32_t uv, uint32_t clut, uint32_t rgb);
/* Untextured rectangle (GP0 60h), semi-transparent when `blend` is set. */
uint32_t prim_tile(uint32_t *p, int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t rgb, int blend);

#endif

/* 2D on top of the scene: the MDEC still, bouncing ball sprites, and text
   from the 8x10 font (4-bit texture with its own palette). */
#include "demo.h"

#include "prim.h"

#define GLYPH_W 8
#define GLYPH_H 10

void hud_format_number(char *out, uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = (char)('0' + value % 10);
        value /= 10;
    }
    out[digits] = 0;
}

void hud_text(Frame *f, int x, int y, const char *text) {
    const uint32_t tpage = gp_tpage(FONT_X, 0, 0, 0);
    const uint32_t clut = gp_clut(FONT_CLUT_X, FONT_CLUT_Y);
    int width = 0;
    for (const char *c = text; *c; ++c, x += GLYPH_W, width += GLYPH_W) {
        if (*c <= ' ' || *c > 126) continue;
        const uint32_t cell = (uint32_t)(*c - ' ');
        uint32_t *p = arena_alloc(f->arena, 5);
        if (!p) return;
        const uint32_t uv = gp_uv(cell % 16 * GLYPH_W, cell / 16 * GLYPH_H);
        ot_add(f->ot, OT_LENGTH, OT_HUD, p, prim_sprite(p, tpage, x, y, GLYPH_W, GLYPH_H, uv, clut, 0x808080));
    }
    /* A darkened band under the line, added last so it is drawn first. */
    uint32_t *band = arena_alloc(f->arena, 4);
    if (!band) return;
    uint32_t words = prim_tile(band, x - width - 2, y - 1, (uint32_t)width + 4, GLYPH_H + 1, 0x202020, 1);
    /* Semi-transparency mode 2 (background minus foreground) darkens. */
    uint32_t *mode = arena_alloc(f->arena, 1);
    if (!mode) return;
    mode[1] = 0xE1000000u | gp_tpage(FONT_X, 0, 0, 2);
    ot_add(f->ot, OT_LENGTH, OT_HUD, band, words);
    ot_add(f->ot, OT_LENGTH, OT_HUD, mode, 1);
}

/* A position bouncing between 0 and span - 1. */
static int bounce(uint32_t t, int span) {
    const int period = 2 * (span - 1);
    const int p = (int)(t % (uint32_t)period);
    return p < span ? p : period - p;
}

void hud_sprites(Frame *f, uint32_t frame) {
    uint32_t *still = arena_alloc(f->arena, 5);
    if (still)
        ot_add(f->ot, OT_LENGTH, OT_SPRITES, still,
               prim_sprite(still, gp_tpage(STILL_X, 0, 2, 0), 320 - STILL_W - 8, 24, STILL_W, STILL_H, 0, 0,
                           0x808080));
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t *p = arena_alloc(f->arena, 5);
        if (!p) return;
        const int x = 8 + bounce(frame * (2 + i) + i * 50, 300 - 16);
        const int y = 150 + bounce(frame * (3 - i) + i * 30, 240 - 150 - 16 - 12);
        ot_add(f->ot, OT_LENGTH, OT_SPRITES, p,
               prim_sprite(p, gp_tpage(TEX_BALL_X, 0, 2, 0), x, y, 16, 16, gp_uv(0, TEX_BALL_Y), 0, 0x808080));
    }
}

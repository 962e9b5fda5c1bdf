/* Functions a render pass runs: drawing through GP0, a loop that never ends,
 * device reads the pass must trap or allow, stores the pass must filter, and
 * VRAM fills outside the pass rectangle. Each leaves marks in RAM and the
 * scratchpad, which the pass must take back. */
#include "renderpass.h"

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#define REG32(a) (*(volatile u32*)(a))
#define REG16(a) (*(volatile u16*)(a))
#define REG8(a) (*(volatile u8*)(a))

#define GP0 0x1F801810u
#define GP1 0x1F801814u
#define I_MASK 0x1F801074u
#define CDROM_STATUS 0x1F801800u
#define TIMER0_COUNT 0x1F801100u
#define SPU_MAIN_VOLUME_L 0x1F801D80u

static volatile RpParams* params(void) { return (volatile RpParams*)RP_PARAMS_ADDR; }

static void mark(void) {
    params()->runs++;
    REG32(RP_SCRATCH_ADDR) += 1;
}

static u32 xy(int x, int y) { return ((u32)(y & 0xFFFF) << 16) | (u32)(x & 0xFFFF); }

int rp_draw_quad(void) {
    volatile RpParams* p = params();
    const int x0 = p->rect_x, y0 = p->rect_y;
    const int x1 = x0 + p->rect_w - 1, y1 = y0 + p->rect_h - 1;
    mark();
    REG32(I_MASK) = 0x0001u;
    REG32(GP0) = 0xE3000000u | ((u32)y0 << 10) | (u32)x0;            /* draw area top left */
    REG32(GP0) = 0xE4000000u | ((u32)y1 << 10) | (u32)x1;            /* draw area bottom right */
    /* the view offset is relative to the rectangle's corner */
    REG32(GP0) = 0xE5000000u | (((u32)(y0 + p->view_y) & 0x7FFu) << 11) | ((u32)(x0 + p->view_x) & 0x7FFu);
    REG32(GP0) = 0x2C808080u;                                        /* textured quad, opaque */
    REG32(GP0) = xy(0, 0);
    REG32(GP0) = (0x7800u << 16) | 0x0000u;                          /* clut, uv (0, 0) */
    REG32(GP0) = xy(p->rect_w, 0);
    REG32(GP0) = (0x0008u << 16) | 0x003Fu;                          /* tpage, uv (63, 0) */
    REG32(GP0) = xy(0, p->rect_h);
    REG32(GP0) = 0x3F00u;
    REG32(GP0) = xy(p->rect_w, p->rect_h);
    REG32(GP0) = 0x3F3Fu;
    return 1;
}

void rp_spin(void) {
    mark();
    for (;;) __asm__ volatile("");
}

u32 rp_read_cdrom(void) {
    mark();
    params()->last_read = REG8(CDROM_STATUS);
    return params()->last_read;
}

u32 rp_read_timer(void) {
    mark();
    params()->last_read = REG32(TIMER0_COUNT);
    return params()->last_read;
}

void rp_store_devices(void) {
    mark();
    REG16(SPU_MAIN_VOLUME_L) = 0x3FFFu;
    REG32(GP1) = 0x00000000u;
    REG32(GP0) = 0xE1000200u; /* draw mode: dithering on */
}

void rp_fill_outside(void) {
    volatile RpParams* p = params();
    u32 i;
    mark();
    for (i = 0; i < p->fills; ++i) {
        REG32(GP0) = 0x02000000u | 0x0000FFu;  /* fill in red */
        REG32(GP0) = xy(0, (int)(i * 16));
        REG32(GP0) = xy(16, 16);
    }
}

/* The render-pass test program as the host tests see it: a table of entry
 * stubs at the load address (one jump per function, RP_ENTRY_STRIDE bytes
 * apart) and a parameter block at a fixed RAM address. C and C++. */
#ifndef KELVANE_GUEST_RENDERPASS_H
#define KELVANE_GUEST_RENDERPASS_H

#define RP_LOAD_ADDR 0x80010000u
#define RP_ENTRY_STRIDE 8u
#define RP_PARAMS_ADDR 0x800F0000u
#define RP_SCRATCH_ADDR 0x1F800000u

/* Entry indices. */
#define RP_DRAW_QUAD 0     /* a textured quad into the rectangle at the view offset */
#define RP_SPIN 1          /* never returns */
#define RP_READ_CDROM 2    /* reads the CD-ROM status register */
#define RP_READ_TIMER 3    /* reads root counter 0 */
#define RP_STORE_DEVICES 4 /* an SPU store, GP1 0x00 and a GP0 word */
#define RP_FILL_OUTSIDE 5  /* `fills` VRAM fills outside the rectangle */
#define RP_ENTRIES 6

#define RP_ENTRY(i) (RP_LOAD_ADDR + (i) * RP_ENTRY_STRIDE)

/* The parameter block (little-endian words). */
typedef struct RpParams {
    short view_x, view_y;          /* drawing offset of the quad */
    unsigned short rect_x, rect_y; /* the pass rectangle */
    unsigned short rect_w, rect_h;
    unsigned int fills;            /* fills RP_FILL_OUTSIDE makes */
    unsigned int last_read;        /* what the last read function read */
    unsigned int runs;             /* every function adds 1 */
} RpParams;

#endif

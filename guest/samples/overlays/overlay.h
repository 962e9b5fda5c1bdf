/* The overlays sample's two code images, OVL_A.BIN and OVL_B.BIN: both are
   linked at OVL_ADDR, above the program's own text, and begin with the table
   of their functions. The variants differ in their constants, so the TTY
   shows which one ran. */
#ifndef KELVANE_SAMPLE_OVERLAY_H
#define KELVANE_SAMPLE_OVERLAY_H

#define OVL_ADDR 0x80100000u
#define OVL_CAPACITY 0x2000u /* the room the program reads an image into */
#define OVL_MAGIC 0x4C56304Fu /* "O0VL" */

typedef unsigned (*OvlCallback)(unsigned x);

typedef struct OvlExports {
    unsigned magic;
    unsigned variant; /* 'A' or 'B' */
    /* A loop of multiplies, shifts and a division over n rounds. */
    unsigned (*compute)(unsigned n);
    /* A switch over k that the compiler turns into a jump table. */
    unsigned (*jump)(unsigned k, unsigned x);
    /* Calls back into the program: cb(x) twice, combined. */
    unsigned (*callback)(OvlCallback cb, unsigned x);
    /* Returns its call count plus x, kept as the immediate of an
       instruction it has already run and rewrites each call. */
    unsigned (*selfmod)(unsigned x);
} OvlExports;

#endif

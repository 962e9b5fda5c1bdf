/* One overlay image; OVL_VARIANT picks A (0) or B (1). */
#include "overlay.h"

#if OVL_VARIANT == 0
#define OVL_NAME 'A'
#define OVL_MUL 1103515245u
#define OVL_ADD 12345u
#else
#define OVL_NAME 'B'
#define OVL_MUL 22695477u
#define OVL_ADD 1u
#endif

unsigned ovl_selfmod(unsigned x); /* ovl_selfmod.S */

unsigned ovl_compute(unsigned n) {
    unsigned s = OVL_ADD, acc = 0;
    for (unsigned i = 0; i < n; ++i) {
        s = s * OVL_MUL + OVL_ADD;
        acc ^= (s >> 7) + i;
        /* i | 1 keeps the divisor from being 0 in the first round. */
        if ((s & 15) == 3) acc += s / (i | 1);
    }
    return acc;
}

unsigned ovl_jump(unsigned k, unsigned x) {
    switch (k) {
    case 0: return x + 0x10 + OVL_NAME;
    case 1: return x ^ 0x2345;
    case 2: return x * 77 + OVL_NAME;
    case 3: return (x << 3) | OVL_NAME;
    case 4: return x >> 2;
    case 5: return (x - 0x55) ^ OVL_NAME;
    case 6: return x * x + 6;
    case 7: return ~x + (OVL_NAME << 8);
    /* main.c passes k from 0 to 8, so 8 lands here. */
    default: return 0xFFFF;
    }
}

/* The callback may keep state, so the order counts. For A with x = 0 and a fresh counter in
   program_callback, first is 1, the second call gives 66 * 3 + 2 = 200, and the result is 201. */
unsigned ovl_callback(OvlCallback cb, unsigned x) {
    const unsigned first = cb(x);
    return cb(first + OVL_NAME) ^ first;
}

/* main.c reads this table at OVL_ADDR, so its section must open the image; the initialisers follow
   the field order of OvlExports. */
__attribute__((section(".text.header"), used)) const OvlExports ovl_exports = {
    OVL_MAGIC, OVL_NAME, ovl_compute, ovl_jump, ovl_callback, ovl_selfmod};

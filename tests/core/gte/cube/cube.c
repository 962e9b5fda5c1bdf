/* Transforms a cube with the GTE: RTPT for each triangle's three corners,
 * NCLIP for its winding, AVSZ3 for its ordering-table depth. Every result
 * register and FLAG goes to CUBE_RESULTS_ADDR, after a magic word and the
 * triangle count. */
#include <stdint.h>

#include "gte.h"
#include "cube_model.h"

/* The casts to 16 bits drop the sign extension, so a negative low half cannot spill into the high
   one: pair(3849, -1213) is 0xFB430F09. */
static uint32_t pair(int lo, int hi) { return (uint16_t)lo | (uint32_t)(uint16_t)hi << 16; }

int main(void) {
    volatile uint32_t* out = (volatile uint32_t*)CUBE_RESULTS_ADDR;
    int t;
    /* Coprocessor 2 has to be usable before the first GTE register move. */
    gte_enable();
    gte_ctc2(pair(cube_rotation[0][0], cube_rotation[0][1]), 0);
    gte_ctc2(pair(cube_rotation[0][2], cube_rotation[1][0]), 1);
    gte_ctc2(pair(cube_rotation[1][1], cube_rotation[1][2]), 2);
    gte_ctc2(pair(cube_rotation[2][0], cube_rotation[2][1]), 3);
    gte_ctc2((uint16_t)cube_rotation[2][2], 4);
    gte_ctc2(cube_translation[0], 5);
    gte_ctc2(cube_translation[1], 6);
    gte_ctc2(cube_translation[2], 7);
    gte_set_screen(CUBE_OFX, CUBE_OFY, CUBE_H);
    gte_set_zscale(CUBE_ZSF3, 0);
    out[0] = CUBE_MAGIC;
    out[1] = CUBE_TRIANGLES;
    /* Steps past the two header words, so the offsets below count from the triangle's own first
       word. */
    out += 2;
    for (t = 0; t < CUBE_TRIANGLES; ++t, out += CUBE_WORDS_PER_TRIANGLE) {
        const short* a = cube_vertex[cube_triangle[t][0]];
        const short* b = cube_vertex[cube_triangle[t][1]];
        const short* c = cube_vertex[cube_triangle[t][2]];
        uint32_t v;
        gte_mtc2(pair(a[0], a[1]), 0);
        gte_mtc2(a[2], 1);
        gte_mtc2(pair(b[0], b[1]), 2);
        gte_mtc2(b[2], 3);
        gte_mtc2(pair(c[0], c[1]), 4);
        gte_mtc2(c[2], 5);
        gte_rtpt();
        /* Each command rewrites FLAG, so it is read before the next one is issued. */
        gte_cfc2(v, 31);
        out[8] = v;
        gte_nclip();
        /* AVSZ3 overwrites MAC0, so the winding has to be fetched first. */
        gte_mfc2(v, 24);
        out[6] = v;
        gte_cfc2(v, 31);
        out[9] = v;
        gte_avsz3();
        gte_mfc2(v, 7);
        out[7] = v;
        gte_cfc2(v, 31);
        out[10] = v;
        /* NCLIP and AVSZ3 leave the screen positions and depths alone, so RTPT's results can be
           read last. */
        gte_mfc2(v, 12);
        out[0] = v;
        gte_mfc2(v, 13);
        out[1] = v;
        gte_mfc2(v, 14);
        out[2] = v;
        gte_mfc2(v, 17);
        out[3] = v;
        gte_mfc2(v, 18);
        out[4] = v;
        gte_mfc2(v, 19);
        out[5] = v;
    }
    return 0;
}

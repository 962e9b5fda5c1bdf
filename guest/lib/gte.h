/* GTE access: register moves and commands as inline COP2 instructions.
   Moves to the GTE (mtc2/ctc2) need two instructions before a command may
   use them, and moves from it (mfc2/cfc2) have a load delay: the macros carry
   the nops themselves, so they are safe wherever the compiler puts them. */
#ifndef KELVANE_GUEST_LIB_GTE_H
#define KELVANE_GUEST_LIB_GTE_H

#include <stdint.h>

#include "fixed.h"

/* Commands, with sf = 1 (results shifted by 12) where the command has it. */
#define GTE_RTPS 0x0180001
#define GTE_RTPT 0x0280030
#define GTE_NCLIP 0x1400006
#define GTE_AVSZ3 0x158002D
#define GTE_AVSZ4 0x168002E
/* MVMVA: sf, mx (0 rotation, 1 light, 2 colour), v (0-2 V0-V2, 3 IR),
   cv (0 translation, 1 background colour, 2 far colour, 3 none), lm. */
#define GTE_MVMVA(sf, mx, v, cv, lm) \
    (0x0400012 | (sf) << 19 | (mx) << 17 | (v) << 15 | (cv) << 13 | (lm) << 10)

#define GTE_STR_(x) #x
#define GTE_STR(x) GTE_STR_(x)
#define gte_command(cmd) __asm__ volatile("nop\n\tnop\n\tcop2 " GTE_STR(cmd))

#define gte_mtc2(value, reg) __asm__ volatile("mtc2 %0, $" GTE_STR(reg) : : "r"((uint32_t)(value)))
#define gte_ctc2(value, reg) __asm__ volatile("ctc2 %0, $" GTE_STR(reg) : : "r"((uint32_t)(value)))
#define gte_mfc2(out, reg) __asm__ volatile("mfc2 %0, $" GTE_STR(reg) "\n\tnop" : "=r"(out))
#define gte_cfc2(out, reg) __asm__ volatile("cfc2 %0, $" GTE_STR(reg) "\n\tnop" : "=r"(out))

/* Sets SR.CU2 so COP2 instructions run. */
static inline void gte_enable(void) {
    uint32_t sr;
    __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
    sr |= 0x40000000u;
    __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" : : "r"(sr));
}

/* Screen offset (pixels), projection plane distance H, AVSZ3/AVSZ4 factors. */
static inline void gte_set_screen(int32_t ofx, int32_t ofy, uint32_t h) {
    gte_ctc2((uint32_t)ofx << 16, 24);
    gte_ctc2((uint32_t)ofy << 16, 25);
    gte_ctc2(h, 26);
}
static inline void gte_set_zscale(int32_t zsf3, int32_t zsf4) {
    gte_ctc2(zsf3, 29);
    gte_ctc2(zsf4, 30);
}

/* Rotation matrix (RT) and translation (TR). */
static inline void gte_set_matrix(const Matrix *m) {
    gte_ctc2((uint16_t)m->m[0][0] | (uint32_t)(uint16_t)m->m[0][1] << 16, 0);
    gte_ctc2((uint16_t)m->m[0][2] | (uint32_t)(uint16_t)m->m[1][0] << 16, 1);
    gte_ctc2((uint16_t)m->m[1][1] | (uint32_t)(uint16_t)m->m[1][2] << 16, 2);
    gte_ctc2((uint16_t)m->m[2][0] | (uint32_t)(uint16_t)m->m[2][1] << 16, 3);
    gte_ctc2((uint16_t)m->m[2][2], 4);
    gte_ctc2(m->t[0], 5);
    gte_ctc2(m->t[1], 6);
    gte_ctc2(m->t[2], 7);
}

/* V0..V2 from three vertices. */
static inline void gte_load_v3(const SVec *a, const SVec *b, const SVec *c) {
    gte_mtc2((uint16_t)a->x | (uint32_t)(uint16_t)a->y << 16, 0);
    gte_mtc2(a->z, 1);
    gte_mtc2((uint16_t)b->x | (uint32_t)(uint16_t)b->y << 16, 2);
    gte_mtc2(b->z, 3);
    gte_mtc2((uint16_t)c->x | (uint32_t)(uint16_t)c->y << 16, 4);
    gte_mtc2(c->z, 5);
}
static inline void gte_load_v0(const SVec *a) {
    gte_mtc2((uint16_t)a->x | (uint32_t)(uint16_t)a->y << 16, 0);
    gte_mtc2(a->z, 1);
}

static inline void gte_rtpt(void) { gte_command(GTE_RTPT); }
static inline void gte_rtps(void) { gte_command(GTE_RTPS); }
static inline void gte_nclip(void) { gte_command(GTE_NCLIP); }
static inline void gte_avsz3(void) { gte_command(GTE_AVSZ3); }
/* SZ1..SZ3: the depths of the last RTPT's three vertices. */
static inline void gte_store_sz3(uint32_t *z) {
    __asm__ volatile("swc2 $17, 0(%0)\n\tswc2 $18, 4(%0)\n\tswc2 $19, 8(%0)" : : "r"(z) : "memory");
}
/* V0 rotated and translated (RT * V0 + TR) into MAC1..3 / IR1..3. */
static inline void gte_rt_v0_tr(void) { gte_command(GTE_MVMVA(1, 0, 0, 0, 0)); }

/* Results. The stores (swc2) wait for a running command themselves. */
static inline void gte_store_sxy3(uint32_t *xy) {
    __asm__ volatile("swc2 $12, 0(%0)\n\tswc2 $13, 4(%0)\n\tswc2 $14, 8(%0)" : : "r"(xy) : "memory");
}
static inline int32_t gte_mac0(void) {
    int32_t v;
    gte_mfc2(v, 24);
    return v;
}
static inline int32_t gte_otz(void) {
    int32_t v;
    gte_mfc2(v, 7);
    return v;
}
static inline void gte_mac123(LVec *out) {
    int32_t x, y, z;
    gte_mfc2(x, 25);
    gte_mfc2(y, 26);
    gte_mfc2(z, 27);
    out->x = x;
    out->y = y;
    out->z = z;
}
static inline uint32_t gte_flag(void) {
    uint32_t v;
    gte_cfc2(v, 31);
    return v;
}

#endif

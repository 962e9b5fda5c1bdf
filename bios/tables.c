/* The A, B and C function tables, built from kernel_table.inc, which names a
   function for every slot (the table tests check that none is missing). The
   A table is built at its fixed place at RAM 0x200; the B and C tables live
   in kernel RAM (B(57h) / B(56h) return their addresses). */
#include "internal.h"

u32 k_b_table[K_B_COUNT];
u32 k_c_table[K_C_COUNT];

u32 k_return_zero(void) { return 0; }
u32 k_get_b_table(void) { return (u32)k_b_table; }
u32 k_get_c_table(void) { return (u32)k_c_table; }

/* The three tables as the list gives them, in ROM; the boot code copies them
   into RAM (programs may change entries there). */
#define K(table, first, last, fn, kind, name) K_SLOT_##table(first, last, fn)
#define K_SLOT(first, last, fn) [first ... last] = (u32)(fn),
#define K_SLOT_A(first, last, fn) K_SLOT(first, last, fn)
#define K_SLOT_B(first, last, fn)
#define K_SLOT_C(first, last, fn)
static const u32 a_slots[K_A_COUNT] = {
#include "kernel_table.inc"
};
#undef K_SLOT_A
#undef K_SLOT_B
#define K_SLOT_A(first, last, fn)
#define K_SLOT_B(first, last, fn) K_SLOT(first, last, fn)
static const u32 b_slots[K_B_COUNT] = {
#include "kernel_table.inc"
};
#undef K_SLOT_B
#undef K_SLOT_C
#define K_SLOT_B(first, last, fn)
#define K_SLOT_C(first, last, fn) K_SLOT(first, last, fn)
static const u32 c_slots[K_C_COUNT] = {
#include "kernel_table.inc"
};
#undef K

/* Copies n words (a multiple of 4), four at a time. */
static void copy_slots(volatile u32 *dst, const u32 *src, u32 n) {
    for (; n; n -= 4, dst += 4, src += 4) {
        const u32 w0 = src[0], w1 = src[1], w2 = src[2], w3 = src[3];
        dst[0] = w0;
        dst[1] = w1;
        dst[2] = w2;
        dst[3] = w3;
    }
}

void k_install_tables(void) {
    copy_slots((volatile u32 *)(0x80000000u | K_A_TABLE), a_slots, K_A_COUNT);
    copy_slots(k_b_table, b_slots, K_B_COUNT);
    copy_slots(k_c_table, c_slots, K_C_COUNT);
}

/* C(1Ch) AdjustA0Table: the file and console functions of the B table also
   serve their A slots. */
void k_adjust_a0_table(void) {
    volatile u32 *a = (volatile u32 *)(0x80000000u | K_A_TABLE);
    for (u32 i = 0; i <= 9; ++i) a[i] = k_b_table[0x32 + i];
    for (u32 i = 0; i <= 3; ++i) a[0x3B + i] = k_b_table[0x3C + i];
}

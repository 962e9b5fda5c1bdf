/* The A, B and C function tables, built from kernel_table.inc (every slot
   with its function). The A table is copied to its fixed place at RAM 0x200;
   the B and C tables live in kernel RAM (B(57h) / B(56h) return their
   addresses). A slot the list missed would keep k_unimpl_*, which logs its
   number and returns 0. */
#include "internal.h"

u32 k_b_table[K_B_COUNT];
u32 k_c_table[K_C_COUNT];

u32 k_return_zero(void) { return 0; }
u32 k_get_b_table(void) { return (u32)k_b_table; }
u32 k_get_c_table(void) { return (u32)k_c_table; }

enum { TABLE_A, TABLE_B, TABLE_C };

static const struct {
    u8 table, first, last;
    u32 fn;
} entries[] = {
#define K(table, first, last, fn, kind, name) {TABLE_##table, first, last, (u32)(fn)},
#include "kernel_table.inc"
#undef K
};

void k_install_tables(void) {
    volatile u32 *a = (volatile u32 *)(0x80000000u | K_A_TABLE);
    for (u32 i = 0; i < K_A_COUNT; ++i) a[i] = (u32)k_unimpl_a;
    for (u32 i = 0; i < K_B_COUNT; ++i) k_b_table[i] = (u32)k_unimpl_b;
    for (u32 i = 0; i < K_C_COUNT; ++i) k_c_table[i] = (u32)k_unimpl_c;
    for (u32 i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
        volatile u32 *t = entries[i].table == TABLE_A ? a
                        : entries[i].table == TABLE_B ? k_b_table : k_c_table;
        for (u32 n = entries[i].first; n <= entries[i].last; ++n) t[n] = entries[i].fn;
    }
}

/* C(1Ch) AdjustA0Table: the file and console functions of the B table also
   serve their A slots. */
void k_adjust_a0_table(void) {
    volatile u32 *a = (volatile u32 *)(0x80000000u | K_A_TABLE);
    for (u32 i = 0; i <= 9; ++i) a[i] = k_b_table[0x32 + i];
    for (u32 i = 0; i <= 3; ++i) a[0x3B + i] = k_b_table[0x3C + i];
}

/* Threads: the TCB table named by the table of tables (0x110 / 0x114) and the
   process control block (0x108) whose first word is the current TCB. Handles
   are 0xFF000000 + index. Switching is SYSCALL 3 (ChangeThread), done by the
   exception handler; this file only manages the table. */
#include "kernel.h"

static Tcb *tcb_table(u32 *count) {
    u32 base = K_WORD(K_TOT + TOT_TCB);
    u32 size = K_WORD(K_TOT + TOT_TCB + 4);
    *count = base ? size / TCB_SIZE : 0;
    return (Tcb *)K_PTR(base);
}

s32 k_free_tcb_slot(void) {
    u32 count;
    Tcb *table = tcb_table(&count);
    for (u32 i = 0; i < count; ++i)
        if (table[i].status == TCB_FREE) return (s32)i;
    return -1;
}

u32 k_open_thread(u32 pc, u32 sp, u32 gp) {
    s32 slot = k_free_tcb_slot();
    if (slot < 0) return 0xFFFFFFFFu;
    u32 count;
    Tcb *t = &tcb_table(&count)[slot];
    t->status = TCB_USED;
    t->mode = 0x1000;
    t->epc = pc;
    t->reg[29] = sp;
    t->reg[30] = sp;
    t->reg[28] = gp;
    /* A fresh thread starts with interrupts enabled once it is switched to
       (IEp and IM2 set, the status stack pushed as an exception leaves it) and
       with the GTE usable: the same state the boot thread runs in. */
    t->sr = 0x40000404u;
    return 0xFF000000u | (u32)slot;
}

u32 k_close_thread(u32 handle) {
    u32 count;
    Tcb *table = tcb_table(&count);
    u32 index = handle & 0xFFFF;
    if (index < count) table[index].status = TCB_FREE;
    return 1;
}

u32 k_tcb_address(u32 handle) {
    u32 count;
    tcb_table(&count);
    u32 index = handle & 0xFFFF;
    return index < count ? K_WORD(K_TOT + TOT_TCB) + index * TCB_SIZE : 0;
}

Tcb *k_current_tcb(void) {
    u32 pcb = K_WORD(K_TOT + TOT_PCB);
    return pcb ? (Tcb *)K_PTR(*(volatile u32 *)K_PTR(pcb)) : 0;
}

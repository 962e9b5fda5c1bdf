/* Exceptions and interrupts: the four priority chains the exception handler
   runs, the syscall element, the root-counter and VBlank elements, the default
   interrupt element, the exit buffer (ResetEntryInt / HookEntryInt) and the
   root-counter functions of the B table. */
#include "internal.h"

#define EXC_STACK_SIZE 0x1000
u32 k_exception_stack[EXC_STACK_SIZE / 4] __attribute__((aligned(8)));
/* Named for the handler's "la sp"; 16 bytes of room above for the callee. */
extern u32 k_exception_stack_top[];
__asm__(".globl k_exception_stack_top\n"
        ".set k_exception_stack_top, k_exception_stack + 0x1000 - 0x10\n");

u32 k_default_exit[JB_SIZE / 4];
u32 *k_exit_buffer;

static u32 rcnt_clear[4] = {1, 1, 1, 1};
static u32 irq_auto_ack;

typedef u32 (*ElemFn)(u32);

static IntrElem elem_syscall, elem_default, elem_vblank, elem_timer[3];

/* Class of the default element's event for each IRQ (IRQ 6 reports timer 2 as
   the console's kernel does). */
static const u32 default_class[11] = {
    0xF0000001, 0xF0000002, 0xF0000003, 0xF0000004, 0xF0000005, 0xF0000006,
    0xF0000006, 0xF0000008, 0xF000000B, 0xF0000009, 0xF000000A};

void k_call_handler(u32 handler, u32 cls, u32 spec) {
    ((void (*)(u32, u32))handler)(cls, spec);
}

static void unresolved(Tcb *t, u32 code) {
    u32 badv;
    __asm__ volatile("mfc0 %0, $8" : "=r"(badv));
    k_printf("\nkernel: unresolved exception %d at EPC %08x (BadVaddr %08x, SR %08x)\n", code,
             t->epc, badv, t->sr);
    if (code == 9) {
        u32 at = t->epc + ((t->cause & 0x80000000u) ? 4 : 0);
        k_printf("kernel: break code 0x%x\n", (*(u32 *)at >> 6) & 0xFFFFF);
    }
    for (int r = 1; r < 32; r += 4)
        k_printf("  r%02d %08x %08x %08x %08x\n", r, t->reg[r], t->reg[r + 1],
                 r + 2 < 32 ? t->reg[r + 2] : 0, r + 3 < 32 ? t->reg[r + 3] : 0);
    k_deliver_event(0xF0000010, 0x1000);
    k_system_error('E', code);
}

void k_exception(void) {
    Tcb *t = k_current_tcb();
    u32 code = (t->cause >> 2) & 0x1F;
    if (code != 0 && code != 8) unresolved(t, code);
    u32 excb = K_WORD(K_TOT + TOT_EXCB);
    for (u32 prio = 0; prio < 4; ++prio) {
        IntrElem *e = (IntrElem *)(*(volatile u32 *)(excb + prio * 8));
        while (e) {
            IntrElem *next = (IntrElem *)e->next;
            if (e->first) {
                u32 v = ((ElemFn)e->first)(0);
                if (v && e->second) ((ElemFn)e->second)(v);
            }
            e = next;
        }
    }
}

u32 k_sys_enq_int_rp(u32 prio, IntrElem *elem) {
    if (prio > 3 || !elem) return 0;
    u32 *head = (u32 *)(K_WORD(K_TOT + TOT_EXCB) + prio * 8);
    k_sys_deq_int_rp(prio, elem);  /* never twice in a chain */
    elem->next = *head;
    *head = (u32)elem;
    return 1;
}

u32 k_sys_deq_int_rp(u32 prio, IntrElem *elem) {
    if (prio > 3 || !elem) return 0;
    u32 *link = (u32 *)(K_WORD(K_TOT + TOT_EXCB) + prio * 8);
    for (u32 guard = 0; *link && guard < 256; ++guard) {
        IntrElem *e = (IntrElem *)*link;
        if ((*link & 0x1FFFFFFF) == ((u32)elem & 0x1FFFFFFF)) {
            *link = e->next;
            return 1;
        }
        link = &e->next;
    }
    return 0;
}

/* ---- priority 0: system calls ---- */
static u32 syscall_first(u32 unused) {
    (void)unused;
    Tcb *t = k_current_tcb();
    if (((t->cause >> 2) & 0x1F) != 8) return 0;
    u32 fn = t->reg[4];
    t->epc += 4;
    switch (fn) {
    case 0: break;
    case 1:
        t->reg[2] = (t->sr & 0x404) == 0x404;
        t->sr &= ~0x404u;
        break;
    case 2: t->sr |= 0x404; break;
    case 3: {
        u32 target = t->reg[5];
        u32 base = K_WORD(K_TOT + TOT_TCB), size = K_WORD(K_TOT + TOT_TCB + 4);
        u32 off = (target & 0x1FFFFFFF) - (base & 0x1FFFFFFF);
        t->reg[2] = 1;
        if (off < size && off % TCB_SIZE == 0)
            *(volatile u32 *)K_WORD(K_TOT + TOT_PCB) = base + off;
        break;
    }
    default: k_deliver_event(0xF0000010, 0x4000); break;
    }
    k_return_from_exception();
}

void k_enqueue_syscall_handler(u32 prio) {
    elem_syscall.first = (u32)syscall_first;
    elem_syscall.second = 0;
    k_sys_enq_int_rp(prio, &elem_syscall);
}

/* ---- priority 1: root counters and VBlank ---- */
static void counter_irq(u32 t, u32 bit) {
    k_deliver_event(0xF2000000u + t, 0x0002);
    if (rcnt_clear[t]) {
        I_STAT = ~bit;
        k_return_from_exception();
    }
}

static u32 timer_first(u32 t) {
    u32 bit = 0x10u << t;
    if (I_STAT & I_MASK & bit) counter_irq(t, bit);
    return 0;
}
static u32 timer0_first(u32 u) { (void)u; return timer_first(0); }
static u32 timer1_first(u32 u) { (void)u; return timer_first(1); }
static u32 timer2_first(u32 u) { (void)u; return timer_first(2); }

/* One VBlank routine serves the pads and the counter-3 event, so an early
   return for the counter never starves the pad driver. */
static inline __attribute__((always_inline)) u32 vblank_serve(void (*pads)(void)) {
    if (!(I_STAT & I_MASK & 1)) return 0;
    if (k_pad_started) pads();
    k_deliver_event(0xF2000003, 0x0002);
    if ((k_pad_started && k_pad_clear_flag) || rcnt_clear[3]) I_STAT = ~1u;
    if (rcnt_clear[3]) k_return_from_exception();
    return 0;
}

static u32 vblank_first(u32 unused) {
    (void)unused;
    return vblank_serve(k_pad_vblank);
}

/* The routine once PAD_init2 started the older pad interface: the pads'
   part also stores PAD_dr's word. Programs that never call PAD_init2 keep
   the plain routine, step for step. */
static u32 vblank_pad_word_first(u32 unused) {
    (void)unused;
    return vblank_serve(k_pad_word_vblank);
}

void k_vblank_stores_pad_word(void) { elem_vblank.first = (u32)vblank_pad_word_first; }

void k_enqueue_timer_vblank(u32 prio) {
    static const ElemFn timers[3] = {timer0_first, timer1_first, timer2_first};
    for (u32 t = 0; t < 3; ++t) {
        elem_timer[t].first = (u32)timers[t];
        elem_timer[t].second = 0;
        k_sys_enq_int_rp(prio, &elem_timer[t]);
    }
    elem_vblank.first = (u32)vblank_first;
    elem_vblank.second = 0;
    k_sys_enq_int_rp(prio, &elem_vblank);
}

u32 k_change_clear_rcnt(u32 t, u32 flag) {
    if (t > 3) return 0;
    u32 old = rcnt_clear[t];
    rcnt_clear[t] = flag;
    return old;
}

/* ---- priority 3: default element ---- */
static u32 default_first(u32 unused) {
    (void)unused;
    u32 pending = I_STAT & I_MASK;
    for (u32 n = 0; n < 11; ++n) {
        if (!(pending & (1u << n))) continue;
        k_deliver_event(default_class[n], 0x1000);
        if (irq_auto_ack & (1u << n)) I_STAT = ~(1u << n);
    }
    return 0;
}

void k_init_def_int(u32 prio) {
    elem_default.first = (u32)default_first;
    elem_default.second = 0;
    k_sys_enq_int_rp(prio, &elem_default);
}

void k_set_irq_auto_ack(u32 irq, u32 flag) {
    if (irq > 10) return;
    if (flag) irq_auto_ack |= 1u << irq;
    else irq_auto_ack &= ~(1u << irq);
}

/* ---- exit buffer ---- */
u32 k_reset_entry_int(void) {
    k_memset(k_default_exit, 0, sizeof k_default_exit);
    k_default_exit[JB_RA / 4] = (u32)k_return_from_exception;
    k_default_exit[JB_SP / 4] = (u32)k_exception_stack_top - 4;
    k_exit_buffer = k_default_exit;
    return (u32)k_default_exit;
}

void k_hook_entry_int(u32 *buf) { k_exit_buffer = buf ? buf : k_default_exit; }

/* ---- root counters (B(02h)..B(06h)) ---- */
#define RCNT(t, reg) REG32(0x1F801100 + (t) * 0x10 + (reg))

u32 k_init_timer(u32 t, u32 target, u32 flags) {
    if (t > 2) return 0;
    RCNT(t, 4) = 0;
    RCNT(t, 8) = target;
    u32 mode = 0x0048;
    if (flags & 0x10) mode |= 0x0001;
    if (!(flags & 0x01)) mode |= 0x0100;
    if (flags & 0x1000) mode |= 0x0010;
    RCNT(t, 4) = mode;
    return 1;
}

u32 k_get_timer(u32 t) { return t > 2 ? 0 : RCNT(t, 0) & 0xFFFF; }

u32 k_enable_timer_irq(u32 t) {
    if (t > 3) return 0;
    I_MASK |= t == 3 ? 1u : 0x10u << t;
    return 1;
}

u32 k_disable_timer_irq(u32 t) {
    if (t <= 3) I_MASK &= ~(t == 3 ? 1u : 0x10u << t);
    return 1;
}

u32 k_restart_timer(u32 t) {
    if (t > 2) return 0;
    RCNT(t, 0) = 0;
    return 1;
}

/* ChangeTh (B(10h)): SYSCALL 3 with the TCB's address; an invalid handle
   changes nothing. The result, 1, is what the thread sees once it runs again
   (whoever carries out the switch). */
u32 k_change_thread(u32 handle) {
    u32 tcb = k_tcb_address(handle);
    if (!tcb) return 0;
    k_change_thread_sys(tcb);
    return 1;
}

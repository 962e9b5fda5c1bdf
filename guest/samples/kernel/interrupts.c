/* Events (a handler called from a root-counter interrupt, a program's own
   event class), threads, an interrupt chain element that counts VBlanks,
   measured against a root counter that counts scan lines, and an exit hook
   (HookEntryInt) that takes the VBlank the kernel leaves pending. */
#include "sample.h"

#define RCNT2_CLASS 0xF2000002u
#define USER_CLASS 0xF3000001u
#define USER_SPEC 0x0010
#define RCNT_IRQ_AT_TARGET 0x1000
#define RCNT_HBLANK_CLOCK 0x0000  /* counter 1: source bit clear = scan lines */

static volatile int rcnt2_calls;
static void rcnt2_handler(void) { ++rcnt2_calls; }

void sample_events(void) {
    k_EnterCriticalSection();
    const unsigned rc = k_OpenEvent(RCNT2_CLASS, K_EVSP_INT, K_EVMD_INTR, rcnt2_handler);
    k_EnableEvent(rc);
    k_SetRCnt(2, 0x4000, RCNT_IRQ_AT_TARGET);
    k_StartRCnt(2);
    k_ExitCriticalSection();
    for (int spins = 0; rcnt2_calls < 5 && spins < 0x1000000; ++spins) {}
    k_EnterCriticalSection();
    k_StopRCnt(2);
    const int ready = k_TestEvent(rc);
    k_CloseEvent(rc);
    k_ExitCriticalSection();
    k_printf("events: root counter 2 called its handler %s, TestEvent %d\n",
             rcnt2_calls >= 5 ? "5 times and more" : "too seldom", ready);

    const unsigned ev = k_OpenEvent(USER_CLASS, USER_SPEC, K_EVMD_NOINTR, 0);
    k_DeliverEvent(USER_CLASS, USER_SPEC);
    const int while_disabled = k_TestEvent(ev);
    k_EnableEvent(ev);
    k_DeliverEvent(USER_CLASS, USER_SPEC);
    const int delivered = k_TestEvent(ev);
    const int again = k_TestEvent(ev);
    k_DeliverEvent(USER_CLASS, USER_SPEC);
    k_UnDeliverEvent(USER_CLASS, USER_SPEC);
    const int undelivered = k_TestEvent(ev);
    k_DeliverEvent(USER_CLASS, USER_SPEC);
    const int waited = k_WaitEvent(ev);
    k_DisableEvent(ev);
    const int disabled = k_WaitEvent(ev);
    const int closed = k_CloseEvent(ev);
    k_printf("events: own class while disabled %d, delivered %d then %d, undelivered %d, WaitEvent %d, "
             "disabled %d, CloseEvent %d\n",
             while_disabled, delivered, again, undelivered, waited, disabled, closed);
}

#define MAIN_THREAD 0xFF000000u
static unsigned worker_stack[256];
static volatile int worker_steps;

static void worker(void) {
    for (;;) {
        ++worker_steps;
        k_printf("threads: worker step %d\n", worker_steps);
        k_ChangeThread(MAIN_THREAD);
    }
}

void sample_threads(void) {
    const unsigned h = k_OpenThread(worker, (unsigned)&worker_stack[252], 0);
    k_printf("threads: OpenTh %08x\n", h);
    for (int i = 0; i < 2; ++i) {
        const int r = k_ChangeThread(h);
        k_printf("threads: back in main, ChangeTh %d\n", r);
    }
    k_printf("threads: CloseTh %d\n", k_CloseThread(h));
}

static volatile unsigned vblanks;
static int is_vblank(void) { return (int)(I_STAT & I_MASK & 1); }
static int count_vblank(int pending) {
    (void)pending;
    ++vblanks;
    return 0;
}
static struct KIntrElem vblank_counter = {0, count_vblank, is_vblank, 0};

void sample_interrupt_chain(void) {
    k_SetRCnt(1, 0xFFFF, RCNT_HBLANK_CLOCK);
    k_EnterCriticalSection();
    k_SysEnqIntRP(0, &vblank_counter);
    k_ExitCriticalSection();
    for (unsigned v = vblanks, spins = 0; vblanks == v && spins < 0x1000000; ++spins) {}
    k_ResetRCnt(1);
    const unsigned start = vblanks;
    for (unsigned spins = 0; vblanks - start < 10 && spins < 0x1000000; ++spins) {}
    const unsigned lines = k_GetRCnt(1);
    k_EnterCriticalSection();
    k_SysDeqIntRP(0, &vblank_counter);
    k_ExitCriticalSection();
    const unsigned counted = vblanks - start;
    const unsigned per_frame = (GPU_STAT & (1u << 20)) ? 314 : 263;  /* PAL or NTSC */
    k_printf("chain: %u VBlanks counted while the scan-line counter ran %u frames\n", counted,
             (lines + per_frame / 2) / per_frame);
    wait_vblanks(3);
    k_printf("chain: after SysDeqIntRP the count stays %u\n", vblanks - start);
}

/* The exit hook as SDK programs set it up: VBlank left pending by the kernel
   (ChangeClearRCnt(3, 0)), a buffer in setjmp layout whose ra is the hook and
   whose sp is a stack of its own; the hook acknowledges and returns from the
   exception. */
static unsigned hook_buf[12];
static unsigned hook_stack[256];
static volatile int hook_runs;

static void exit_hook(void) {
    ++hook_runs;
    I_STAT = ~1u;
    k_ReturnFromException();
}

void sample_exit_hook(void) {
    k_EnterCriticalSection();
    const int old = k_ChangeClearRCnt(3, 0);
    hook_buf[0] = (unsigned)exit_hook;
    hook_buf[1] = (unsigned)&hook_stack[252];
    hook_buf[2] = hook_buf[1];
    k_HookEntryInt(hook_buf);
    k_ExitCriticalSection();
    wait_vblanks(1);
    const int start = hook_runs;
    wait_vblanks(5);
    const int runs = hook_runs - start;
    k_EnterCriticalSection();
    k_ResetEntryInt();
    k_ChangeClearRCnt(3, old);
    k_ExitCriticalSection();
    k_printf("exit hook: ChangeClearRCnt(3, 0) gave %d, the hook ran %d times in 5 VBlanks\n", old, runs);
}

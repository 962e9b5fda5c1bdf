/* kernel: the families in order; the program ends in SystemError, whose
   message is the last line it causes. */
#include "sample.h"

static unsigned vblank_event;

void wait_vblanks(int n) {
    for (int seen = 0, spins = 0; seen < n && spins < 0x1000000; ++spins)
        if (k_TestEvent(vblank_event)) ++seen;
}

/* What the kernel says about itself: its date, flags and RAM size, the
   configuration SYSTEM.CNF gave, and where its exception handler is. */
void sample_system(void) {
    unsigned events, threads, stack;
    k_GetConf(&events, &threads, &stack);
    k_printf("system: GetSystemInfo %08x %u %u, GetConf %x %x %08x, C0 table entry 6 %08x\n",
             k_GetSystemInfo(0), k_GetSystemInfo(1), k_GetSystemInfo(5), events, threads, stack,
             k_GetC0Table()[6]);
}

int main(void) {
    /* A program started from the disc begins inside a critical section. */
    vblank_event = k_OpenEvent(K_EV_RCNT3, K_EVSP_INT, K_EVMD_NOINTR, 0);
    k_EnableEvent(vblank_event);
    k_StartRCnt(3);
    k_ExitCriticalSection();

    sample_system();
    sample_numbers();
    sample_strings();
    sample_memory_functions();
    sample_sorting();
    sample_heap();
    sample_setjmp();
    sample_flush_cache();
    sample_events();
    sample_threads();
    sample_interrupt_chain();
    sample_exit_hook();
    sample_gpu();
    sample_pads();
    sample_cards();
    sample_cdrom();
    sample_exec();
    k_SystemError('B', 0x123);
    return 0;
}

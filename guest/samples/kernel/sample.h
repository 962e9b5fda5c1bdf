/* kernel: a program that calls the kernel's functions family by family, the
   way programs written for the console's kernel do, and prints each result on
   the TTY (printf, A(3Fh)). Expected lines are in the end-to-end test that runs
   it; the families are in main.c, text.c, memory.c, interrupts.c and
   devices.c. */
#ifndef KELVANE_SAMPLE_KERNEL_H
#define KELVANE_SAMPLE_KERNEL_H

#include "hw.h"
#include "kernel.h"

/* Waits for n VBlanks (the kernel's "root counter 3" event). */
void wait_vblanks(int n);

void sample_numbers(void);
void sample_strings(void);
void sample_memory_functions(void);
void sample_sorting(void);
void sample_heap(void);
void sample_setjmp(void);
void sample_flush_cache(void);
void sample_events(void);
void sample_threads(void);
void sample_interrupt_chain(void);
void sample_exit_hook(void);
void sample_gpu(void);
void sample_pads(void);
void sample_cards(void);
void sample_cdrom(void);
void sample_exec(void);
void sample_system(void);

#endif

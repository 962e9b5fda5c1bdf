// The interrupt controller: I_STAT, I_MASK and the Cause IP2 mirror.
#pragma once

#include "kelvane/types.h"

enum IrqLine : int {
    IRQ_VBLANK = 0,
    IRQ_GPU = 1,
    IRQ_CDROM = 2,
    IRQ_DMA = 3,
    IRQ_TIMER0 = 4,
    IRQ_TIMER1 = 5,
    IRQ_TIMER2 = 6,
    IRQ_SIO0 = 7,
    IRQ_SIO1 = 8,
    IRQ_SPU = 9,
    IRQ_LIGHTPEN = 10,
};

// Sets I_STAT bit `line`, updates Cause bit 10 and records a device event.
void irq_raise(int line, u32 detail);
// Recomputes Cause bit 10 = (I_STAT & I_MASK & 0x7FF) != 0.
void irq_update_cause();
// Publishes the context's Cause register and recomputes IP2 at once.
void irq_set_cause_pointer(u32* cause);
// I_STAT and I_MASK to 0 (the cause pointer stays published), and the
// exception delivery and VBlank accumulator back to their start.
void irq_reset();

// The registers themselves. The I/O dispatch's acknowledge and mask stores
// write them; they do not recompute IP2 (their callers do).
u32 irq_stat();
u32 irq_mask();
void irq_set_stat(u32 value);
void irq_set_mask(u32 value);

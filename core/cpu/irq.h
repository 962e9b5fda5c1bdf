// Interrupt lines as devices raise them.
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
// Recomputes the pending interrupt from I_STAT and I_MASK.
void irq_update_cause();

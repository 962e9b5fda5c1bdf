/* I_STAT and I_MASK as cells: the interrupt controller owns them; compiled
 * units read them in their inline safe-point test. C and C++. */
#ifndef KELVANE_CORE_CPU_IRQ_LINES_H
#define KELVANE_CORE_CPU_IRQ_LINES_H

#include "kelvane/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IrqLines {
    u32 stat;
    u32 mask;
} IrqLines;

extern IrqLines irq_lines;

#ifdef __cplusplus
}
#endif

#endif

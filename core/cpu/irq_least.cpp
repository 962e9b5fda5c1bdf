// Least form of the interrupt controller; the run loop's interrupt work
// replaces this file.
#include "core/cpu/irq.h"

void irq_raise(int, u32) {}
void irq_update_cause() {}

// Puts the machine core back to power-on between tests.
#pragma once

#include "kelvane/abi.h"

// Clock, bus, arenas, I/O registers, interrupt controller, caches, switches
// and every test seam back to their defaults; 2 MiB of RAM.
void reset_machine();

// A context bound to the bus, published to the bus and the interrupt
// controller like main does.
struct TestCpu {
    CpuContext ctx;
    TestCpu();
    ~TestCpu();
};

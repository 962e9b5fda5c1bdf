// Puts the machine core back to power-on between tests.
#pragma once

#include "kelvane/abi.h"

// Clock, DMA, timers, bus, arenas, I/O registers, interrupt controller,
// caches, switches and every test seam back to their defaults; 2 MiB of RAM.
void reset_machine();

// reset_machine, then the counters, the DMA, the drive, the frame and SIO0
// with both pad ports at power-on. The port keeps its byte count across
// resets, so it is then put back in the state it had at the program's first
// call: every run that starts here starts alike. False when that state does
// not load.
bool reset_devices_for_pad_runs();

// A context bound to the bus, published to the bus and the interrupt
// controller like main does.
struct TestCpu {
    CpuContext ctx;
    TestCpu();
    ~TestCpu();
};

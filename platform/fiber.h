// User-mode execution contexts ("fibers") on the calling thread: each has its
// own mmap'd stack with a guard page below it. Exactly one fiber of a thread
// runs at a time; control moves only at psx_fiber_switch.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

struct PsxFiber;
using PsxFiberEntry = void (*)(void* param);

// Makes the calling thread a fiber (once); later calls return its current
// fiber. Null on failure.
PsxFiber* psx_fiber_convert_thread();
// The running fiber of this thread; null before psx_fiber_convert_thread.
PsxFiber* psx_fiber_current();
// A new fiber with a stack of at least stack_size bytes (rounded up to whole
// pages) that starts at entry(param) on its first switch. Null on failure.
// The entry must never return (switch away instead).
PsxFiber* psx_fiber_create(size_t stack_size, PsxFiberEntry entry, void* param);
// Suspends the running fiber and resumes `to`.
void psx_fiber_switch(PsxFiber* to);
// Frees a fiber that is not running; null and the thread's own fiber are ignored.
void psx_fiber_delete(PsxFiber* fiber);

// The usable stack of a fiber: [low, high). The thread's own fiber reports 0, 0.
struct PsxFiberStack {
    const void* low;
    const void* high;
};
PsxFiberStack psx_fiber_stack(const PsxFiber* fiber);

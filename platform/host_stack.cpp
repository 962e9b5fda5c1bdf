/*
 * Measures stack use as the distance from a base address down to the current frame, the base being
 * the top of the running guest fiber's stack or else of the thread's own.
 */
#include "platform/host_stack.h"

#include "platform/fiber.h"

#include <pthread.h>

#include <cstdint>

namespace {

uintptr_t thread_stack_base() {
    thread_local const uintptr_t base = [] {
        pthread_attr_t attr;
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &size);
            pthread_attr_destroy(&attr);
        }
        // pthread reports the lowest address, so adding the size gives the top; if the query
        // failed both stay zero and host_stack_in_use returns 0.
        return reinterpret_cast<uintptr_t>(addr) + size;
    }();
    return base;
}

}  // namespace

u64 host_stack_in_use() {
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t base = 0;
    if (const PsxFiber* fiber = psx_fiber_current()) {
        const PsxFiberStack stack = psx_fiber_stack(fiber);
        const uintptr_t low = reinterpret_cast<uintptr_t>(stack.low);
        const uintptr_t high = reinterpret_cast<uintptr_t>(stack.high);
        // The thread's own fiber reports no bounds: its stack is the thread's.
        if (high != 0 && here >= low && here < high) base = high;
    }
    if (base == 0) base = thread_stack_base();
    return base > here ? base - here : 0;
}

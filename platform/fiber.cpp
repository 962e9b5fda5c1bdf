/*
 * Gives a thread several stacks and moves control between them with the ucontext calls. A thread
 * must first be converted, which makes a record for its own stack; until then a switch does
 * nothing. A created fiber gets a mapped stack and a context that starts in fiber_trampoline,
 * which calls the entry on the first switch. Thread-local pointers track the running fiber and the
 * one just left. In AddressSanitizer builds each switch is announced before leaving a stack and
 * completed on the stack arrived at.
 */
#include "platform/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define PSX_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PSX_FIBER_ASAN 1
#endif
#endif

#ifdef PSX_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

struct PsxFiber {
    ucontext_t uc;
    void* mapping;        // guard page + stack; null for the thread's own fiber
    size_t mapping_size;
    const void* stack_low;
    const void* stack_high;
    PsxFiberEntry entry;
    void* param;
    void* fake_stack;     // ASan's fake-stack handle while suspended
};

namespace {

thread_local PsxFiber* t_current = nullptr;
thread_local PsxFiber* t_thread_fiber = nullptr;
// The fiber that switched away, for the first-entry annotation.
thread_local PsxFiber* t_previous = nullptr;

size_t page_size() {
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

#ifdef PSX_FIBER_ASAN
// Runs on the stack just arrived at: from the trampoline on a first entry, where fake_stack is
// still null, and after swapcontext returns on a later resume.
void asan_finish(PsxFiber* self) {
    const void* old_bottom = nullptr;
    size_t old_size = 0;
    __sanitizer_finish_switch_fiber(self->fake_stack, &old_bottom, &old_size);
    // The thread's own stack bounds are learnt the first time it is left.
    if (t_previous && !t_previous->mapping && !t_previous->stack_low) {
        t_previous->stack_low = old_bottom;
        t_previous->stack_high = static_cast<const char*>(old_bottom) + old_size;
    }
}
#endif

// makecontext passes int arguments, so the pointer travels as two 32-bit halves: 0x7f0012345678
// arrives as lo 0x12345678 and hi 0x7f00.
void fiber_trampoline(unsigned lo, unsigned hi) {
    PsxFiber* self =
        reinterpret_cast<PsxFiber*>((static_cast<uintptr_t>(hi) << 32) | static_cast<uintptr_t>(lo));
#ifdef PSX_FIBER_ASAN
    asan_finish(self);
#endif
    self->entry(self->param);
    // An entry that returns has nowhere to go.
    __builtin_trap();
}

}  // namespace

PsxFiber* psx_fiber_convert_thread() {
    if (t_current) return t_current;
    // Zeroed, so mapping is null, the mark of a thread's own fiber. Its context is filled by
    // swapcontext when it is first left.
    PsxFiber* f = new (std::nothrow) PsxFiber{};
    if (!f) return nullptr;
    t_thread_fiber = f;
    t_current = f;
    return f;
}

PsxFiber* psx_fiber_current() { return t_current; }

PsxFiber* psx_fiber_create(size_t stack_size, PsxFiberEntry entry, void* param) {
    if (!entry || stack_size == 0) return nullptr;
    const size_t page = page_size();
    // Rounds up to whole pages: 5000 bytes with 4096-byte pages give 8192, and the guard page
    // makes the mapping 12288.
    const size_t stack = (stack_size + page - 1) / page * page;
    const size_t total = stack + page;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    // Stacks grow downwards, so an overflow runs into this lowest page and faults instead of
    // overwriting other memory.
    if (mprotect(map, page, PROT_NONE) != 0) {
        munmap(map, total);
        return nullptr;
    }
    PsxFiber* f = new (std::nothrow) PsxFiber{};
    if (!f || getcontext(&f->uc) != 0) {
        delete f;
        munmap(map, total);
        return nullptr;
    }
    f->mapping = map;
    f->mapping_size = total;
    f->stack_low = static_cast<char*>(map) + page;
    f->stack_high = static_cast<char*>(map) + total;
    f->entry = entry;
    f->param = param;
    f->uc.uc_stack.ss_sp = static_cast<char*>(map) + page;
    f->uc.uc_stack.ss_size = stack;
    f->uc.uc_link = nullptr;
    const uintptr_t p = reinterpret_cast<uintptr_t>(f);
    makecontext(&f->uc, reinterpret_cast<void (*)()>(fiber_trampoline), 2, static_cast<unsigned>(p & 0xFFFFFFFFu),
                static_cast<unsigned>(p >> 32));
    return f;
}

void psx_fiber_switch(PsxFiber* to) {
    PsxFiber* from = t_current;
    if (!to || !from || to == from) return;
    // Both pointers must be set before the swap, since code on the other stack reads them. When
    // swapcontext returns, from is running again, and the fiber that switched back has already
    // updated them.
    t_previous = from;
    t_current = to;
#ifdef PSX_FIBER_ASAN
    const void* bottom = to->stack_low;
    size_t size = static_cast<size_t>(static_cast<const char*>(to->stack_high) - static_cast<const char*>(to->stack_low));
    __sanitizer_start_switch_fiber(&from->fake_stack, bottom, size);
#endif
    swapcontext(&from->uc, &to->uc);
#ifdef PSX_FIBER_ASAN
    asan_finish(from);
#endif
}

void psx_fiber_delete(PsxFiber* fiber) {
    // Unmapping the current fiber's stack would pull it from under this very call.
    if (!fiber || fiber == t_thread_fiber || fiber == t_current) return;
    if (fiber->mapping) munmap(fiber->mapping, fiber->mapping_size);
    delete fiber;
}

PsxFiberStack psx_fiber_stack(const PsxFiber* fiber) {
    if (!fiber || !fiber->mapping) return {nullptr, nullptr};
    return {fiber->stack_low, fiber->stack_high};
}

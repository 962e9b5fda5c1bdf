// The host stack in use: measured from the thread's stack base, or from the
// top of a guest fiber's own stack while one runs.
#include "platform/fiber.h"
#include "platform/host_stack.h"

#include <gtest/gtest.h>

namespace {

struct FiberRun {
    PsxFiber* main = nullptr;
    u64 in_use = 0;
};

// Deliberately deep: each level takes a page of the real stack.
[[gnu::noinline]] u64 measure_below(int depth) {
    volatile char* pad = static_cast<volatile char*>(__builtin_alloca(4096));
    pad[0] = static_cast<char>(depth);
    const u64 v = depth > 0 ? measure_below(depth - 1) : host_stack_in_use();
    return v + static_cast<u64>(pad[0] & 0);
}

void on_fiber(void* param) {
    auto* run = static_cast<FiberRun*>(param);
    run->in_use = measure_below(4);
    psx_fiber_switch(run->main);
}

TEST(HostStack, ThreadStackGrowsWithDepth) {
    const u64 shallow = host_stack_in_use();
    const u64 deep = measure_below(4);
    EXPECT_GT(shallow, 0u);
    EXPECT_GE(deep, shallow + 4 * 4096);
}

TEST(HostStack, OnAFiberTheFibersOwnStackIsMeasured) {
    FiberRun run;
    run.main = psx_fiber_convert_thread();
    ASSERT_NE(run.main, nullptr);
    PsxFiber* fiber = psx_fiber_create(256 * 1024, on_fiber, &run);
    ASSERT_NE(fiber, nullptr);
    psx_fiber_switch(fiber);
    psx_fiber_delete(fiber);
    // Five frames of a page and a bit: far below the fiber's 256 KiB and not
    // the distance from the thread's stack base to the fiber's mapping.
    EXPECT_GE(run.in_use, 5 * 4096u);
    EXPECT_LT(run.in_use, 256 * 1024u);
}

}  // namespace

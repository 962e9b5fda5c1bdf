// Least forms of exception delivery at safe points, the fault reports and the
// BIOS call hooks: they record their calls and deliver nothing. The exception
// and system-call work replaces this file.
#include "compiled/service_trace.h"
#include "core/clock/clock.h"
#include "core/cpu/bios_hle.h"
#include "core/cpu/faults.h"
#include "core/cpu/safe_point.h"

namespace {

struct LeastCpuState {
    // Called by both safe-point entries after the clock commit; null means that no call is made.
    SafePointTestHook hook = nullptr;
    int kernel_calls = 0;
    int boot_skip = 0;
};

LeastCpuState s;

}  // namespace

void cpu_safe_point_set_test_hook(SafePointTestHook hook) { s.hook = hook; }

extern "C" {

DispatchOverrideFn dispatch_override = nullptr;

void cpu_safe_point_at(CpuContext* ctx, u32 next_pc) {
    // Pending cycles are committed first, so the note and the hook both run with the clock up to
    // date.
    clock_commit_pending();
    SERVICE_NOTE("cpu_safe_point_at", 1, next_pc, 0, 0, 0, 0);
    if (s.hook) s.hook(ctx, next_pc);
}

void cpu_safe_point(CpuContext* ctx) {
    clock_commit_pending();
    SERVICE_NOTE("cpu_safe_point", 1, ctx->pc, 0, 0, 0, 0);
    // Passes ctx->pc where cpu_safe_point_at passes the pc it was given; otherwise the two do the
    // same work.
    if (s.hook) s.hook(ctx, ctx->pc);
}

void cpu_exception_return_check(CpuContext*) { SERVICE_NOTE("cpu_exception_return_check", 0, 0, 0, 0, 0, 0); }

void cpu_note_rfe(void) { SERVICE_NOTE("cpu_note_rfe", 0, 0, 0, 0, 0, 0); }

void cpu_guest_longjmp_exit(void) { SERVICE_NOTE("cpu_guest_longjmp_exit", 0, 0, 0, 0, 0, 0); }

int cpu_syscall(CpuContext* ctx) {
    SERVICE_NOTE("cpu_syscall", 1, ctx->pc, 0, 0, 0, 0);
    // A cleared pc with result 0 tells the caller that the call was serviced in place, whatever a0
    // asked for; v0 and SR stay as they were.
    ctx->pc = 0;
    return 0;
}

void cpu_break(CpuContext*, u32 code, u32 pc) { SERVICE_NOTE("cpu_break", 2, code, pc, 0, 0, 0); }

void cpu_overflow(CpuContext* ctx) { SERVICE_NOTE("cpu_overflow", 1, ctx->pc, 0, 0, 0, 0); }

void cpu_address_error(CpuContext*, u32 address, u32 pc) {
    SERVICE_NOTE("cpu_address_error", 2, address, pc, 0, 0, 0);
}

// Leaves ctx->pc alone, so the target is neither followed nor cleared here.
void cpu_unknown_dispatch(CpuContext*, u32 selector_pc, u32 key) {
    SERVICE_NOTE("cpu_unknown_dispatch", 2, selector_pc, key, 0, 0, 0);
}

void bios_hle_configure(int kernel_calls, int boot_skip) {
    s.kernel_calls = kernel_calls;
    s.boot_skip = boot_skip;
    // The override is dropped only when both switches are 0; with (0, 1) an installed one stays.
    // Nothing here installs one.
    if (!kernel_calls && !boot_skip) dispatch_override = nullptr;
}

// Returns the value as configured, not reduced to 0 or 1.
int bios_hle_kernel_calls_on(void) { return s.kernel_calls; }
int bios_hle_boot_skip_on(void) { return s.boot_skip; }
}

// C entry points for the machine-core services that compiled units call. The
// core declares these with C++ linkage; generated C code links against the
// plain names defined here. Each notes its call while service recording is on.
#include "compiled/service_trace.h"
#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/clock/insn_timing.h"
#include "core/memory/timing.h"

namespace compiled_c {
#include "compiled/c_bridge.h"

// Forwards the calls of compiled C code to the core's functions. The bridge header, included
// inside this namespace, declares the names extern "C", so they link unmangled while C++ still
// tells them apart from the core's global functions of the same names. The leading :: picks the
// core's function; unqualified, the name would find the wrapper itself. Fetches, loads and the
// multiply/divide begin and wait are noted before they are forwarded; the others only pass
// through.
void cpu_fetch(CpuContext* ctx, u32 pc) {
    SERVICE_NOTE("cpu_fetch", 1, pc, 0, 0, 0, 0);
    ::cpu_fetch(ctx, pc);
}
u32 mem_load32_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask) {
    // The 3 is how many of the values count, here address, rt and mask; zeros fill the unused
    // places, and ctx is not passed to the note.
    SERVICE_NOTE("mem_load32_timed", 3, address, rt, mask, 0, 0);
    return ::mem_load32_timed(ctx, address, rt, mask);
}
u32 mem_load16_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask) {
    SERVICE_NOTE("mem_load16_timed", 3, address, rt, mask, 0, 0);
    return ::mem_load16_timed(ctx, address, rt, mask);
}
u32 mem_load8_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask) {
    SERVICE_NOTE("mem_load8_timed", 3, address, rt, mask, 0, 0);
    return ::mem_load8_timed(ctx, address, rt, mask);
}
u32 mem_load32_cop2(CpuContext* ctx, u32 address) {
    SERVICE_NOTE("mem_load32_cop2", 1, address, 0, 0, 0, 0);
    return ::mem_load32_cop2(ctx, address);
}
int mem_load_delay_enabled(void) { return ::mem_load_delay_enabled(); }
u32 cpu_mult_latency(u32 rs) { return ::cpu_mult_latency(rs); }
u32 cpu_multu_latency(u32 rs) { return ::cpu_multu_latency(rs); }
void cpu_muldiv_begin(CpuContext* ctx, u32 cycles) {
    SERVICE_NOTE("cpu_muldiv_begin", 1, cycles, 0, 0, 0, 0);
    ::cpu_muldiv_begin(ctx, cycles);
}
void cpu_muldiv_wait(CpuContext* ctx) {
    SERVICE_NOTE("cpu_muldiv_wait", 0, 0, 0, 0, 0, 0);
    ::cpu_muldiv_wait(ctx);
}
void cpu_gte_wait(CpuContext* ctx) { ::cpu_gte_wait(ctx); }
void cpu_gte_move_wait(CpuContext* ctx, u32 rt) { ::cpu_gte_move_wait(ctx, rt); }
void clock_add_scaled(u32 n) { ::clock_add_scaled(n); }
void clock_add_batched(u32 n) { ::clock_add_batched(n); }
void clock_commit_pending(void) { ::clock_commit_pending(); }
void clock_run_events(void) { ::clock_run_events(); }
// The one wrapper here whose core function has a different name: the charge goes to
// cpu_add_cycles.
void clock_add_cycles_runtime(u32 n) { ::cpu_add_cycles(n); }
}  // namespace compiled_c

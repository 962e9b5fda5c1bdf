// The machine-core traces' costs: a guest word store with the parity store
// hook disarmed and armed with six watched words, a device-event record, and
// a 4096-entry function-trace dump reply.
#include "bench/bench.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/parity_trace.h"
#include "diag/shell_diag.h"

using bench::ns_per_call;

BENCHMARK_FN("dbg/core_traces") {
    auto store = [](u64 i) { mem_write32(0x80100000u + static_cast<u32>(i & 0xFFC), static_cast<u32>(i)); };
    bench::report("guest word store, parity hook disarmed", ns_per_call(20'000'000, store), "ns");
    const u32 watch[DBG_PARITY_WATCH_MAX] = {0x80000100u, 0x80000200u, 0x80000300u,
                                             0x80000400u, 0x80000500u, 0x80000600u};
    dbg_parity_configure(0, 0, 0, 0, watch, DBG_PARITY_WATCH_MAX);
    dbg_parity_arm(1);
    bench::report("guest word store, parity hook armed (6 words)", ns_per_call(20'000'000, store), "ns");
    dbg_parity_arm(0);
    dbg_parity_configure(0, 0, 0, 0, nullptr, 0);

    dbg_devtrace_arm(1);
    bench::report("device-event record", ns_per_call(20'000'000, [](u64 i) {
                      dbg_devtrace_record(static_cast<u32>(i & 7), static_cast<u32>(i));
                  }), "ns");
    dbg_devtrace_arm(0);
    dbg_devtrace_reset();

    // The dispatches start from the power-on entry state: a stack pointer an
    // earlier run left would send them into the stack-change record, which
    // reads guest memory through the context.
    game_entry_reset();
    CpuContext ctx{};
    fntrace_add_target(0x80010000u);
    for (int i = 0; i < 4096; ++i) dispatch_on_enter(&ctx, 0x80010000u);
    bench::report("fntrace_dump of 4096 entries", ns_per_call(20, [](u64) {
                      dbg_dispatch_line("{\"cmd\":\"fntrace_dump\",\"count\":4096}");
                  }) / 1e6, "ms");
    fntrace_disarm_all();
    fntrace_reset();
    game_entry_reset();
}

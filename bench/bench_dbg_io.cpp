// The guest event ring and injected input: one event record (every interrupt
// raise and DMA step pays it), the override getters the pad poll asks once
// per frame with nothing injected, and an event_ring_dump of a full ring.
#include "bench/bench.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/event_ring.h"

#include <cstdio>

using bench::ns_per_call;

BENCHMARK_FN("dbg/io") {
    bench::report("guest event record", ns_per_call(20'000'000, [](u64 i) {
                      dbg_event_ring_record(static_cast<u16>(1 + (i & 7)), static_cast<u8>(i), static_cast<u32>(i));
                  }), "ns");

    volatile int sink = 0;
    bench::report("override getters per pad read (nothing injected)", ns_per_call(20'000'000, [&](u64) {
                      u32 axes = 0;
                      u8 lt = 0, rt = 0;
                      u16 host = 0;
                      sink = sink + dbg_pad_buttons_override() + dbg_pad2_buttons_override() +
                             dbg_analog_override(&axes) + dbg_trigger_override(&lt, &rt) +
                             dbg_host_pad_override(&host, &axes, &lt, &rt) + dbg_initial_pad_type();
                  }), "ns");

    bench::report("event_ring_dump of 65536 events", ns_per_call(5, [](u64) {
                      dbg_dispatch_line("{\"cmd\":\"event_ring_dump\",\"path\":\"bench_event_ring.json\"}");
                  }) / 1e6, "ms");
    std::remove("bench_event_ring.json");
    dbg_event_ring_clear();
}

// The debug server's costs on the emulation thread: the pump with the server
// stopped and with it listening but idle, the always-on recorders (GPU
// timeline, cycle-profile sample), and the per-frame diagnostics step without
// and with the frame history and display ring.
#include "bench/bench.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/rings/frame_diag.h"
#include "diag/rings/gcp.h"
#include "diag/shell_diag.h"
#include "kelvane/abi.h"
#include "shell/frame/frame.h"

using bench::ns_per_call;

BENCHMARK_FN("dbg/pump_and_recorders") {
    bench::report("pump, server never started", ns_per_call(50'000'000, [](u64) { dbg_server_pump(); }), "ns");
    bench::report("GPU timeline record", ns_per_call(20'000'000, [](u64 i) {
                      dbg_gpu_timeline_record(1, static_cast<u32>(i), 0);
                  }), "ns");
    bench::report("cycle-profile sample", ns_per_call(20'000'000, [](u64 i) { dbg_gcp_sample(i * 4096, 1); }), "ns");
    const u64 saved = frame_counter;
    bench::report("frame step, no server", ns_per_call(10'000'000, [](u64) { dbg_frame_step(); }), "ns");
    dbg_server_start(0);  // the default port; when it is taken the pump still sees an idle slot
    bench::report("pump, server idle", ns_per_call(20'000'000, [](u64) { dbg_server_pump(); }), "ns");
    CpuContext ctx{};
    dbg_attach_cpu_context(&ctx);
    bench::report("frame step with history and display ring", ns_per_call(2000, [](u64) {
                      dbg_frame_step();
                      ++frame_counter;
                  }) / 1e6, "ms");
    dbg_attach_cpu_context(nullptr);
    dbg_server_shutdown();
    frame_counter = saved;
}

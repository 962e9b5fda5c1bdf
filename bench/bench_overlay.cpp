// Native overlay dispatch: what the dispatcher costs before a module's body
// runs, on a negative-cache hit and on a candidate whose pages are unchanged.
#include "bench/bench.h"

#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/hash/hash.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay_runtime.h"

#include <cstring>

namespace {

constexpr u32 kEntry = 0x8001A000u;
constexpr u32 kBytes = 0x40;

void empty_body(CpuContext* ctx) { ctx->pc = 0; }

// Nanoseconds per call of fn over about half a second.
template <typename Fn>
double ns_per_call(Fn fn) {
    for (int i = 0; i < 1000; ++i) fn();
    const double start = bench::now_seconds();
    double elapsed = 0;
    u64 calls = 0;
    do {
        for (int i = 0; i < 10000; ++i) fn();
        calls += 10000;
        elapsed = bench::now_seconds() - start;
    } while (elapsed < 0.5);
    return elapsed / static_cast<double>(calls) * 1e9;
}

void prepare() {
    clock_reset_all();
    mem_reset();
    mem_configure_code_layout(0x80010000u, 0x1000, 0);
    overlay_loader_reset();
    overlay_runtime_init("/nonexistent-overlay-cache", "BENCH", 0);
}

}  // namespace

BENCHMARK_FN("overlay/dispatch") {
    prepare();
    CpuContext ctx;
    cpu_context_init(&ctx);
    u32 pc = 0x80100000u;
    overlay_run_native(&ctx, pc);
    bench::report("negative-cache hit", ns_per_call([&] { bench::keep(overlay_run_native(&ctx, pc)); }), "ns");

    // A candidate whose code matches RAM: the body is an empty host function.
    u8* ram = mem_ram_base() + (kEntry & 0x1FFFFFu);
    std::memset(ram, 0, kBytes);
    const u32 jr_ra = 0x03E00008u;
    std::memcpy(ram + kBytes - 8, &jr_ra, 4);
    OverlayManifestEntry e{};
    e.entry = kEntry;
    e.crc = crc32(ram, kBytes);
    e.valid = 1;
    e.range_count = 1;
    e.range_starts[0] = kEntry;
    e.range_lengths[0] = kBytes;
    overlay_candidate_register(kEntry & 0x1FFFFFFFu, empty_body, e, OVERLAY_OWNER_SLOTS, 2);
    pc = kEntry;
    overlay_run_native(&ctx, pc);
    bench::report("fast accept, body excluded", ns_per_call([&] { bench::keep(overlay_run_native(&ctx, pc)); }),
                  "ns");
    overlay_loader_reset();
}

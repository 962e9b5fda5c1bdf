// The translation's dispatch hook: its cost with capture and application off
// (every compiled dispatch pays it), with application on and four registers
// that point at no text, and with a 40-byte known string replaced.
#include "bench/bench.h"

#include "core/memory/bus.h"
#include "textures/xlate.h"
#include "textures/xlate_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr u32 kString = 0x80040000u;

// Nanoseconds per hook call, over about a quarter of a second.
template <typename Prepare>
double ns_per_dispatch(CpuContext& ctx, Prepare prepare) {
    constexpr int kBatch = 4096;
    const double start = bench::now_seconds();
    double elapsed = 0;
    u64 calls = 0;
    do {
        for (int i = 0; i < kBatch; ++i) {
            prepare(ctx);
            xlate_on_dispatch(&ctx, 0x80012340u);
            asm volatile("" ::: "memory");  // the flags are read again on every call
        }
        calls += kBatch;
        elapsed = bench::now_seconds() - start;
    } while (elapsed < 0.25);
    bench::keep(ctx);
    return elapsed * 1e9 / static_cast<double>(calls);
}

// A translations folder with one entry for the 40-byte string at kString.
std::filesystem::path make_translations() {
    char pattern[] = "/tmp/kelvane-bench-xlate-XXXXXX";
    if (!::mkdtemp(pattern)) return {};
    const std::filesystem::path base = pattern;
    std::filesystem::create_directories(base / "translations");
    std::string hex;
    for (int i = 0; i < 20; ++i) {
        char pair[5];
        std::snprintf(pair, sizeof pair, "83%02X", 0x41 + i);
        hex += pair;
    }
    std::ofstream(base / "translations" / "en.toml")
        << "[[entry]]\nsrc_hex = \"" << hex << "\"\nen = \"The quick brown fox!\"\n";
    return base;
}

}  // namespace

BENCHMARK_FN("xlate/dispatch_off") {
    CpuContext ctx{};
    ctx.gpr[29] = 0x801FFF00u;
    xlate_static_init();
    bench::report("capture and application off, ns per dispatch (goal <= 2)",
                  ns_per_dispatch(ctx, [](CpuContext&) {}), "ns");
}

BENCHMARK_FN("xlate/dispatch_on") {
    mem_reset();
    CpuContext ctx{};
    ctx.gpr[29] = 0x801FFF00u;
    xlate_static_init();
    const std::filesystem::path base = make_translations();
    if (base.empty()) return;
    xlate_load(base.c_str(), "en");
    u8* ram = mem_ram_base() + (kString & 0x1FFFFFu);
    for (int i = 0; i < 20; ++i) {
        ram[2 * i] = 0x83;
        ram[2 * i + 1] = static_cast<u8>(0x41 + i);
    }
    ram[40] = 0;
    // Four registers at RAM that holds no text.
    for (u32 r = 4; r < 8; ++r) ctx.gpr[r] = 0x80100000u + 0x100 * r;
    bench::report("four registers, no candidate, ns per dispatch (goal <= 50)",
                  ns_per_dispatch(ctx, [](CpuContext&) {}), "ns");
    bench::report("a 40-byte known string replaced, ns per dispatch (goal <= 1000)",
                  ns_per_dispatch(ctx, [](CpuContext& c) { c.gpr[4] = kString; }), "ns");
    const XlateStats s = xlate_stats();
    if (s.hits == 0) std::fprintf(stderr, "bench xlate: the known string was never replaced\n");
    xlate_static_init();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

// Native overlay dispatch: what the dispatcher costs before a module's body
// runs, on a negative-cache hit and on a candidate whose pages are unchanged;
// the overlays sample's compute function as gcc and tcc module code against
// the interpreter, in a shadow run, and replayed from its data shard; the
// on-demand load of a fifty-function module; a bus read with the data-shard
// hook present.
#include "bench/bench.h"

#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/hash/hash.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/interp.h"
#include "config/title_profile.h"
#include "modules/datashard/datashard.h"
#include "modules/overlay/overlay_autocompile.h"
#include "modules/overlay/overlay_cache_start.h"
#include "modules/overlay/overlay_capture.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay_runtime.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

BENCHMARK_FN("datashard/bus_read") {
    // A word read through the bus accessor with nothing recording: the data
    // shards' hook shares the trace's one cell test.
    mem_reset();
    for (u32 i = 0; i < 1024; ++i) mem_host_write32(0x80001000u + 4 * i, i);
    u32 address = 0x80001000u, sum = 0;
    const double ns = ns_per_call([&] {
        sum += mem_read32(address);
        address = 0x80001000u + ((address + 4) & 0xFFCu);
    });
    bench::keep(sum);
    bench::report("mem_read32 from RAM, nothing recording", ns, "ns/read");
}

#ifdef KELVANE_BENCH_OVERLAY_IMAGE
namespace {

constexpr u32 kOverlay = 0x80100000u;  // the overlays sample's OVL_ADDR
constexpr u32 kComputeSlot = 2;        // OvlExports.compute, in words
constexpr u32 kRounds = 200000;

std::vector<u8> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A fresh machine with the image at kOverlay and the loader on the cache
// tree (none: interpreted).
void prepare_image(const std::vector<u8>& image, const char* cache) {
    clock_reset_all();
    mem_reset();
    mem_configure_code_layout(0x80010000u, 0x1000, 0);
    interp_reset();
    dispatch_miss_reset();
    overlay_loader_reset();
    std::memcpy(mem_ram_base() + (kOverlay & 0x1FFFFFu), image.data(), image.size());
    overlay_runtime_init(cache ? cache : "/nonexistent-overlay-cache", KELVANE_BENCH_OVERLAY_GAME, 0);
}

// Seconds for one call of compute(kRounds); its guest instruction count
// through *instructions when interpreted.
double compute_seconds(const std::vector<u8>& image, const char* cache, u64* instructions) {
    prepare_image(image, cache);
    u32 entry;
    std::memcpy(&entry, image.data() + 4 * kComputeSlot, 4);
    CpuContext ctx;
    cpu_context_init(&ctx);
    ctx.gpr[4] = kRounds;
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[31] = 0;
    // The first call loads the module; the measured one runs it.
    for (int round = 0; round < 2; ++round) {
        const u64 first = interp_counters.instructions;
        ctx.pc = entry;
        ctx.gpr[4] = round ? kRounds : 1;
        const double start = bench::now_seconds();
        while (ctx.pc != 0)
            if (!cpu_dispatch_miss(&ctx, ctx.pc, 0)) break;
        const double elapsed = bench::now_seconds() - start;
        if (round == 0) continue;
        if (instructions) *instructions = interp_counters.instructions - first;
        bench::keep(ctx.gpr[2]);
        return elapsed;
    }
    return 0;
}

}  // namespace

BENCHMARK_FN("overlay/compute") {
    const std::vector<u8> image = read_file(KELVANE_BENCH_OVERLAY_IMAGE);
    u64 n = 0;
    const double interp = compute_seconds(image, nullptr, &n);
    const double gcc = compute_seconds(image, KELVANE_BENCH_OVERLAY_GCC, nullptr);
    const double tcc = compute_seconds(image, KELVANE_BENCH_OVERLAY_TCC, nullptr);
    bench::report("guest instructions per second, interpreted", double(n) / interp / 1e6, "M/s");
    bench::report("guest instructions per second, gcc module", double(n) / gcc / 1e6, "M/s");
    bench::report("guest instructions per second, tcc module", double(n) / tcc / 1e6, "M/s");
    bench::report("gcc module over the interpreter", interp / gcc, "x");
    bench::report("tcc module over the interpreter", interp / tcc, "x");
    overlay_loader_reset();
}

BENCHMARK_FN("overlay/load50") {
    const std::vector<u8> image = read_file(KELVANE_BENCH_OVERLAY_MANY);
    // The on-demand load of the module for its first function, as dispatch
    // makes it: index lookup, load, export checks, registration of fifty
    // functions. A fresh loader each round; the library stays mapped after
    // the first, cold round, so later rounds leave out the system's mapping.
    double best = 1e9, total = 0, cold = 0;
    constexpr int kRoundsLoad = 20;
    int functions = 0;
    for (int round = 0; round < kRoundsLoad; ++round) {
        prepare_image(image, KELVANE_BENCH_OVERLAY_BENCH);
        const double start = bench::now_seconds();
        const bool loaded = overlay_load_for_address(0x80000000u, kOverlay & 0x1FFFFFFFu);
        const double elapsed = bench::now_seconds() - start;
        if (!loaded) {
            std::fprintf(stderr, "overlay/load50: no module loaded from %s: %s\n", KELVANE_BENCH_OVERLAY_BENCH,
                         overlay_last_message());
            return;
        }
        functions = overlay_candidate_count();
        if (round == 0) cold = elapsed;
        best = std::min(best, elapsed);
        total += elapsed;
    }
    bench::report("functions registered", functions, "");
    bench::report("on-demand load, cold (first round)", cold * 1e3, "ms");
    bench::report("on-demand load, best of 20", best * 1e3, "ms");
    bench::report("on-demand load, mean of 20", total / kRoundsLoad * 1e3, "ms");
    overlay_loader_reset();
}
namespace {

constexpr u32 kShadowRounds = 200;

// Microseconds per call of compute(kShadowRounds) from the dispatch miss,
// after one call that loads the module; before each call, prime(entry).
template <typename Prime>
double compute_us(const std::vector<u8>& image, const char* cache, Prime prime) {
    prepare_image(image, cache);
    u32 entry;
    std::memcpy(&entry, image.data() + 4 * kComputeSlot, 4);
    CpuContext ctx;
    cpu_context_init(&ctx);
    auto call = [&] {
        ctx.gpr[4] = kShadowRounds;
        ctx.gpr[29] = 0x801FFF00u;
        ctx.gpr[31] = 0;
        ctx.pc = entry;
        while (ctx.pc != 0)
            if (!cpu_dispatch_miss(&ctx, ctx.pc, 0)) break;
        bench::keep(ctx.gpr[2]);
    };
    call();
    constexpr int kCalls = 200;
    double total = 0;
    for (int i = 0; i < kCalls; ++i) {
        prime(entry);
        const double start = bench::now_seconds();
        call();
        total += bench::now_seconds() - start;
    }
    return total / kCalls * 1e6;
}

}  // namespace

BENCHMARK_FN("overlay/shadow") {
    // One shadow run of compute: the interpreter pass with its memory
    // operations recorded, the gcc module's pass replaying them, the compare.
    const std::vector<u8> image = read_file(KELVANE_BENCH_OVERLAY_IMAGE);
    const double interp = compute_us(image, nullptr, [](u32) {});
    const double native = compute_us(image, KELVANE_BENCH_OVERLAY_GCC, [](u32) {});
    const double shadow = compute_us(image, KELVANE_BENCH_OVERLAY_GCC, [](u32 entry) {
        overlay_set_diff_mode(true);
        const int c = overlay_candidate_chain(entry & 0x1FFFFFFFu);
        if (c >= 0) overlay_candidate(c)->diff_passes = 0;  // never trusted: every call compared
    });
    u64 calls = 0, divergences = 0;
    overlay_shadow_stats(&calls, &divergences, nullptr);
    bench::report("compute(200) interpreted", interp, "us/call");
    bench::report("compute(200) as the gcc module", native, "us/call");
    bench::report("compute(200) shadow run (both passes and the compare)", shadow, "us/call");
    bench::report("shadow runs", static_cast<double>(calls), "");
    bench::report("divergences", static_cast<double>(divergences), "");
    overlay_set_diff_mode(false);
    overlay_loader_reset();
}

BENCHMARK_FN("datashard/replay") {
    // compute listed as a data-shard routine: its shard replayed against the
    // interpreter running it.
    const std::vector<u8> image = read_file(KELVANE_BENCH_OVERLAY_IMAGE);
    u32 entry;
    std::memcpy(&entry, image.data() + 4 * kComputeSlot, 4);
    const double interp = compute_us(image, nullptr, [](u32) {});
    static u32 routine;
    routine = entry;
    TitleProfile profile = title_profile_builtin;
    profile.datashard_routines = &routine;
    profile.datashard_routine_count = 1;
    title_profile_set(&profile);
    datashard_reset();
    datashard_set_enabled(1);
    const double replay = compute_us(image, nullptr, [](u32) {});
    bench::report("compute(200) interpreted", interp, "us/call");
    bench::report("compute(200) replayed from its shard", replay, "us/call");
    bench::report("replays", static_cast<double>(datashard_stats().replays), "");
    title_profile_set(nullptr);
    datashard_reset();
    overlay_loader_reset();
}

#ifdef KELVANE_BENCH_TOOLCHAIN
// From a capture on disk to the first native call of the sample's compute
// function: the compile command (the toolchain beside the executables, with
// tcc and with gcc) started on a capture of image A, its library prepared and
// committed by the per-frame poll (one poll a millisecond), then compute
// called until it runs natively. Also the longest poll that committed a
// library: the emulation thread's share of a publication.
BENCHMARK_FN("overlay/autocompile") {
    namespace stdfs = std::filesystem;
    const std::vector<u8> image = read_file(KELVANE_BENCH_OVERLAY_IMAGE);
    const stdfs::path dir = stdfs::temp_directory_path() / ("kelvane_bench_autocompile_" + std::to_string(::getpid()));
    u32 table[6];
    std::memcpy(table, image.data(), sizeof table);
    std::string b64;
    overlay_capture_base64(image.data(), image.size() & ~size_t{3}, &b64);
    char head[256];
    std::snprintf(head, sizeof head,
                  "[\n  {\n    \"schema\": \"kelvane overlay capture v3\",\n    \"load_addr\": \"0x%08X\",\n"
                  "    \"size\": %zu,\n    \"guard_bytes\": 0,\n    \"bytes_b64\": \"",
                  kOverlay, image.size() & ~size_t{3});
    char tail[256];
    std::snprintf(tail, sizeof tail,
                  "\",\n    \"executed_pcs\": [],\n    \"dispatch_entry_pcs\": [\"0x%08X\", \"0x%08X\", "
                  "\"0x%08X\"],\n    \"seeds\": []\n  }\n]\n",
                  table[2], table[3], table[4]);
    for (const char* tier : {"tcc", "gcc"}) {
        stdfs::remove_all(dir);
        stdfs::create_directories(dir);
        const std::string cache = (dir / "cache").string(), captures = (dir / "overlay_captures.json").string();
        std::ofstream(captures, std::ios::binary) << head << b64 << tail;
        prepare_image(image, cache.c_str());
        overlay_autocompile_reset_for_tests();
        overlay_autocompile_set_env_paths(cache.c_str(), captures.c_str());
        overlay_autocompile_set_game(KELVANE_BENCH_OVERLAY_GAME, 0);
        OverlayToolchainPaths paths{KELVANE_BENCH_TOOLCHAIN "/python/python3", KELVANE_BENCH_TOOLCHAIN, captures,
                                    "game.toml", dir.string(), ""};
        // The cache is below dir: the command's --out-dir is dir + "cache".
        std::printf("overlay/autocompile: %s\n", overlay_compile_command(paths, tier).c_str());
        overlay_autocompile_configure_args(overlay_compile_command(paths, tier).c_str(),
                                           overlay_compile_args(paths, tier), dir.c_str());
        CpuContext ctx;
        cpu_context_init(&ctx);
        const double start = bench::now_seconds();
        double first_native = 0, commit_ms = 0;
        if (!overlay_autocompile_start()) {
            std::fprintf(stderr, "overlay/autocompile: the %s run did not start\n", tier);
            continue;
        }
        for (int frame = 0; frame < 30000 && first_native == 0; ++frame) {
            const u32 rescans = overlay_autocompile_counters().rescans;
            const s32 registered = overlay_registered_count();
            const double poll_start = bench::now_seconds();
            overlay_autocompile_poll();
            const double poll_ms = (bench::now_seconds() - poll_start) * 1e3;
            const OverlayAutocompileCounters c = overlay_autocompile_counters();
            if (overlay_registered_count() != registered) commit_ms = std::max(commit_ms, poll_ms);
            if (c.rescans != rescans || overlay_registered_count() > 0) {
                ctx.pc = table[2];
                ctx.gpr[4] = 1;
                ctx.gpr[29] = 0x801FFF00u;
                ctx.gpr[31] = 0;
                const u64 before = overlay_loader_counters().native_runs;
                while (ctx.pc != 0)
                    if (!cpu_dispatch_miss(&ctx, ctx.pc, 0)) break;
                if (overlay_loader_counters().native_runs > before) first_native = bench::now_seconds() - start;
            }
            if (c.state == 0 && c.runs && overlay_registered_count() <= 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        char what[96];
        std::snprintf(what, sizeof what, "capture to first native call, %s (goal <= %s)", tier,
                      std::strcmp(tier, "tcc") == 0 ? "1 s" : "5 s");
        if (first_native > 0) bench::report(what, first_native * 1e3, "ms");
        else std::fprintf(stderr, "overlay/autocompile: no native call with %s:\n%s\n", tier,
                          overlay_autocompile_output_tail().c_str());
        std::snprintf(what, sizeof what, "emulation thread per commit, %s (goal <= 2 ms)", tier);
        bench::report(what, commit_ms, "ms");
        overlay_autocompile_reset_for_tests();
    }
    overlay_loader_reset();
    stdfs::remove_all(dir);
}
#endif
#endif

// The mod session's costs: the disc read hook per sector with no plan and with
// 1,000 overlays and 1,000 disc writes (goals: 20 ns and 2 us), the image
// fingerprint of a 650 MB image against file_sha256 (goal: 90 % of its MB/s),
// 2,000 guarded RAM writes applied at the entry pc (goal: 1 ms), and the
// guest hooks' function-entry test with and without hook tables.
#include "bench/bench.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "core/memory/bus.h"
#include "mods/mod_disc.h"
#include "mods/mod_hooks.h"
#include "mods/mod_interp.h"
#include "mods/plugin_api.h"
#include "mods/session/session_state.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace {

fs::path bench_folder(const char* name) {
    const fs::path dir = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

bool start_session(const fs::path& dir) {
    std::string error;
    if (!mod_session_start((dir / "mods").c_str(), "SLES-15001", 0x80010000u, "", &error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return false;
    }
    return true;
}

void end_session(const fs::path& dir) {
    mod_session_state() = ModSessionState{};
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Nanoseconds per hooked read over `sectors` raw sectors, repeated.
double hook_ns(u32 sectors, int rounds) {
    std::vector<u8> sector(2352, 0);
    sector[15] = 2;
    const double start = bench::now_seconds();
    for (int r = 0; r < rounds; ++r)
        for (u32 lba = 0; lba < sectors; ++lba) {
            mod_disc_read_hook(lba, 1, sector.data(), sector.size());
            bench::keep(sector[40]);
        }
    return (bench::now_seconds() - start) * 1e9 / (double(sectors) * rounds);
}

}  // namespace

BENCHMARK_FN("mods/session_read_hook") {
    const fs::path dir = bench_folder("kelvane_bench_session_");
    if (!start_session(dir)) return;
    mod_disc_hooks_enable();
    bench::report("read hook, no plan", hook_ns(2000, 500), "ns/sector");

    // 1,000 overlays and 1,000 guarded writes over 2,000 sectors, both views.
    ModPlan plan;
    plan.valid = true;
    plan.id = "bench";
    for (u32 i = 0; i < 1000; ++i) {
        ModPlanOverlay o;
        o.target = i % 2 ? ModPatchTarget::DiscRaw : ModPatchTarget::DiscUser;
        o.offset = u64{i} * 2 * (i % 2 ? 2352 : 2048) + 100;
        o.payload.assign(64, static_cast<u8>(i));
        plan.overlays.push_back(o);
        ModPlanWrite w;
        w.target = i % 2 ? ModPatchTarget::DiscUser : ModPatchTarget::DiscRaw;
        w.address = u64{i} * 2 * (i % 2 ? 2048 : 2352) + 1000;
        w.expected.assign(8, 0);
        w.replacement.assign(8, 0);  // the sector keeps passing its guards
        plan.writes.push_back(w);
    }
    std::string error;
    if (!mod_prepare_media(plan, false, false, &error)) std::fprintf(stderr, "bench: %s\n", error.c_str());
    bench::report("read hook, 1000 overlays + 1000 writes", hook_ns(2000, 200), "ns/sector");
    end_session(dir);
}

BENCHMARK_FN("mods/session_fingerprint") {
    const fs::path dir = bench_folder("kelvane_bench_fingerprint_");
    const fs::path image = dir / "image.bin";
    {
        // 650 MB of varied bytes (the digest's speed does not depend on them).
        std::FILE* f = std::fopen(image.c_str(), "wb");
        std::vector<u8> chunk(1 << 20);
        u32 x = 1;
        for (auto& b : chunk) b = static_cast<u8>((x = x * 1664525u + 1013904223u) >> 24);
        for (int i = 0; i < 650 && f; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
        if (f) std::fclose(f);
    }
    const double mb = double(fs::file_size(image)) / 1e6;
    u8 digest[SHA256_DIGEST_SIZE];
    file_sha256(image.c_str(), digest);  // into the page cache
    double start = bench::now_seconds();
    file_sha256(image.c_str(), digest);
    const double plain = mb / (bench::now_seconds() - start);
    std::string identity, error;
    start = bench::now_seconds();
    mod_image_fingerprint(image, identity, &error);
    const double ours = mb / (bench::now_seconds() - start);
    bench::report("file_sha256, 650 MB", plain, "MB/s");
    bench::report("mod_image_fingerprint, 650 MB", ours, "MB/s");
    bench::report("fingerprint / file_sha256", 100.0 * ours / plain, "%");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK_FN("mods/session_ram_writes") {
    const fs::path dir = bench_folder("kelvane_bench_ram_writes_");
    if (!start_session(dir)) return;
    ModPlan plan;
    plan.valid = true;
    plan.id = "bench";
    for (u32 i = 0; i < 2000; ++i) {
        ModPlanWrite w;
        w.address = 0x80100000u + i * 16;
        w.expected.assign(4, 0);
        w.replacement = {1, 2, 3, 4};
        plan.writes.push_back(w);
    }
    std::string error;
    if (!mod_prepare_media(plan, false, false, &error)) std::fprintf(stderr, "bench: %s\n", error.c_str());
    double best = 1e9;
    for (int round = 0; round < 20; ++round) {
        std::fill(mem_ram_base() + 0x100000, mem_ram_base() + 0x100000 + 2000 * 16, 0);
        mod_session_state().ram_state = ModPlanRamState::Pending;
        const double start = bench::now_seconds();
        mod_plan_apply_boot(0x80010000u);
        best = std::min(best, bench::now_seconds() - start);
    }
    bench::report("2000 guarded RAM writes at the entry pc", best * 1e6, "us");
    std::fill(mem_ram_base() + 0x100000, mem_ram_base() + 0x100000 + 2000 * 16, 0);
    end_session(dir);
}

// Guest hooks as the execution paths meet them: a function entry with no
// hook tables (the callers' one compare; goal: 1 ns) and the look-up of an
// address among 1,000 entry hooks at other addresses (goal: 30 ns).
BENCHMARK_FN("mods/hook_dispatch") {
    const fs::path dir = bench_folder("kelvane_bench_hooks_");
    if (!start_session(dir)) return;
    CpuContext ctx{};
    constexpr u32 kCalls = 20'000'000;
    double start = bench::now_seconds();
    u32 taken = 0;
    for (u32 i = 0; i < kCalls; ++i) {
        bench::keep(i);
        if (mod_hooks_active && mod_function_entry_hook(&ctx, 0x80010000u + (i & 0xFFC))) ++taken;
    }
    bench::report("function entry, no hooks", (bench::now_seconds() - start) * 1e9 / kCalls, "ns");

    const char* id = "benchhooks.entry";
    for (u32 i = 0; i < 1000; ++i)
        mod_plugin_id_add_pre_hook(id, 0x80100000u + i * 64, [](CpuContext*, u32) {});
    ModPlan plan;
    plan.valid = true;
    plan.id = "bench";
    ModPlanPlugin plugin;
    plugin.plugin_id = id;
    plugin.package_id = "bench";
    plugin.feature_id = "hooks";
    plan.plugins.push_back(plugin);
    std::string error;
    if (!mod_prepare_media(plan, false, false, &error)) std::fprintf(stderr, "bench: %s\n", error.c_str());
    mod_plugins_activate();
    constexpr u32 kLookups = 5'000'000;
    start = bench::now_seconds();
    for (u32 i = 0; i < kLookups; ++i)
        if (mod_hooks_active && mod_function_entry_hook(&ctx, 0x80100020u + (i & 0x3FF) * 64)) ++taken;
    bench::report("function entry, 1000 hooks elsewhere", (bench::now_seconds() - start) * 1e9 / kLookups, "ns");
    bench::keep(taken);
    mod_plugin_unregister(id);
    end_session(dir);
    mod_entry_hook_count_update();
}

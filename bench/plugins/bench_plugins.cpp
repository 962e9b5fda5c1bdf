// Plug-ins on the running demo: 1,200 frames of the demo with an active mod
// plan whose plug-in hooks miss the demo's hot paths, against the same run
// without mods. The plan's plug-in has 1,000 function-entry hooks, 100
// guest-address hooks and 100 instruction hooks, all at addresses the demo
// never executes, and a per-frame callback; with its tables built every
// dispatch, dispatch miss and interpreted instruction consults them. The
// runs are in kelvane-run's machine in this process (the plug-in is
// registered here), with the compiled game module the program links, so
// the dispatch is the program's default. Each run is timed from its first
// frame to its last (the set-up and the mods' disc preparation are left
// out), in the emulation thread's CPU time, which a busy machine disturbs
// far less than the wall clock (printed beside it); rounds alternate which
// run goes first. A program of its own (bench-plugins); it prints its
// figures as bench does.
#include "bench/bench.h"

#include "compiled/runtime_cells.h"
#include "config/game_config.h"
#include "mods/mod_hooks.h"
#include "mods/plugin_api.h"
#include "mods/plugin_registry.h"
#include "runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr u32 kFrames = 1200;
constexpr int kRounds = 9;
const char* const kPlugin = "benchplug.miss";

// Seconds of frames 1..kFrames (CPU time of this thread and wall clock),
// and whether the hook tables were built.
struct Timed {
    bool ok = false;
    double cpu = 0, wall = 0;
    int hooks_built = 0;  // mod_hooks_active during the run
    u64 table_hits = 0;   // BIOS dispatcher table hits, frames 1..kFrames
};

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

u64 g_hook_calls = 0;
u64 g_frame_calls = 0;

void count_hook(CpuContext*, u32) { ++g_hook_calls; }
int count_replace(CpuContext*, u32) {
    ++g_hook_calls;
    return 0;
}
void count_frame() { ++g_frame_calls; }

// The entry and instruction hooks sit in the top quarter of RAM, where the
// demo keeps its stack and buffers but no code; the address hooks in the
// window plug-ins own for them (0x0F000000 up), which the demo never calls.
// False when the registry refused one.
bool register_plugin() {
    bool all = true;
    for (u32 i = 0; i < 1000; ++i) {
        const u32 address = 0x80180000u + i * 64;
        all &= (i % 2 ? mod_plugin_add_entry_pre_hook(kPlugin, address, count_hook)
                      : mod_plugin_add_entry_replace_hook(kPlugin, address, count_replace)) == 1;
    }
    for (u32 i = 0; i < 100; ++i) {
        all &= mod_plugin_add_address_hook(kPlugin, 0x8F000000u + i * 64, count_hook) == 1;
        all &= mod_plugin_add_instruction_hook(kPlugin, 0x801C0020u + i * 64, 0, count_hook) == 1;
    }
    return all && KelvaneV4::mod_plugin_on_frame(kPlugin, count_frame);
}

bool write_mods(const fs::path& mods, const std::string& game_id) {
    const fs::path dir = mods / "installed" / kPlugin / "1.0.0";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream(dir / "manifest.toml", std::ios::binary)
        << "format_version = 9\nid = \"" << kPlugin << "\"\nversion = \"1.0.0\"\nname = \"Bench\"\n"
        << "[[target]]\ngame_id = \"" << game_id << "\"\n"
        << "[[feature]]\nid = \"miss\"\nname = \"Hooks off the hot paths\"\ndefault_enabled = true\n"
        << "[[plugin]]\nfeature = \"miss\"\nid = \"" << kPlugin << "\"\n";
    return fs::exists(dir / "manifest.toml");
}

Timed run(const fs::path& disc, const fs::path& mods) {
    RunnerConfig c;
    c.bios = KELVANE_BENCH_BIOS;
    c.disc = disc;
    c.mods = mods;
    c.frames = kFrames;
    Timed t;
    double first_cpu = 0, first_wall = 0;
    u64 first_hits = 0;
    c.on_frame = [&](u32 frame) {
        if (frame == 1) {
            first_cpu = thread_cpu_seconds();
            first_wall = bench::now_seconds();
            first_hits = static_hits;
        }
        if (frame == kFrames) {
            t.cpu = thread_cpu_seconds() - first_cpu;
            t.wall = bench::now_seconds() - first_wall;
            t.table_hits = static_hits - first_hits;
        }
        t.hooks_built |= mod_hooks_active;
    };
    const RunnerResult r = runner_run(c);
    t.ok = r.ok && r.frames == kFrames && t.cpu > 0 && t.wall > 0;
    if (!t.ok) std::fprintf(stderr, "bench plugins: the demo did not run %u frames: %s\n", kFrames, r.error.c_str());
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const char* what, double value, const char* unit) {
    std::printf("plugins/demo_hooks_off_hot_paths: %s = %.3f %s\n", what, value, unit);
    std::fflush(stdout);
}

}  // namespace

int main() {
    ::unsetenv("PSX_FORCE_INTERP");
    const fs::path folder = KELVANE_BENCH_DEMO_FOLDER;
    GameConfig game;
    try {
        game = game_config_load(folder / "game.toml");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench plugins: %s\n", e.what());
        return 1;
    }
    const fs::path scratch = fs::temp_directory_path() / ("kelvane_bench_plugins_" + std::to_string(::getpid()));
    if (!write_mods(scratch / "mods", game.id)) {
        std::fprintf(stderr, "bench plugins: cannot write the mods folder in %s\n", scratch.c_str());
        return 1;
    }
    if (!register_plugin()) {
        std::fprintf(stderr, "bench plugins: the plug-in registry refused a hook\n");
        KelvaneV4::mod_plugin_unregister(kPlugin);
        std::error_code ec;
        fs::remove_all(scratch, ec);
        return 1;
    }
    const fs::path disc = folder / "demo.cue";
    std::vector<double> plain, hooked, apart, apart_wall;
    bool hooks_built = true;
    u64 table_hits = 0;
    for (int round = 0; round < kRounds; ++round) {
        Timed with, without;
        if (round % 2) {
            with = run(disc, scratch / "mods");
            without = run(disc, {});
        } else {
            without = run(disc, {});
            with = run(disc, scratch / "mods");
        }
        if (!with.ok || !without.ok) break;
        hooks_built &= with.hooks_built != 0 && without.hooks_built == 0;
        table_hits = with.table_hits;
        plain.push_back(without.cpu * 1e3 / kFrames);
        hooked.push_back(with.cpu * 1e3 / kFrames);
        apart.push_back((with.cpu / without.cpu - 1) * 100);
        apart_wall.push_back((with.wall / without.wall - 1) * 100);
    }
    KelvaneV4::mod_plugin_unregister(kPlugin);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (apart.empty()) return 1;
    if (!hooks_built) std::fprintf(stderr, "bench plugins: the plan's hook tables were not built as expected\n");
    const auto spread = [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
    };
    report("no mods, CPU ms per frame (median)", median(plain), "ms");
    report("plan with 1,200 hooks off the hot paths, CPU ms per frame (median)", median(hooked), "ms");
    report("with the plan against without, CPU time, same round (median; goal within 2 %)", median(apart), "%");
    report("spread of that difference (largest - smallest)", spread(apart), "%");
    report("the same difference in wall-clock time (median)", median(apart_wall), "%");
    report("spread of the wall-clock difference", spread(apart_wall), "%");
    // Each dispatcher pass asks the address hooks; its table hits are most
    // of the passes.
    report("BIOS dispatcher table hits per frame, with the plan", static_cast<double>(table_hits) / kFrames, "");
    report("hook callbacks run (expected 0)", static_cast<double>(g_hook_calls), "");
    report("per-frame callbacks per hooked run", static_cast<double>(g_frame_calls) / plain.size(), "");
    return hooks_built ? 0 : 1;
}

// The demo game headless: guest seconds run per host second by kelvane-run on
// the demo disc, in the 3D scene. Each figure comes from two runs of the
// program that differ only in their frame count, so the boot, the intro and
// the process start cancel out. The interpreted figure forces every game
// address through the interpreter (PSX_FORCE_INTERP=1); the other run uses
// the normal dispatch, which takes the compiled game module when the program
// has one linked in (until then both figures measure the interpreter).
// Every figure is the median of several rounds, printed with its spread.
#include "bench/bench.h"
#include "bench/demo_runs.h"

#include "platform/fs.h"
#include "platform/process.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace bench_demo {

constexpr double kGuestHz = 33868800.0;  // R3000A clock: 768 x 44100

Timed run_demo(const std::filesystem::path& runner, const std::filesystem::path& disc, unsigned frames,
               bool force_interp, bool geometry) {
    ProcessOptions options;
    options.discard_stdout = true;
    if (force_interp) options.set_env.push_back("PSX_FORCE_INTERP=1");
    else options.unset_env.push_back("PSX_FORCE_INTERP");
    if (geometry) options.set_env.push_back("PSX_GEOMETRY_CORRECTION=1");
    else options.unset_env.push_back("PSX_GEOMETRY_CORRECTION");
    Timed t;
    const double start = bench::now_seconds();
    const ProcessResult r =
        process_run({runner.string(), "--disc", disc.string(), "--frames", std::to_string(frames)}, options);
    t.host_seconds = bench::now_seconds() - start;
    t.peak_resident_mib = static_cast<double>(r.peak_resident_kib) / 1024.0;
    unsigned ran = 0;
    unsigned long long cycles = 0;
    const size_t at = r.err.rfind("kelvane-run: ");
    t.ok = r.exit_status == 0 && at != std::string::npos &&
           std::sscanf(r.err.c_str() + at, "kelvane-run: %u frames, %llu guest cycles", &ran, &cycles) == 2 &&
           ran == frames;
    t.guest_seconds = static_cast<double>(cycles) / kGuestHz;
    if (!t.ok) std::fprintf(stderr, "bench demo: kelvane-run failed:\n%s%s", r.err.c_str(), r.error.c_str());
    return t;
}

bool demo_paths(std::filesystem::path* runner, std::filesystem::path* disc) {
    const std::filesystem::path build = fs_executable_dir().parent_path();
    *runner = build / "kelvane-run";
    *disc = build / "guest" / "demo" / "disc" / "demo.cue";
    if (std::filesystem::exists(*runner) && std::filesystem::exists(*disc)) return true;
    std::fprintf(stderr, "bench demo: %s or %s is missing; build kelvane-run and demo_disc\n", runner->c_str(),
                 disc->c_str());
    return false;
}

}  // namespace bench_demo

namespace {

constexpr unsigned kSceneStart = 250;    // the scene runs from about frame 215
constexpr unsigned kSceneFrames = 600;

using bench_demo::demo_paths;
using bench_demo::kGuestHz;
using bench_demo::run_demo;
using bench_demo::Timed;

using bench_demo::Spread;
using bench_demo::spread_of;

void report_spread(const std::string& what, const std::vector<double>& figures, const char* unit) {
    const Spread s = spread_of(figures);
    bench::report((what + ", median of " + std::to_string(figures.size())).c_str(), s.median, unit);
    bench::report((what + ", spread (largest - smallest)").c_str(), s.spread, unit);
}

}  // namespace

// Each figure is taken from kRounds rounds; a round runs the modes one after
// the other (interpreted, compiled, compiled with geometry correction), so
// the compiled and interpreted figures of a round meet the same machine load.
// A single pair of runs can put either ahead on a loaded machine.
BENCHMARK_FN("demo/headless_scene") {
    std::filesystem::path runner, disc;
    if (!demo_paths(&runner, &disc)) return;
    constexpr int kRounds = 5;
    const struct {
        const char* what;
        bool force_interp;
        bool geometry;
    } modes[] = {{"interpreted game, guest s per host s", true, false},
                 {"default dispatch (compiled game when linked), guest s per host s", false, false},
                 {"default dispatch with geometry correction, guest s per host s", false, true}};
    constexpr size_t kModes = sizeof modes / sizeof modes[0];
    std::vector<double> speed[kModes], resident[kModes], ratio;
    for (int round = 0; round < kRounds; ++round) {
        double round_speed[kModes] = {};
        for (size_t i = 0; i < kModes; ++i) {
            const auto& m = modes[i];
            const Timed a = run_demo(runner, disc, kSceneStart, m.force_interp, m.geometry);
            const Timed b = run_demo(runner, disc, kSceneStart + kSceneFrames, m.force_interp, m.geometry);
            if (!a.ok || !b.ok || b.host_seconds <= a.host_seconds) continue;
            round_speed[i] = (b.guest_seconds - a.guest_seconds) / (b.host_seconds - a.host_seconds);
            speed[i].push_back(round_speed[i]);
            resident[i].push_back(b.peak_resident_mib);
        }
        if (round_speed[0] > 0 && round_speed[1] > 0) ratio.push_back(round_speed[1] / round_speed[0]);
    }
    for (size_t i = 0; i < kModes; ++i) {
        if (speed[i].empty()) continue;
        report_spread(modes[i].what, speed[i], "x");
        if (!modes[i].force_interp)
            report_spread(modes[i].geometry ? "peak resident memory, geometry correction on"
                                            : "peak resident memory, geometry correction off",
                          resident[i], "MiB");
    }
    if (!ratio.empty()) report_spread("compiled over interpreted, same round", ratio, "x");
    // Boot to the scene: the BIOS, the disc reads and the intro, whole runs.
    std::vector<double> boot;
    for (int round = 0; round < kRounds; ++round) {
        const Timed t = run_demo(runner, disc, kSceneStart, true);
        if (t.ok) boot.push_back(t.guest_seconds / t.host_seconds);
    }
    if (!boot.empty()) report_spread("boot to the scene, guest s per host s", boot, "x");
}

// The compiled-against-interpreted oracle on the demo: kelvane-run with the
// function verification window over every frame. Two runs that differ in
// their frame count give the verified compiled dispatches per host second
// in the scene, and the guest speed while verifying.
BENCHMARK_FN("demo/lockstep_oracle") {
    std::filesystem::path runner, disc;
    if (!demo_paths(&runner, &disc)) return;
    struct Verified {
        bool ok = false;
        double host_seconds = 0, guest_seconds = 0;
        unsigned long long checked = 0;
    };
    auto run = [&](unsigned frames) {
        ProcessOptions options;
        options.unset_env = {"PSX_FORCE_INTERP", "PSX_PRECISE_SLICE"};
        const std::string window = "1:" + std::to_string(frames);
        Verified v;
        const double start = bench::now_seconds();
        const ProcessResult r = process_run(
            {runner.string(), "--disc", disc.string(), "--frames", std::to_string(frames), "--verify", window}, options);
        v.host_seconds = bench::now_seconds() - start;
        unsigned ran = 0;
        unsigned long long cycles = 0;
        const size_t at = r.err.rfind("kelvane-run: ");
        const size_t key = r.out.rfind("\"segments_checked\":");
        v.ok = r.exit_status == 0 && at != std::string::npos && key != std::string::npos &&
               std::sscanf(r.err.c_str() + at, "kelvane-run: %u frames, %llu guest cycles", &ran, &cycles) == 2 &&
               std::sscanf(r.out.c_str() + key, "\"segments_checked\":%llu", &v.checked) == 1;
        v.guest_seconds = static_cast<double>(cycles) / kGuestHz;
        if (!v.ok) std::fprintf(stderr, "bench demo: kelvane-run --verify failed:\n%s%s", r.err.c_str(), r.error.c_str());
        return v;
    };
    const Verified a = run(kSceneStart);
    const Verified b = run(kSceneStart + kSceneFrames / 2);
    if (!a.ok || !b.ok || b.host_seconds <= a.host_seconds) return;
    const double host = b.host_seconds - a.host_seconds;
    bench::report("verified compiled dispatches per host second, in the scene",
                  static_cast<double>(b.checked - a.checked) / host, "fn/s");
    bench::report("guest s per host s while verifying", (b.guest_seconds - a.guest_seconds) / host, "x");
}

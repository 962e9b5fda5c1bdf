// The frame step's cost against a frame of the demo: the frame hook's work
// per VBlank measured alone (headless, and with the scripted host doubles so
// keys, gamepads, the late poll and the present path run, pacing off),
// beside the time kelvane-run takes per frame of the demo's scene on this
// machine (two runs that differ only in their frame count, so start-up and
// boot cancel out).
#include "bench/bench.h"
#include "bench/demo_runs.h"

#include "input/sio.h"
#include "platform/host_input_double.h"
#include "platform/host_window_double.h"
#include "shell/launcher/cli_flags.h"
#include "shell/frame/frame.h"
#include "shell/frame/frame_hook.h"
#include "shell/shell_service.h"

#include <cstdio>
#include <filesystem>

namespace {

constexpr int kSteps = 20000;
constexpr unsigned kSceneStart = 250;  // the demo's scene runs from about frame 215
constexpr unsigned kSceneFrames = 600;

// Microseconds per frame hook call.
double time_hook(bool headless) {
    shell_headless = headless;
    frame_reset_for_tests();
    shell_frame_hook_reset_for_tests();
    shell_service_reset();
    shell_pacing_values().pacing_period_ms = 0;  // nothing waits
    sio_init();
    for (int i = 0; i < 100; ++i) shell_frame_hook();
    const double start = bench::now_seconds();
    for (int i = 0; i < kSteps; ++i) shell_frame_hook();
    const double seconds = bench::now_seconds() - start;
    shell_headless = false;
    return seconds * 1e6 / kSteps;
}

}  // namespace

BENCHMARK_FN("frame_step/per_frame") {
    host_window_double_install();
    host_input_double_install();
    const double headless_us = time_hook(true);
    const double host_us = time_hook(false);
    host_input_double_uninstall();
    host_window_double_uninstall();
    bench::report("frame hook and step, headless, per frame", headless_us, "us");
    bench::report("frame hook and step, scripted host (keys, pads, late poll, present), per frame", host_us, "us");

    std::filesystem::path runner, disc;
    if (!bench_demo::demo_paths(&runner, &disc)) return;
    const bench_demo::Timed a = bench_demo::run_demo(runner, disc, kSceneStart, false);
    const bench_demo::Timed b = bench_demo::run_demo(runner, disc, kSceneStart + kSceneFrames, false);
    if (!a.ok || !b.ok || b.host_seconds <= a.host_seconds) return;
    const double frame_us = (b.host_seconds - a.host_seconds) * 1e6 / kSceneFrames;
    bench::report("kelvane-run, demo scene, per frame", frame_us, "us");
    bench::report("headless frame step's share of a demo frame", 100.0 * headless_us / frame_us, "%");
    bench::report("scripted-host frame step's share of a demo frame", 100.0 * host_us / frame_us, "%");
}

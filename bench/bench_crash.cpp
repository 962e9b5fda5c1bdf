// The crash reports' costs: one watchdog tick with its heartbeat file, the
// main thread's pause per stack sample, and writing the run report. Files go
// to a temporary folder.
#include "bench/bench.h"
#include "diag/crash/crash.h"
#include "diag/crash/crash_internal.h"
#include "diag/crash/crash_stack.h"
#include "diag/crash/crash_watchdog.h"
#include "diag/crash/dump_writer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

BENCHMARK_FN("crash/watchdog_and_report") {
    namespace fs = std::filesystem;
    const fs::path old = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / ("kelvane_bench_crash_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::current_path(dir);
    crash_reset_for_tests();

    // Healthy ticks: the frame advances, so no verdict writes a dump.
    constexpr int kTicks = 2000;
    WatchdogSample s{};
    double t0 = bench::now_seconds();
    for (int i = 0; i < kTicks; ++i) {
        s.frame = static_cast<u64>(i) * 2;
        s.cur_fn = static_cast<u32>(i);
        crash_watchdog_tick_sample(s);
    }
    bench::report("watchdog tick with heartbeat file", (bench::now_seconds() - t0) * 1e6 / kTicks, "us");

    // The main thread's pause: the handler's own time, on this thread parked
    // while another thread samples it.
    crash_stack_set_main_thread();
    std::atomic<bool> done{false};
    double pause_ns = 0;
    constexpr int kSamples = 200;
    std::thread sampler([&] {
        static char buffer[1 << 16];
        for (int i = 0; i < kSamples; ++i) {
            DumpWriter out(-1, buffer, sizeof buffer);
            crash_sample_main_stack(out);
            pause_ns += static_cast<double>(crash_stack_last_pause_ns());
        }
        done = true;
    });
    while (!done.load()) std::this_thread::yield();
    sampler.join();
    crash_stack_forget_main_thread();
    bench::report("main thread pause per stack sample", pause_ns / kSamples / 1e3, "us");

    constexpr int kReports = 20;
    t0 = bench::now_seconds();
    for (int i = 0; i < kReports; ++i) crash_write_report("bench");
    bench::report("run report", (bench::now_seconds() - t0) * 1e3 / kReports, "ms");

    crash_reset_for_tests();
    fs::current_path(old);
    fs::remove_all(dir);
}

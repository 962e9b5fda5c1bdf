// Save states of the demo in its 3D scene: milliseconds to write and to read
// a compressed slot file and an uncompressed in-memory snapshot (the rollback
// self-check's and the pre-load backup's kind), and the VRAM mirror's
// incremental synchronisation with a few dirty rows. The demo runs
// interpreted in kelvane-run's machine; the figures are taken inside its
// frame hook, once the scene is up. A program of its own (bench-savestate);
// it prints its figures as bench does. Beside them, the rollback self-check's
// per-frame costs on the same machine: a frame with no window open, and a
// recorded or replayed frame's digests (a window adds one raw snapshot and
// one read per pass, measured above).
#include "bench/bench.h"

#include "diag/rings/dbg_hooks.h"
#include "gpu/gpu.h"
#include "gpu/vram_dirty.h"
#include "runner.h"
#include "shell/savestate/savestate.h"
#include "shell/savestate/selfcheck.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr u32 kSceneFrame = 250;
constexpr int kRounds = 5;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* what, double value, const char* unit) {
    std::printf("savestate/demo: %s = %.3f %s\n", what, value, unit);
}

void measure(const std::filesystem::path& dir) {
    CpuContext* ctx = dbg_cpu_context();
    const std::string slot = (dir / "bench_slot.pst").string();
    std::vector<double> write_file, read_file, write_raw, read_raw, sync;
    u8* raw = nullptr;
    size_t raw_size = 0;
    for (int i = 0; i < kRounds; ++i) {
        // Each read puts back the state just written, so every round sees
        // the same machine.
        double t0 = bench::now_seconds();
        savestate_write_file(ctx, 1, 2, slot.c_str());
        write_file.push_back((bench::now_seconds() - t0) * 1e3);
        t0 = bench::now_seconds();
        boot_state(slot.c_str(), 1, 2, ctx);
        read_file.push_back((bench::now_seconds() - t0) * 1e3);

        std::free(raw);
        t0 = bench::now_seconds();
        savestate_write_mem_raw(ctx, 1, 2, &raw, &raw_size);
        write_raw.push_back((bench::now_seconds() - t0) * 1e3);
        t0 = bench::now_seconds();
        savestate_read(raw, raw_size, 1, 2, ctx);
        read_raw.push_back((bench::now_seconds() - t0) * 1e3);
    }
    std::free(raw);

    // Incremental mirror synchronisation: four rows dirty per round.
    const int tracking = gpu_vram_dirty_tracking();
    gpu_vram_dirty_set_tracking(1);
    savestate_vram_sync();
    constexpr int kSyncs = 200;
    for (int i = 0; i < kSyncs; ++i) {
        gpu_vram_dirty_mark_rows((i * 7) % 500, 4);
        const double t0 = bench::now_seconds();
        savestate_vram_sync();
        sync.push_back((bench::now_seconds() - t0) * 1e3);
    }
    gpu_vram_dirty_set_tracking(tracking);

    // The self-check: idle frames (held, so no window opens) and the digests
    // of one recorded frame.
    ::setenv("PSX_RB_SELFCHECK", "1", 1);
    selfcheck_setup(ctx, 1, 2);
    constexpr int kIdleFrames = 100000;
    double t0 = bench::now_seconds();
    for (int i = 0; i < kIdleFrames; ++i) selfcheck_frame(1);
    const double idle_ns = (bench::now_seconds() - t0) * 1e9 / kIdleFrames;
    std::vector<double> digests;
    SelfcheckFrameRecord rec{};
    for (int i = 0; i < 32; ++i) {
        t0 = bench::now_seconds();
        selfcheck_digest_frame(ctx, &rec);
        digests.push_back((bench::now_seconds() - t0) * 1e3);
    }
    selfcheck_reset_for_tests();

    std::error_code ec;
    std::printf("selfcheck/demo: frame without a window = %.1f ns\n", idle_ns);
    std::printf("selfcheck/demo: digests of a recorded or replayed frame = %.3f ms\n", median(digests));
    report("write compressed slot file", median(write_file), "ms");
    report("read compressed slot file", median(read_file), "ms");
    report("compressed slot file size", static_cast<double>(std::filesystem::file_size(slot, ec)) / 1024.0,
                  "KiB");
    report("write raw snapshot", median(write_raw), "ms");
    report("read raw snapshot", median(read_raw), "ms");
    report("raw snapshot size", static_cast<double>(raw_size) / 1024.0, "KiB");
    // A few microseconds: in milliseconds it would print as 0.000.
    report("incremental VRAM mirror sync, 4 dirty rows", median(sync) * 1e3, "us");
}

}  // namespace

int main() {
#ifdef KELVANE_BENCH_DEMO_DISC
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelvane_bench_savestate_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    RunnerConfig c;
    c.bios = KELVANE_BENCH_BIOS;
    c.disc = KELVANE_BENCH_DEMO_DISC;
    c.frames = kSceneFrame;
    c.on_frame = [&](u32 frame) {
        if (frame == kSceneFrame) measure(dir);
    };
    const RunnerResult r = runner_run(c);
    if (!r.ok) std::fprintf(stderr, "bench savestate: the demo did not run: %s\n", r.error.c_str());
    std::filesystem::remove_all(dir);
    return r.ok ? 0 : 1;
#else
    std::fprintf(stderr, "bench savestate: no demo disc in this build\n");
    return 1;
#endif
}

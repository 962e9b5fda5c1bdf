// gl/frame: milliseconds per frame the renderer spends on the demo's 3D scene
// at internal scales 1 to 4, through the OpenGL direct backend (every frame
// ends in glFinish, so the GPU's work is inside the frame) and through the
// software rasterizer, less the emulation's share, which a run on the null
// backend measures. The demo runs compiled in kelvane-run's machine; the
// frames are timed in its frame hook. The figures are taken with the
// driver's default thread count and then, in a child process, with
// LP_NUM_THREADS=2 (the CI machine's size). A program of its own
// (bench-glframe); it prints its figures as bench does.
#include "bench/bench.h"

#include "gl/gl_api.h"
#include "gpu/renderer.h"
#include "runner.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr u32 kSceneFrame = 240;  // the scene is up
constexpr u32 kFrames = 120;       // frames timed from there
constexpr int kRounds = 3;         // runs of each kind; the fastest counts

enum class Road { Null, Software, OpenGl };

// Milliseconds per scene frame of one run; negative when the run failed.
double ms_per_frame(Road road, int scale) {
    RunnerConfig c;
    c.bios = KELVANE_BENCH_BIOS;
    c.disc = KELVANE_BENCH_DEMO_DISC;
    c.frames = kSceneFrame + kFrames;
    c.scale = scale;
    c.opengl = road == Road::OpenGl;
    double start = 0, end = 0;
    c.on_frame = [&](u32 frame) {
        if (road == Road::Null && frame == 1) render_use_backend(render_null_backend_ops());
        if (road == Road::OpenGl) gl.Finish();
        if (frame == kSceneFrame) start = bench::now_seconds();
        if (frame == kSceneFrame + kFrames) end = bench::now_seconds();
    };
    std::fflush(stdout);
    std::fflush(stderr);
    // The run's own lines (start-up, the guest's terminal) stay out of the
    // figures.
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    const int sink = ::open("/dev/null", O_WRONLY);
    if (sink >= 0) {
        ::dup2(sink, 1);
        ::dup2(sink, 2);
    }
    const RunnerResult r = runner_run(c);
    std::fflush(stdout);
    std::fflush(stderr);
    if (sink >= 0) {
        ::dup2(saved_out, 1);
        ::dup2(saved_err, 2);
        ::close(sink);
    }
    ::close(saved_out);
    ::close(saved_err);
    if (!r.ok || r.frames < kSceneFrame + kFrames || end <= start) {
        std::fprintf(stderr, "bench-glframe: the demo did not run %u frames: %s\n", kSceneFrame + kFrames,
                     r.error.c_str());
        return -1.0;
    }
    return (end - start) * 1000.0 / kFrames;
}

// The fastest of kRounds runs: the machine's other load only adds.
double best_ms(Road road, int scale) {
    double best = -1.0;
    for (int i = 0; i < kRounds; ++i) {
        const double ms = ms_per_frame(road, scale);
        if (ms >= 0 && (best < 0 || ms < best)) best = ms;
    }
    return best;
}

void figures(bool gl_only, const char* threads) {
    const double emulation = best_ms(Road::Null, 1);
    std::printf("gl/frame: %s: emulation share (null backend) = %.3f ms/frame\n", threads, emulation);
    for (int scale = 1; scale <= 4; ++scale) {
        const double gl_ms = best_ms(Road::OpenGl, scale) - emulation;
        if (gl_only) {
            std::printf("gl/frame: scale %d, %s: OpenGL %.3f ms/frame\n", scale, threads, gl_ms);
            continue;
        }
        const double sw_ms = best_ms(Road::Software, scale) - emulation;
        std::printf("gl/frame: scale %d, %s: OpenGL %.3f ms/frame, software %.3f ms/frame (OpenGL / software %.2f)\n",
                    scale, threads, gl_ms, sw_ms, sw_ms > 0 ? gl_ms / sw_ms : 0.0);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::printf("gl/frame: no display (run under xvfb-run -a)\n");
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--two-threads") == 0) {
        figures(true, "LP_NUM_THREADS=2");
        return 0;
    }
    figures(false, "all cores");
    // llvmpipe reads its thread count once per process: the two-thread
    // figures come from a child.
    std::fflush(stdout);
    const std::string child = "LP_NUM_THREADS=2 '" + std::string(argv[0]) + "' --two-threads";
    return std::system(child.c_str()) == 0 ? 0 : 1;
}

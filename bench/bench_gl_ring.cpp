// The render ring's throughput: records of a 16-byte payload per second
// through reserve, fill and commit on this thread and an empty executor on
// the render thread, timed from the first reservation to the drain (a frame
// marker every 4096 records, as a busy frame would have). Goal: at least
// 10 M records per second.
#include "bench/bench.h"

#include "gl/thread/render_ring.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr u64 kRecords = 20000000;

void empty_execute(void*, const RenderCommandHeader*, const void*) {}
void no_context(void*, int) {}

}  // namespace

BENCHMARK_FN("gl/ring") {
    const RenderWorkerConfig config{0x2000000, 2, empty_execute, no_context, nullptr, nullptr};
    if (!render_worker_start(&config)) {
        std::printf("gl/ring: the render thread did not start\n");
        return;
    }
    const s32 words[4] = {1, 2, 3, 4};
    const double start = bench::now_seconds();
    for (u64 i = 0; i < kRecords; ++i) {
        void* p = render_ring_reserve(9, 0, sizeof words);
        std::memcpy(p, words, sizeof words);
        render_ring_commit();
        if ((i & 4095) == 4095) render_ring_end_frame();
    }
    render_ring_drain();
    const double seconds = bench::now_seconds() - start;
    RenderThreadStats st{};
    render_worker_stats(&st);
    render_worker_stop();
    std::printf("gl/ring: %.1f M records/s (%llu records, %.3f s; %llu producer stalls)\n",
                static_cast<double>(kRecords) / seconds / 1e6, static_cast<unsigned long long>(st.records), seconds,
                static_cast<unsigned long long>(render_producer_stalls()));
}

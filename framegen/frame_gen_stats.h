// Frame generation's counters and timings. Every frame-generation step
// updates them on the render thread; the frame hook, the telemetry and the
// diagnostics read them on the emulation thread, so each is an atomic: the
// render thread is the one writer (frame_gen_bump), the "generated" and
// "real" counters take locked additions, and the generation-cost totals are
// published under a sequence counter.
#pragma once

#include "kelvane/types.h"

#include <atomic>

// A reason text that is rewritten while another thread may read it (the
// "noplan_why" formatted at a flip): a copy under a sequence counter.
struct FrameGenText {
    static constexpr int SIZE = 96;
    std::atomic<u32> seq{0};
    std::atomic<char> chars[SIZE] = {};
};

struct FrameGenStats {
    std::atomic<u64> generated{0};  // generated frames presented
    std::atomic<u64> real{0};       // real frames shown from the pending frame when a plan ends
    std::atomic<u64> flips{0}, dups{0}, flushed{0}, not_planned{0};
    std::atomic<s32> last_n{0};  // in-betweens of the last plan
    std::atomic<s32> slots{0};   // host refreshes per guest frame at the last flip
    std::atomic<double> gen_cost_s{0};  // smoothed generation cost of the cost window
    std::atomic<double> gen_cpu_ms{0}, gen_gpu_ms{0};  // the last measured generated frame
    std::atomic<double> match_ms{0};  // the last camera estimate and in-between check
    std::atomic<u32> prims{0}, views{0}, pairs{0}, inliers{0};
    std::atomic<u32> src_triangles{0};  // vertex hints received
    std::atomic<double> breaker_until_s{-1e30};  // renderer clock; a breaker never set up never holds
    std::atomic<u32> trips{0};
    std::atomic<const char*> last_trip{nullptr};
    std::atomic<const char*> last_hold{nullptr};
    std::atomic<u32> gen_samples{0}, gen_cold{0}, gen_probes{0};
    std::atomic<u64> ignored_late{0}, ignored_bp{0};
    std::atomic<s32> ceiling{15};
    std::atomic<u32> trips_late{0}, trips_backed_up{0}, trips_behind{0};
    std::atomic<u32> place_camera{0}, place_object{0}, place_neighbour{0}, place_unchanged{0};
    std::atomic<double> cam_w{1.0};  // quaternion w of the first view's estimate
    std::atomic<double> cam_shift{0};
    std::atomic<u32> clamped{0}, guessed{0};
    std::atomic<s32> verdict_ok{0};
    std::atomic<u64> rejected{0};
    std::atomic<const char*> reject_why{nullptr};
    FrameGenText noplan_why;
    std::atomic<double> rp_splat_ms{0}, rp_warp_ms{0};
    std::atomic<u32> rp_zn{0};
    std::atomic<u64> reprojected{0}, reproject_fallback{0};
    std::atomic<u64> np[4] = {};  // breaker holding, behind, dynamic-resolution hold, no time left
    std::atomic<u64> end_ahead{0}, end_bp{0}, end_phase{0};
    std::atomic<u64> swaps{0};  // frames handed to the window (the presentation side counts them)

    // Generation-cost totals (frame_gen_timing_add, frame_gen_timing).
    std::atomic<u32> timing_seq{0};
    std::atomic<u64> timing_samples{0};
    std::atomic<u64> timing_total_ns{0};
};

FrameGenStats& frame_gen_stats();
// Every counter and time back to its start value (tests, and nothing else
// may run frame generation meanwhile).
void frame_gen_stats_reset();

// One more on a counter that only the render thread writes.
template <typename T>
inline void frame_gen_bump(std::atomic<T>& counter, T n = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Copies the two counters; either pointer may be null.
void frame_gen_counts(unsigned long long* generated, unsigned long long* real);
// Adds one generation-cost sample (the render thread).
void frame_gen_timing_add(u64 sample_ns);
// A consistent snapshot of the generation-cost totals; answers total_ns.
// Any pointer may be null.
u64 frame_gen_timing(u64* generated, u64* samples, u64* total_ns);

// The reason no plan was made at the last flip ("" for none; cut to 95
// characters), and a copy of it.
void frame_gen_set_noplan_why(const char* text);
void frame_gen_noplan_why(char out[FrameGenText::SIZE]);

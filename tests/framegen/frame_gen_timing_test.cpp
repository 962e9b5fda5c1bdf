// The generation-cost totals read by another thread while the render thread
// adds to them: every snapshot keeps a pair the writer published. Built
// under ThreadSanitizer too (scripts/tsan.sh).
#include "framegen/frame_gen_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace frame_gen_timing_test {

// Each sample adds 1000, so a snapshot is whole only when the total is 1000 times the count; 5
// samples read beside a total of 4000 would count as torn.
TEST(FrameGenTiming, EverySnapshotKeepsAPublishedPair) {
    frame_gen_stats_reset();
    constexpr u64 kSamples = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (u64 i = 0; i < kSamples; ++i) frame_gen_timing_add(1000);
        done.store(true);
    });
    u64 snapshots = 0, torn = 0, last = 0, backwards = 0;
    // The loop may run zero times if the writer finishes first; the exact totals checked after the
    // join do not depend on it.
    while (!done.load()) {
        u64 samples = 0, total = 0;
        const u64 answered = frame_gen_timing(nullptr, &samples, &total);
        if (total != 1000 * samples || answered != total) ++torn;
        if (samples < last) ++backwards;
        last = samples;
        ++snapshots;
    }
    writer.join();
    EXPECT_EQ(torn, 0u) << "of " << snapshots;
    EXPECT_EQ(backwards, 0u);
    // Starting at 7 shows that the call overwrites the variable: adding to it would give 10, not
    // 3.
    u64 generated = 7, samples = 0, total = 0;
    frame_gen_stats().generated.fetch_add(3);
    EXPECT_EQ(frame_gen_timing(&generated, &samples, &total), 1000 * kSamples);
    EXPECT_EQ(samples, kSamples);
    EXPECT_EQ(generated, 3u);
    frame_gen_stats_reset();
}

TEST(FrameGenTiming, TheNoPlanReasonIsCutAndTerminated) {
    char out[FrameGenText::SIZE];
    frame_gen_set_noplan_why("display size changed 320x240@0,0 -> 368x240@0,0");
    frame_gen_noplan_why(out);
    EXPECT_STREQ(out, "display size changed 320x240@0,0 -> 368x240@0,0");
    // Longer than the buffer, so the text must be cut to SIZE - 1 characters to leave room for the
    // terminator.
    const std::string longer(200, 'x');
    frame_gen_set_noplan_why(longer.c_str());
    frame_gen_noplan_why(out);
    EXPECT_EQ(std::string(out), std::string(FrameGenText::SIZE - 1, 'x'));
    frame_gen_set_noplan_why("");
    frame_gen_noplan_why(out);
    EXPECT_STREQ(out, "");
    frame_gen_stats_reset();
}

}  // namespace frame_gen_timing_test

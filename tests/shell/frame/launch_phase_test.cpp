// The launch-phase ring: nesting is tracked per thread, and the ring keeps
// the newest 256 records in sequence order.
#include "shell/frame/launch_phase.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace launch_phase_test {
namespace {

// Runs short scopes and reads their records back from a ring shared by the whole process. A record
// is written when its scope closes, so the joined worker's comes first, then the nested one, then
// the outer one that was open around both. Parent links follow the thread that opened the scope:
// the worker's record has parent 0 although the outer scope was open on the test's thread.
TEST(LaunchPhaseRing, AScopeBegunOnAWorkerThreadHasNoParent) {
    u64 outer_id = 0;
    {
        LaunchPhaseScope outer(LAUNCH_PHASE_OVERLAY_JOIN);
        std::thread worker([] { LaunchPhaseScope inside(LAUNCH_PHASE_OVERLAY_WORKER); });
        worker.join();
        LaunchPhaseScope nested(LAUNCH_PHASE_PLUGIN_CALLBACK);
    }
    LaunchPhaseRecord r[3];
    ASSERT_EQ(mod_launch_timings_read(r, 3, nullptr, nullptr), 3u);
    EXPECT_EQ(r[0].stage, u32(LAUNCH_PHASE_OVERLAY_WORKER));
    EXPECT_EQ(r[0].parent_id, 0u);
    EXPECT_EQ(r[1].stage, u32(LAUNCH_PHASE_PLUGIN_CALLBACK));
    EXPECT_EQ(r[2].stage, u32(LAUNCH_PHASE_OVERLAY_JOIN));
    outer_id = r[2].scope_id;
    EXPECT_EQ(r[1].parent_id, outer_id);
    EXPECT_STREQ(mod_launch_phase_name(r[0].stage), "overlay_worker");
}

TEST(LaunchPhaseRing, After256RecordsTheOldestIsOverwritten) {
    u64 before = 0;
    // A null buffer of size 0 asks for the total alone; records of earlier scopes count in it, so
    // the checks below start from this baseline.
    mod_launch_timings_read(nullptr, 0, &before, nullptr);
    for (u32 i = 0; i < 300; ++i) LaunchPhaseScope scope(i % 16);
    // Eight slots more than the ring holds, so the returned count is limited by the ring and not
    // by the buffer.
    std::vector<LaunchPhaseRecord> r(LAUNCH_PHASE_RING_SIZE + 8);
    u64 total = 0, dropped = 0;
    ASSERT_EQ(mod_launch_timings_read(r.data(), r.size(), &total, &dropped), LAUNCH_PHASE_RING_SIZE);
    EXPECT_EQ(total, before + 300);
    EXPECT_EQ(dropped, total - LAUNCH_PHASE_RING_SIZE);
    for (size_t i = 0; i < LAUNCH_PHASE_RING_SIZE; ++i)
        ASSERT_EQ(r[i].sequence, total - LAUNCH_PHASE_RING_SIZE + 1 + i) << "record " << i;
    EXPECT_EQ(r.front().stage, (300u - 256u) % 16u);  // the 45th scope of the loop is the oldest kept
}

}  // namespace
}  // namespace launch_phase_test

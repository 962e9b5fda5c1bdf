// The segment-miss ring and table: distinct pcs counted under collisions, the
// top list ordered by count then pc, the ring keeping the newest notes.
#include "core/interp/dispatch_diag.h"
#include "core/interp/segment_miss.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class SegmentMiss : public ::testing::Test {
protected:
    void SetUp() override { dispatch_segment_miss_clear(); }
    void TearDown() override { dispatch_segment_miss_clear(); }
    static void note(u32 pc, u32 kind = 1) {
        dispatch_note_segment_miss(pc, pc | 0x80000000u, 0xBFC01070u, 0x801FFF00u, 7, kind);
    }
};

TEST_F(SegmentMiss, DistinctPcsAreCountedAndListedByCountThenPc) {
    // 0x1000 and 0x1000 + 4 * 1024 share a home slot; 0x1004 is the next slot.
    for (u32 pc : {0x5000u, 0x1000u, 0x1000u + 4 * 1024, 0x1004u, 0x1000u + 4 * 1024, 0x1004u, 0x1000u}) note(pc);
    note(0x548, 0);
    EXPECT_EQ(dispatch_segment_miss_total(), 5u);
    u32 pcs[8], homes[8], kinds[8];
    u64 counts[8];
    ASSERT_EQ(dispatch_top_segment_misses(pcs, homes, counts, kinds, 8), 5u);
    const std::vector<u32> want_pcs = {0x1000u, 0x1004u, 0x2000u, 0x548u, 0x5000u};
    const std::vector<u64> want_counts = {2, 2, 2, 1, 1};
    EXPECT_EQ(std::vector<u32>(pcs, pcs + 5), want_pcs);
    EXPECT_EQ(std::vector<u64>(counts, counts + 5), want_counts);
    EXPECT_EQ(homes[3], 0x80000548u);
    EXPECT_STREQ(dispatch_segment_name(kinds[3]), "game");
    EXPECT_STREQ(dispatch_segment_name(kinds[0]), "bios");
    EXPECT_EQ(dispatch_top_segment_misses(pcs, nullptr, nullptr, nullptr, 2), 2u);
    EXPECT_EQ(pcs[1], 0x1004u);
}

TEST_F(SegmentMiss, RingKeepsTheNewestAndPcZeroStaysOutOfTheTable) {
    note(0);
    EXPECT_EQ(dispatch_miss_total(), 1u);
    EXPECT_EQ(dispatch_segment_miss_total(), 0u);
    for (u32 i = 1; i <= SEGMENT_MISS_RING_SIZE; ++i) note(4 * i);
    EXPECT_EQ(dispatch_miss_total(), SEGMENT_MISS_RING_SIZE + 1u);
    const DispatchMissRecord r = dispatch_miss_entry(u64{SEGMENT_MISS_RING_SIZE});
    EXPECT_EQ(r.seq, SEGMENT_MISS_RING_SIZE);
    EXPECT_EQ(r.pc, 4 * SEGMENT_MISS_RING_SIZE);
    EXPECT_EQ(r.frame, 7u);
    EXPECT_EQ(dispatch_miss_entry(u64{0}).seq, SEGMENT_MISS_RING_SIZE);  // record 0 was overwritten
    // 4096 distinct pcs: the table took the first 1024 and then was full.
    EXPECT_EQ(dispatch_segment_miss_total(), SEGMENT_MISS_TABLE_SIZE);
    note(4);
    u64 count = 0;
    u32 pc = 0;
    dispatch_top_segment_misses(&pc, nullptr, &count, nullptr, 1);
    EXPECT_EQ(pc, 4u);
    EXPECT_EQ(count, 2u);
}

}  // namespace

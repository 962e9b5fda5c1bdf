// The segment-miss table of callees that came back with another sp or ra:
// 16 probes from the home slot, then the home slot takes the count.
#include "core/cpu/resume.h"
#include "core/cpu/segment_miss_table.h"

#include <gtest/gtest.h>

namespace {

TEST(SegmentMissTable, ProbesSixteenSlotsThenCountsAgainstTheHomeSlot) {
    dispatch_segment_miss_reset();
    // With k2 = 0, every multiple of 1024 as k1 has home slot 0.
    for (u32 j = 1; j <= SEGMENT_MISS_PROBES; ++j)
        dispatch_record_segment_miss(1024 * j, 0x801FF000u + j, 0, 0x801FE000u);
    EXPECT_EQ(dispatch_segment_miss_top().distinct, SEGMENT_MISS_PROBES);
    EXPECT_EQ(dispatch_segment_miss_slot(15).k1, 1024u * 16);
    EXPECT_EQ(dispatch_segment_miss_slot(16).used, 0);

    dispatch_record_segment_miss(1024 * 17, 1, 0, 2);  // all 16 probes hold other keys
    SegmentMissTop top = dispatch_segment_miss_top();
    EXPECT_EQ(top.distinct, SEGMENT_MISS_PROBES);
    EXPECT_EQ(top.k1, 1024u);
    EXPECT_EQ(top.count, 2u);

    dispatch_record_segment_miss(2048, 9, 0, 9);
    dispatch_record_segment_miss(2048, 9, 0, 9);
    top = dispatch_segment_miss_top();
    EXPECT_EQ(top.k1, 2048u);
    EXPECT_EQ(top.e1, 0x801FF002u);  // the extra words of the key's first event
    EXPECT_EQ(top.count, 3u);

    const SegmentMissFirst first = dispatch_segment_miss_first();
    EXPECT_EQ(first.seen, 1);
    EXPECT_EQ(first.k1, 1024u);
    EXPECT_EQ(first.e1, 0x801FF001u);
    EXPECT_EQ(first.e2, 0x801FE000u);
    EXPECT_EQ(first.in_exception, 0);
    dispatch_segment_miss_reset();
    EXPECT_EQ(dispatch_segment_miss_top().count, 0u);
}

TEST(SegmentMissTable, DistinctPairsOfTheSameFirstKeyAreKeptApart) {
    dispatch_segment_miss_reset();
    dispatch_record_segment_miss(0x80010000u, 0, 0x80020000u, 0);
    dispatch_record_segment_miss(0x80010000u, 0, 0x80020008u, 0);
    dispatch_record_segment_miss(0x80010000u, 0, 0x80020000u, 0);
    const SegmentMissTop top = dispatch_segment_miss_top();
    EXPECT_EQ(top.distinct, 2u);
    EXPECT_EQ(top.k2, 0x80020000u);
    EXPECT_EQ(top.count, 2u);
    dispatch_segment_miss_reset();
}

}  // namespace

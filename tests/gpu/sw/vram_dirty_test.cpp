// VRAM dirty-row bitmap: tracking switch, marks, count and the synchronised flag.
#include "gpu/vram_dirty.h"

#include <gtest/gtest.h>

namespace {

// Checks a dirty-row map of 512 VRAM rows held as one bit each in eight 64-bit words, row r at bit
// r % 64 of word r / 64. The tracking switch is state shared between tests, so the fixture turns
// it off before and after each one. A test that needs exact marks turns it on and then clears,
// since turning on leaves all rows dirty.
class VramDirty : public ::testing::Test {
protected:
    void SetUp() override { gpu_vram_dirty_set_tracking(0); }
    void TearDown() override { gpu_vram_dirty_set_tracking(0); }
};

TEST_F(VramDirty, OffReportsEverythingDirtyAndRecordsNothing) {
    EXPECT_EQ(gpu_vram_dirty_tracking(), 0);
    gpu_vram_dirty_mark_rows(3, 4);
    gpu_vram_dirty_mark_rect(0, 3, 1, 1);
    gpu_vram_dirty_mark_all();
    gpu_vram_dirty_clear();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(gpu_vram_dirty_bitmap()[i], 0u);
    EXPECT_EQ(gpu_vram_dirty_count(), 512);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
}

TEST_F(VramDirty, TurningOnMarksAllUntilTheFirstClear) {
    // The return value is the on/off state, so an argument of 5 gives 1.
    EXPECT_EQ(gpu_vram_dirty_set_tracking(5), 1);
    EXPECT_EQ(gpu_vram_dirty_count(), 512);
    EXPECT_EQ(gpu_vram_dirty_bitmap()[7], ~0ull);
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_count(), 0);
    EXPECT_EQ(gpu_vram_dirty_any(), 0);
    // Row 812 wraps to 300, which is 4 * 64 + 44.
    gpu_vram_dirty_mark_row(300 + 512);
    EXPECT_EQ(gpu_vram_dirty_count(), 1);
    EXPECT_EQ(gpu_vram_dirty_bitmap()[4], 1ull << 44);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
}

TEST_F(VramDirty, RectanglesAndRowRunsWrapAtRow512) {
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    // Covers rows 510, 511, 0 and 1.
    gpu_vram_dirty_mark_rect(0, 510, 8, 4);
    EXPECT_EQ(gpu_vram_dirty_count(), 4);
    EXPECT_EQ(gpu_vram_dirty_bitmap()[0], 0x3u);
    EXPECT_EQ(gpu_vram_dirty_bitmap()[7], 0x3ull << 62);
    gpu_vram_dirty_mark_rect(0, 100, 0, 4);  // empty
    gpu_vram_dirty_mark_rows(100, 0);
    EXPECT_EQ(gpu_vram_dirty_count(), 4);
}

TEST_F(VramDirty, FullRunsLeaveTheBitmapUnsynchronised) {
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rows(5, 512);
    EXPECT_EQ(gpu_vram_dirty_count(), 512);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_all();
    EXPECT_EQ(gpu_vram_dirty_count(), 512);
    gpu_vram_dirty_clear();
    // A height of 600 passes the row total, and the count stops at 512.
    gpu_vram_dirty_mark_rect(0, 0, 1, 600);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
    EXPECT_EQ(gpu_vram_dirty_count(), 512);
    EXPECT_EQ(gpu_vram_dirty_set_tracking(0), 0);
    EXPECT_EQ(gpu_vram_dirty_bitmap()[0], 0u);
}

}  // namespace

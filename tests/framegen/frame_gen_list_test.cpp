/*
 * Pins down the word hash and the growable projection list. The hash is compared with fixed values
 * and must allow chaining through its seed. The list starts from a zeroed struct, grows on append,
 * keeps its storage on reset and gives it up only on free.
 */
#include "framegen/frame_gen_list.h"

#include <gtest/gtest.h>

#include <cstring>

namespace frame_gen_list_test {

// Known FNV-1a values of byte strings: a word feeds its bytes lowest first.
TEST(FrameGenHash, WordsFeedTheirBytesLowestFirst) {
    const u32 abcd = 0x64636261u;  // "abcd"
    EXPECT_EQ(frame_gen_hash_words(FRAME_GEN_HASH_BASIS, &abcd, 1), 0xCE3479BDu);
    const u32 pair[2] = {1, 2};
    EXPECT_EQ(frame_gen_hash_words(FRAME_GEN_HASH_BASIS, pair, 2), 0xDED89066u);
    EXPECT_EQ(frame_gen_hash_words(0x1234u, pair, 0), 0x1234u);
    // Seeding continues the hash: two halves chain to the whole.
    EXPECT_EQ(frame_gen_hash_words(frame_gen_hash_words(FRAME_GEN_HASH_BASIS, pair, 1), pair + 1, 1),
              0xDED89066u);
}

TEST(FrameGenList, AppendGrowsFrom1024ByDoublingAndResetKeepsTheStorage) {
    FrameGenProjectionList list{};
    FrameGenProjection p{};
    // 1500 items pass the first capacity of 1024 once, so exactly one doubling is seen.
    for (u32 i = 0; i < 1500; ++i) {
        p.command_index = i;
        ASSERT_EQ(frame_gen_projection_append(&list, &p), 1);
        if (i == 0) EXPECT_EQ(list.capacity, 1024u);
    }
    EXPECT_EQ(list.count, 1500u);
    EXPECT_EQ(list.capacity, 2048u);
    EXPECT_EQ(list.items[1499].command_index, 1499u);
    // Taken after the last growth, since growing may move the items.
    FrameGenProjection* storage = list.items;
    frame_gen_list_reset(&list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.items, storage);
    EXPECT_EQ(list.capacity, 2048u);
    frame_gen_list_free(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.capacity, 0u);
}

TEST(FrameGenList, AFailedGrowthLeavesTheListAsItWas) {
    FrameGenProjectionList list{};
    FrameGenProjection p{};
    // Just enough for the first block, so the doubling at item 1025 is refused.
    frame_gen_set_alloc_limit_for_tests(1024 * sizeof p);
    for (u32 i = 0; i < 1024; ++i) ASSERT_EQ(frame_gen_projection_append(&list, &p), 1);
    p.command_index = 77;
    EXPECT_EQ(frame_gen_projection_append(&list, &p), 0);
    // Zero lifts the limit, so the same append can now succeed.
    frame_gen_set_alloc_limit_for_tests(0);
    EXPECT_EQ(list.count, 1024u);
    EXPECT_EQ(list.capacity, 1024u);
    EXPECT_EQ(frame_gen_projection_append(&list, &p), 1);
    // The refused item left no trace: the retry lands at index 1024.
    EXPECT_EQ(list.items[1024].command_index, 77u);
    frame_gen_list_free(&list);
}

}  // namespace frame_gen_list_test

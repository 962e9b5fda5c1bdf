/*
 * Checks the two bump arenas that the guest sees beside main RAM, the high arena at 0x9F000000 and
 * the extension arena at 0x80800000. The tests allocate first, because only the used part of an
 * arena is mapped, and then go through ordinary bus calls, so allocation, address decoding, DMA
 * masking, snapshot sections and render-pass rollback are checked against one another. The arenas
 * are global state: the fixture resets the machine around each test, which is why a first
 * allocation can be expected at the base address.
 */
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "core/test_machine.h"
#include "kelvane/abi.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class ArenaTest : public ::testing::Test {
protected:
    void SetUp() override { reset_machine(); }
    void TearDown() override { reset_machine(); }
};

TEST_F(ArenaTest, BumpAllocationWithAlignment) {
    // The refused requests in between must not move the bump pointer. The used size goes to 0x10
    // and then 0x14, so the 1-byte request starts at 0x14, and the alignment of 4096 rounds 0x15
    // up to 0x1000.
    EXPECT_EQ(mem_arena_alloc_ext(16, 0), 0x80800000u);
    EXPECT_EQ(mem_arena_alloc_ext(4, 16), 0x80800010u);
    EXPECT_EQ(mem_arena_alloc_ext(4, 3), 0u) << "not a power of two";
    EXPECT_EQ(mem_arena_alloc_ext(4, 8192), 0u) << "above 4096";
    EXPECT_EQ(mem_arena_alloc_ext(0, 4), 0u);
    EXPECT_EQ(mem_arena_alloc_ext(1, 1), 0x80800014u);
    EXPECT_EQ(mem_arena_alloc_ext(4, 4096), 0x80801000u);

    // One request takes the whole high arena, so a single further byte must fail.
    EXPECT_EQ(mem_arena_alloc_high(0x100000, 1), 0x9F000000u);
    EXPECT_EQ(mem_arena_alloc_high(1, 1), 0u) << "full";
    EXPECT_EQ(mem_arena_alloc_ext(0x800000, 1), 0u) << "would pass the capacity";
}

TEST_F(ArenaTest, AllocationZeroesAndTheBusMapsOnlyTheUsedPart) {
    ASSERT_EQ(mem_arena_alloc_high(16, 0), 0x9F000000u);
    mem_write32(0x9F000000u, 0x12345678u);
    EXPECT_EQ(mem_read32(0x1F000000u), 0x12345678u);
    // The last allocated word, read through kseg1; the next word up is already expansion space and
    // reads as all ones.
    EXPECT_EQ(mem_read32(0xBF00000Cu), 0u);
    EXPECT_EQ(mem_read32(0x1F000010u), 0xFFFFFFFFu);
    mem_write32(0x1F000010u, 5);  // past the used part: expansion region 1, dropped
    ASSERT_EQ(mem_arena_alloc_high(16, 0), 0x9F000010u);
    EXPECT_EQ(mem_read32(0x1F000010u), 0u) << "fresh allocations are zero";
}

TEST_F(ArenaTest, DmaAndOrderingTableAddresses) {
    ASSERT_NE(mem_arena_alloc_ext(0x20, 0), 0u);
    EXPECT_EQ(mem_dma_address(0x800010u), 0x800010u);
    EXPECT_EQ(mem_dma_address(0x80001Cu), 0x80001Cu) << "the last word of the used part";
    EXPECT_EQ(mem_dma_address(0x800020u), 0x000020u) << "past the used part: main RAM";
    EXPECT_EQ(mem_ot_address(0x80800010u), 0x800010u);
    EXPECT_EQ(mem_dma_address(0x80800010u), 0x800010u) << "only bit 23 is tested";
    // The two low bits are cleared, so the result is a word address.
    EXPECT_EQ(mem_dma_address(0x1FFFFFu), 0x1FFFFCu);
    EXPECT_EQ(mem_ot_address(0x80100010u), 0x100010u);
    EXPECT_EQ(mem_ext_arena_contains(0x80800000u, 0x20), 1);
    // Starting one byte later, the span of 0x20 bytes ends at 0x21, past the used part.
    EXPECT_EQ(mem_ext_arena_contains(0x80800001u, 0x20), 0);
    EXPECT_EQ(mem_ext_arena_contains(0x80800000u, 0), 0);
    // The used part shrinks to 0x10 bytes, so 0x800010, accepted above, now falls back to main RAM
    // and is masked to 0x10.
    mem_arena_reset();
    ASSERT_NE(mem_arena_alloc_ext(0x10, 0), 0u);
    EXPECT_EQ(mem_dma_address(0x800010u), 0x000010u) << "with 2 MiB of RAM active";
}

TEST_F(ArenaTest, SnapshotSectionRoundTripsAndRefusesOtherLayouts) {
    EXPECT_EQ(mem_arena_state_size(), 0u);
    EXPECT_EQ(mem_arena_layout_tag(), 0u);
    u8 bogus[16] = {1, 0, 0, 0, 0, 0, 0x80, 0};
    EXPECT_EQ(mem_arena_load(bogus, 16), 0) << "empty arenas accept no section";

    ASSERT_NE(mem_arena_alloc_high(8, 0), 0u);
    ASSERT_NE(mem_arena_alloc_ext(12, 0), 0u);
    EXPECT_EQ(mem_arena_state_size(), 16u + 8 + 12);
    // The high length is multiplied before the xor, so both lengths enter the tag and swapping
    // them changes it.
    EXPECT_EQ(mem_arena_layout_tag(), (8u * 0x01000193u) ^ 12u ^ 0x4D4F4402u);
    mem_write32(0x9F000004u, 0xAABBCCDDu);
    mem_write32(0x80800008u, 0x11223344u);
    std::vector<u8> section(mem_arena_state_size());
    mem_arena_save(section.data());
    EXPECT_EQ(section[0], 1);
    EXPECT_EQ(section[6], 0x80);
    EXPECT_EQ(section[8], 8);
    EXPECT_EQ(section[12], 12);
    const u64 hash = mem_arena_hash();

    mem_write32(0x9F000004u, 0);
    mem_write32(0x80800008u, 0);
    EXPECT_NE(mem_arena_hash(), hash);
    EXPECT_EQ(mem_arena_load(section.data(), static_cast<u32>(section.size() - 1)), 0);
    // Byte 8 is the low byte of the high length; 4 no longer matches the 8 bytes allocated.
    section[8] = 4;
    EXPECT_EQ(mem_arena_section_valid(section.data(), static_cast<u32>(section.size())), 0)
        << "another high length";
    section[8] = 8;
    ASSERT_EQ(mem_arena_load(section.data(), static_cast<u32>(section.size())), 1);
    EXPECT_EQ(mem_read32(0x9F000004u), 0xAABBCCDDu);
    EXPECT_EQ(mem_read32(0x80800008u), 0x11223344u);
    EXPECT_EQ(mem_arena_hash(), hash);
}

TEST_F(ArenaTest, RenderPassStoresAreCopiedOnWriteAndRolledBack) {
    ASSERT_NE(mem_arena_alloc_ext(0x3000, 0), 0u);
    mem_write32(0x80800100u, 0x01010101u);
    mem_write32(0x80802000u, 0x02020202u);
    guest_clock.render_pass_active = 1;
    mem_write32(0x80800100u, 0xAAAAAAAAu);
    mem_write32(0x80800200u, 0xBBBBBBBBu);  // same page
    mem_write16(0x80802000u, 0xCCCC);
    EXPECT_EQ(mem_arena_saved_pages(), 2u) << "each page is saved once";
    guest_clock.render_pass_active = 0;
    EXPECT_EQ(mem_read32(0x80800100u), 0xAAAAAAAAu) << "the pass's stores are visible";
    mem_arena_rollback();
    EXPECT_EQ(mem_arena_saved_pages(), 0u);
    EXPECT_EQ(mem_read32(0x80800100u), 0x01010101u);
    // Nothing was stored here before the pass, so rollback must bring back the zero of the fresh
    // allocation.
    EXPECT_EQ(mem_read32(0x80800200u), 0u);
    EXPECT_EQ(mem_read32(0x80802000u), 0x02020202u);
}

TEST_F(ArenaTest, ArenaLoadDuringARenderPassIsUndoneByRollback) {
    ASSERT_NE(mem_arena_alloc_high(0x2000, 0), 0u);
    mem_write32(0x9F001000u, 7);
    std::vector<u8> section(mem_arena_state_size());
    mem_arena_save(section.data());
    // Skips the 16-byte header and changes the low byte of the word at 0x9F001000.
    section[16 + 0x1000] = 9;
    guest_clock.render_pass_active = 1;
    ASSERT_EQ(mem_arena_load(section.data(), static_cast<u32>(section.size())), 1);
    // The load writes the whole arena, so both 4 KiB pages are saved although only one byte
    // differs.
    EXPECT_EQ(mem_arena_saved_pages(), 2u);
    guest_clock.render_pass_active = 0;
    EXPECT_EQ(mem_read32(0x9F001000u), 9u);
    mem_arena_rollback();
    EXPECT_EQ(mem_read32(0x9F001000u), 7u);
}

}  // namespace

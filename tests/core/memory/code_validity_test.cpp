// Code validity tracking: the code-dirty pages, the text image comparisons
// and the interpretation verdicts.
#include "core/interp/exec_maps.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/test_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// RAM offsets, not guest addresses. The image fills pages 0x10 to 0x17, the bits looked for in the
// first written word.
constexpr u32 kTextStart = 0x10000;
constexpr u32 kTextSize = 0x8000;

class CodeValidityTest : public ::testing::Test {
protected:
    // Starts each test with RAM equal to the registered image. The bytes are copied through the
    // base pointer, not stored on the bus, so loading them marks no page as written.
    void SetUp() override {
        reset_machine();
        image.assign(kTextSize, 0);
        for (u32 i = 0; i < kTextSize; ++i) image[i] = static_cast<u8>(i * 7 + 3);
        std::memcpy(mem_ram_base() + kTextStart, image.data(), kTextSize);
        mem_set_text_image(kTextStart, image.data(), kTextSize);
    }
    void TearDown() override { mem_clear_text_image(); }

    std::vector<u8> image;
};

TEST_F(CodeValidityTest, NeedsInterpByRegion) {
    struct Case {
        u32 address;
        int expected;
    };
    // The floor 0x98000 is the end of the default text, 0x10000 + 0x88000. The address 0x80050000
    // lies below it but outside the small image of this fixture: this query goes by region and
    // dirty bit, not by the image.
    const Case cases[] = {
        {0x80098000u, 1},  // the overlay region floor
        {0x80050000u, 0},  // game text, never marked
        {0x00001000u, 0},  // kernel, clean
        {0xBFC00000u, 0},  // ROM
        {0x80400000u, 0},  // 4 MiB: beyond 2 MiB active RAM... mirrored into page 0
    };
    for (const Case& c : cases) EXPECT_EQ(mem_needs_interp(c.address), c.expected) << std::hex << c.address;
    // Four bytes are enough to mark the whole 4 KiB page, up to 0x50FFF but not 0x51000.
    mem_invalidate_code(0x50000, 4);
    EXPECT_EQ(mem_needs_interp(0x80050000u), 1) << "the page's code-dirty bit";
    EXPECT_EQ(mem_needs_interp(0xA0050FFCu), 1) << "any segment";
    EXPECT_EQ(mem_needs_interp(0x80051000u), 0);
}

TEST_F(CodeValidityTest, RegionBelowTheTextIsAlwaysInterpreted) {
    // With no explicit floor, the overlay region starts where the text ends: 0x20000 + 0x30000 =
    // 0x50000.
    mem_configure_code_layout(0x80020000u, 0x30000, 0);
    EXPECT_EQ(mem_overlay_region_floor(), 0x50000u);
    EXPECT_EQ(mem_text_image_lo(), 0x20000u);
    // Above the kernel but below the new text start, so it is interpreted although no page is
    // marked.
    EXPECT_EQ(mem_needs_interp(0x80018000u), 1);
    EXPECT_EQ(mem_needs_interp(0x80020000u), 0);
    EXPECT_EQ(mem_needs_interp(0x80050000u), 1);
    mem_configure_code_layout(0x80010000u, 0x88000, 0x70000);
    EXPECT_EQ(mem_overlay_region_floor(), 0x70000u) << "an explicit floor replaces the text end";
    // Puts back the layout that other tests count on, with its floor at 0x98000.
    mem_configure_code_layout(0x80010000u, 0x88000, 0);
}

TEST_F(CodeValidityTest, KernelStoresMarkTheirPageAndMoveTheGeneration) {
    // The generation moves when a bit becomes set, not with each store, so the test compares it
    // with this starting value.
    const u32 gen = mem_code_dirty_generation();
    mem_write32(0x80002000u, 1);
    EXPECT_EQ(mem_needs_interp(0x80002000u), 1);
    EXPECT_EQ(mem_code_dirty_generation(), gen + 1);
    mem_write32(0x80002004u, 1);
    EXPECT_EQ(mem_code_dirty_generation(), gen + 1) << "the bit was already set";
    mem_write32(0x80060000u, 1);
    EXPECT_EQ(mem_needs_interp(0x80060000u), 0) << "stores above the kernel set no dirty bit";
}

TEST_F(CodeValidityTest, StoreOfTheSameByteKeepsTheRangeValid) {
    const CodeRange range{0x80010100u, 0x40};
    mem_write8(0x80010110u, image[0x110]);
    EXPECT_EQ(mem_text_written_word(0), 0u);
    EXPECT_EQ(mem_code_ranges_intact(&range, 1), 1);
}

TEST_F(CodeValidityTest, ChangedByteFailsTheRangeUntilItIsPutBack) {
    const CodeRange range{0x80010100u, 0x40};
    EXPECT_EQ(mem_code_ranges_intact(&range, 1), 1);
    mem_write8(0x80010123u, 0xEE);
    // Offset 0x10123 is in page 0x10, so it is bit 0x10 of word 0.
    EXPECT_NE(mem_text_written_word(0) & (1u << 0x10), 0u);
    EXPECT_EQ(mem_code_ranges_intact(&range, 1), 0);
    u64 count = 0;
    CodeMismatch m{};
    // The report gives RAM offsets without the segment, and the live byte beside the expected one.
    mem_code_mismatch_info(&count, &m);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(m.range_start, 0x10100u);
    EXPECT_EQ(m.range_length, 0x40u);
    EXPECT_EQ(m.address, 0x10123u);
    EXPECT_EQ(m.live_byte, 0xEEu);
    EXPECT_EQ(m.image_byte, image[0x123]);
    // No recheck is needed: writing the original byte back is enough for the next query to pass.
    mem_write8(0x80010123u, image[0x123]);
    EXPECT_EQ(mem_code_ranges_intact(&range, 1), 1) << "the comparison is repeated on every query";
}

// Verdicts found on written pages are kept between queries: every store that
// changes a byte under a range, on its page or not yet compared, must still
// overturn them, and stores elsewhere must not.
TEST_F(CodeValidityTest, KeptVerdictsFollowStoresUnderTheirRanges) {
    // a covers offsets 0x10100 to 0x1013F and b 0x10200 to 0x1021F, on the same page, so a verdict
    // kept for the whole page would mix them up.
    const CodeRange a{0x80010100u, 0x40}, b{0x80010200u, 0x20};
    mem_write8(0x80010180u, 0x11);  // data beside the code: the page is written
    EXPECT_EQ(mem_code_ranges_intact(&a, 1), 1);
    EXPECT_EQ(mem_code_ranges_intact(&b, 1), 1);
    for (u32 i = 0; i < 8; ++i) mem_write32(0x800101C0u + 4 * i, i);  // more data, other blocks
    EXPECT_EQ(mem_code_ranges_intact(&a, 1), 1);
    // The complement makes both bytes differ from the image, whatever it holds there. The halfword
    // is the last two bytes of a, so a check that stops short of the end of the range would miss
    // it.
    mem_write16(0x8001013Eu, static_cast<u16>(~(image[0x13E] | image[0x13F] << 8)));  // last bytes of a
    EXPECT_EQ(mem_code_ranges_intact(&a, 1), 0);
    EXPECT_EQ(mem_code_ranges_intact(&b, 1), 1);
    mem_write32(0x80010200u, 0);  // first word of b
    EXPECT_EQ(mem_code_ranges_intact(&b, 1), 0);  // the image word there is not 0
    // Repairing a must make it valid again while b on the same page is still broken.
    mem_write16(0x8001013Eu, static_cast<u16>(image[0x13E] | image[0x13F] << 8));
    EXPECT_EQ(mem_code_ranges_intact(&a, 1), 1);
}

// Whatever rebuilds the written pages, a page found equal to the image again
// is written anew by the next store that changes one of its bytes.
TEST_F(CodeValidityTest, APageRecheckedCleanIsWrittenByTheNextChange) {
    struct Case {
        const char* name;
        // Each entry is another way to have the written pages worked out again; the loop expects
        // the same result from all of them.
        void (*rebuild)(std::vector<u8>& image);
    };
    const Case cases[] = {
        {"recheck", [](std::vector<u8>&) { mem_recheck_text_pages(); }},
        {"page generations", [](std::vector<u8>&) { mem_bump_page_generations(); }},
        {"image registered again", [](std::vector<u8>& img) { mem_set_text_image(kTextStart, img.data(), kTextSize); }},
        {"tracking reset", [](std::vector<u8>&) { mem_code_tracking_reset(); }},
    };
    const u32 page_bit = 1u << 0x11;
    for (const Case& c : cases) {
        // Makes the page written, then puts the byte back. The bit is expected to clear only after
        // the rebuild, when the page is compared and found equal.
        mem_write8(0x80011180u, static_cast<u8>(~image[0x1180]));
        ASSERT_NE(mem_text_written_word(0) & page_bit, 0u) << c.name;
        mem_write8(0x80011180u, image[0x1180]);
        c.rebuild(image);
        ASSERT_EQ(mem_text_written_word(0) & page_bit, 0u) << c.name;
        // The inverted image word differs in all four bytes. It lies away from the first store, so
        // its own change has to mark the page.
        mem_write32(0x800117C0u, ~(image[0x17C0] | image[0x17C1] << 8 | image[0x17C2] << 16 | image[0x17C3] << 24));
        EXPECT_NE(mem_text_written_word(0) & page_bit, 0u) << c.name;
        const CodeRange range{0x800117C0u, 4};
        EXPECT_EQ(mem_code_ranges_intact(&range, 1), 0) << c.name;
        // Repairs RAM behind the bus, then rechecks, so the next case starts from a page that
        // equals the image.
        std::memcpy(mem_ram_base() + 0x117C0, image.data() + 0x17C0, 4);
        mem_recheck_text_pages();
    }
}

TEST_F(CodeValidityTest, RangesOutsideTheImageFail) {
    // In order: an empty range, one below the image, one starting at its end, and one that starts
    // inside but runs to 0x18010.
    const CodeRange bad[] = {{0x80010000u, 0}, {0x8000F000u, 4}, {0x80018000u, 4}, {0x80017FF0u, 0x20}};
    for (const CodeRange& r : bad) EXPECT_EQ(mem_code_ranges_intact(&r, 1), 0) << std::hex << r.start;
    // A query without ranges is not intact either, but it does not count as a failed check: the
    // total stays at the four above.
    EXPECT_EQ(mem_code_ranges_intact(bad, 0), 0);
    EXPECT_EQ(mem_code_check_fail_count(), 4u);
}

TEST_F(CodeValidityTest, BulkWriteOfTheSameBytesKeepsCompiledCodeValid) {
    const CodeRange range{0x80011000u, 0x100};
    // Reports a write that changed no byte. The range must still pass, because it is judged by its
    // bytes and not by the mark on its page.
    mem_invalidate_code(0x11000, 0x100);
    EXPECT_EQ(mem_code_ranges_intact(&range, 1), 1);
    // This change goes past the bus. It is found because the call above already made the page one
    // whose bytes are compared.
    mem_ram_base()[0x11010] ^= 0xFF;
    EXPECT_EQ(mem_code_ranges_intact(&range, 1), 0);
}

TEST_F(CodeValidityTest, BiosCodeIntactComparesWrittenPages) {
    EXPECT_EQ(mem_bios_code_intact(0x10400), 1);
    mem_write8(0x80010400u, static_cast<u8>(image[0x400] + 1));
    // This check works on whole pages and its failure sticks, unlike the range check, which passes
    // as soon as the bytes match again. Only the recheck further down clears it.
    EXPECT_EQ(mem_bios_code_intact(0x10400), 0);
    EXPECT_EQ(mem_modified_page_count(), 1u);
    mem_write8(0x80010400u, image[0x400]);
    EXPECT_EQ(mem_bios_code_intact(0x10400), 0) << "a modified page stays modified";
    mem_recheck_text_pages();
    EXPECT_EQ(mem_bios_code_intact(0x10400), 1);
    EXPECT_EQ(mem_bios_code_intact(0x98000), 0) << "outside the image: the overlay region";
}

TEST_F(CodeValidityTest, PatchTextImageFollowsATranslation) {
    const CodeRange range{0x80010200u, 0x10};
    const u8 patch[4] = {1, 2, 3, 4};
    mem_host_write8(0x80010204u, 1);
    mem_invalidate_code(0x10200, 4);
    // RAM now holds the patch while the image still has the old bytes, so the range fails until
    // the image gets the same four bytes.
    std::memcpy(mem_ram_base() + 0x10204, patch, 4);
    EXPECT_EQ(mem_code_ranges_intact(&range, 1), 0);
    mem_patch_text_image(0x10204, patch, 4);
    EXPECT_EQ(mem_code_ranges_intact(&range, 1), 1);
}

TEST_F(CodeValidityTest, InvalidateCodeClipsToTheActiveRam) {
    // The span runs to 0x201000, past the 2 MiB of active RAM. Only page 0x1FF may be marked,
    // which is bit 31 of word 15; the rest must not wrap round to page 0.
    mem_invalidate_code(0x1FF000, 0x2000);
    EXPECT_EQ(mem_dirty_word(0x1FF >> 5), 1u << (0x1FF & 31));
    for (u32 i = 0; i < MEM_CODE_PAGE_WORDS; ++i)
        if (i != (0x1FF >> 5)) EXPECT_EQ(mem_dirty_word(i), 0u) << i;
    const u32 gen = mem_code_dirty_generation();
    // Starts exactly at the end of active RAM, so no page is covered and the generation stays.
    mem_invalidate_code(0x200000, 4);
    EXPECT_EQ(mem_code_dirty_generation(), gen) << "nothing covered";
}

TEST_F(CodeValidityTest, DirtyBitmapSnapshotSize) {
    // 2 MiB are 512 pages of 4 KiB, at 32 pages a word.
    EXPECT_EQ(mem_dirty_word_count(), 16u);
    // The all-ones entry is at index 16, the first word beyond the active RAM.
    const u32 words[64] = {0x5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFFu};
    mem_load_dirty_bitmap(words, 64);
    EXPECT_EQ(mem_dirty_word0(), 0x5u);
    EXPECT_EQ(mem_dirty_word(16), 0u) << "only the words covering the active RAM";
}

TEST_F(CodeValidityTest, DirtySectionRoundTripAndRefusals) {
    mem_invalidate_code(0x21000, 4);
    mem_invalidate_code(0x1FF000, 4);
    std::vector<u8> section(mem_dirty_section_size());
    // 16 words of 4 bytes each.
    ASSERT_EQ(section.size(), 64u);
    mem_dirty_section_save(section.data());
    mem_code_tracking_reset();
    EXPECT_EQ(mem_needs_interp(0x80021000u), 0);
    ASSERT_TRUE(mem_dirty_section_load(section.data(), 64));
    EXPECT_EQ(mem_needs_interp(0x80021000u), 1);
    EXPECT_EQ(mem_needs_interp(0x801FF000u), 1);
    const std::vector<u8> too_long(256, 0xFF);
    EXPECT_FALSE(mem_dirty_section_load(too_long.data(), 256)) << "64 words with 2 MiB active";
    // Six bytes are not a whole number of words.
    EXPECT_FALSE(mem_dirty_section_load(too_long.data(), 6));
    EXPECT_EQ(mem_needs_interp(0x80021000u), 1) << "a refused section changes nothing";
}

TEST_F(CodeValidityTest, GameEntryClearsTheTextPagesOnly) {
    // Marks pages from 1 to the end of RAM, so the kernel page checked below shows that the
    // clearing leaves it alone.
    mem_invalidate_code(0x1000, 0x200000);
    mem_clear_game_text_dirty();
    EXPECT_EQ(mem_needs_interp(0x80001000u), 1);
    EXPECT_EQ(mem_needs_interp(0x80010000u), 0);
    EXPECT_EQ(mem_needs_interp(0x80097000u), 0);
    // Above the floor the region alone calls for interpretation, whatever the dirty bit says.
    EXPECT_EQ(mem_needs_interp(0x80098000u), 1);
}

TEST_F(CodeValidityTest, StoreClearsTheInterpretedWordsOfItsPage) {
    // Offset 0x20040 is in page 0x20, which is bit 0 of map word 1.
    const u32 p = 0x20040;
    interp_exec_maps.coverage[p >> 7] = 0xFFFFFFFFu;
    interp_exec_maps.miss_entry[p >> 7] = 1;
    interp_exec_maps.pages[p >> 17] |= 1u << ((p >> 12) & 31);
    // The last word of the page, far from the marked one: the whole page loses its marks, not just
    // the words stored to.
    mem_write32(0x80020FFCu, 0);
    EXPECT_EQ(interp_exec_maps.coverage[p >> 7], 0u);
    EXPECT_EQ(interp_exec_maps.miss_entry[p >> 7], 0u);
    EXPECT_FALSE(interp_page_marked(p >> 12));
}

TEST_F(CodeValidityTest, PageGenerationsCountNativePageStores) {
    mem_mark_pages_native(0x30000, 0x1000);
    mem_write32(0x80030010u, 1);
    // The next page was not marked native, so this store adds nothing to the sum.
    mem_write32(0x80031010u, 1);
    EXPECT_EQ(mem_page_write_sum(0x30000, 0x2000), 1u);
    mem_bump_page_generations();
    // The bump adds one to both pages, also the one that is not native: 1 + 1 and 0 + 1.
    EXPECT_EQ(mem_page_write_sum(0x30000, 0x2000), 3u);
    EXPECT_EQ(mem_page_write_sum(0x30000, 0), 0u);
}

TEST_F(CodeValidityTest, ForcedInterpretation) {
    // The variable is set before the reset so that the reset machine runs with it.
    setenv("PSX_FORCE_INTERP", "1", 1);
    reset_machine();
    // The reset is followed by a fresh copy of the code, so the range holds the right bytes and
    // can only fail because interpretation is forced.
    std::memcpy(mem_ram_base() + kTextStart, image.data(), kTextSize);
    const CodeRange range{0x80010000u, 4};
    EXPECT_EQ(mem_needs_interp(0x80050000u), 1);
    EXPECT_EQ(mem_needs_interp(0x80001000u), 0) << "not the kernel";
    EXPECT_EQ(mem_code_ranges_intact(&range, 1), 0);
    EXPECT_EQ(mem_bios_code_intact(0x10000), 0);
    // The variable goes first and the reset second, so that later tests do not run with
    // interpretation forced.
    unsetenv("PSX_FORCE_INTERP");
    reset_machine();
}

}  // namespace

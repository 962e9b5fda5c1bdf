// The render pass's store filter over addresses and widths: what is written,
// what reaches a device, and the class of what is refused.
#include "framegen/render_pass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace render_pass_store_filter_test {
namespace {

struct IoStore {
    u32 address, value, width;
};
// The view's device callback has no user pointer, so the record has to be a global. SetUp empties
// it for each test.
std::vector<IoStore> io_stores;
void record_io(u32 address, u32 value, u32 width) { io_stores.push_back({address, value, width}); }

// Gives each test 2 MB of zeroed RAM and a 1 KB scratchpad behind a RenderPassStoreView. A store
// can then be followed to one of three ends: bytes in a vector, an entry in io_stores, or a drop
// class as the return value.
class StoreFilter : public ::testing::Test {
protected:
    void SetUp() override {
        io_stores.clear();
        ram.assign(0x200000, 0);
        scratch.assign(1024, 0);
        // The view holds raw pointers into both vectors, so it is built after they have their
        // size. Resizing either one later would leave it pointing at freed memory.
        view = RenderPassStoreView{ram.data(), 0x200000, scratch.data(), 1024, 0, record_io};
    }
    u32 ram_word(u32 offset) {
        u32 v;
        std::memcpy(&v, ram.data() + offset, 4);
        return v;
    }
    std::vector<u8> ram, scratch;
    RenderPassStoreView view{};
};

// The filter's result when a store is not refused. It does not prove that anything was written:
// width 0 and a cache-isolated store return it too.
constexpr s32 PASSED = -1;

struct Case {
    const char* meaning;
    u32 address, value, width;
    s32 verdict;
    // In this table it goes hand in hand with PASSED, because no row addresses RAM or the
    // scratchpad, where a store passes without reaching a device.
    bool reaches_device;
};

TEST_F(StoreFilter, EveryCategoryByAddressAndWidth) {
    // Address alone does not decide. GP1 goes by the top byte of the value, so 0x04 and 0x10 pass
    // while 0x00 and 0x03 are dropped at the same address. GP0 takes a word but not a halfword,
    // and DMA goes by channel, with 2 and 6 let through and 0 and 4 dropped.
    const Case cases[] = {
        {"GP0 word", 0x1F801810, 0xE1000200, 4, PASSED, true},
        {"GP0 halfword", 0x1F801810, 0x1234, 2, RENDER_PASS_DROP_GPU, false},
        {"GP1 DMA direction", 0x1F801814, 0x04000002, 4, PASSED, true},
        {"GP1 GPU info", 0x1F801814, 0x10000007, 4, PASSED, true},
        {"GP1 reset", 0x1F801814, 0x00000000, 4, RENDER_PASS_DROP_GPU, false},
        {"GP1 display enable", 0x1F801814, 0x03000000, 4, RENDER_PASS_DROP_GPU, false},
        {"GP1 info as a byte", 0x1F801817, 0x10, 1, RENDER_PASS_DROP_GPU, false},
        {"I_STAT", 0x1F801070, 0xFFFFFFFE, 4, PASSED, true},
        {"I_MASK", 0x1F801074, 0x0001, 4, PASSED, true},
        {"DPCR", 0x1F8010F0, 0x07654321, 4, PASSED, true},
        {"DICR", 0x1F8010F4, 0, 4, PASSED, true},
        {"DMA 2 address", 0x1F8010A0, 0x100000, 4, PASSED, true},
        {"DMA 2 control", 0x1F8010A8, 0x01000401, 4, PASSED, true},
        {"DMA 6 control", 0x1F8010E8, 0x11000002, 4, PASSED, true},
        {"DMA 4 (SPU)", 0x1F8010C8, 0x01000201, 4, RENDER_PASS_DROP_DMA, false},
        {"DMA 0 (MDEC in)", 0x1F801080, 0, 4, RENDER_PASS_DROP_DMA, false},
        {"SPU voice", 0x1F801C00, 0x3FFF, 2, RENDER_PASS_DROP_SPU, false},
        {"SPU control", 0x1F801DAA, 0xC000, 2, RENDER_PASS_DROP_SPU, false},
        {"CD-ROM index", 0x1F801800, 1, 1, RENDER_PASS_DROP_CD, false},
        {"CD-ROM command", 0x1F801801, 0x01, 1, RENDER_PASS_DROP_CD, false},
        {"root counter 0 mode", 0x1F801104, 0, 4, RENDER_PASS_DROP_TIMER, false},
        {"root counter 2 target", 0x1F801128, 100, 2, RENDER_PASS_DROP_TIMER, false},
        {"MDEC", 0x1F801820, 0, 4, RENDER_PASS_DROP_OTHER, false},
        {"SIO0 data", 0x1F801040, 0x01, 1, RENDER_PASS_DROP_OTHER, false},
        {"memory control", 0x1F801000, 0x1F000000, 4, RENDER_PASS_DROP_OTHER, false},
        {"expansion 2", 0x1F802041, 0x55, 1, RENDER_PASS_DROP_OTHER, false},
        {"I/O through KSEG1", 0xBF801810, 0xE1000000, 4, PASSED, true},
        {"above KSEG1", 0xC0000000, 0, 4, RENDER_PASS_DROP_OTHER, false},
        {"cache control", 0xFFFE0130, 0x804, 4, RENDER_PASS_DROP_OTHER, false},
        {"BIOS ROM", 0xBFC00000, 0, 4, RENDER_PASS_DROP_OTHER, false},
        {"between RAM and the scratchpad", 0x1F000000, 0, 4, RENDER_PASS_DROP_OTHER, false},
        {"past the I/O window", 0x1F804000, 0, 4, RENDER_PASS_DROP_OTHER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meaning);
        io_stores.clear();
        EXPECT_EQ(render_pass_filter_store(&view, c.address, c.value, c.width), c.verdict);
        // An ASSERT, as the lines below index io_stores[0], which must not happen on an empty
        // vector.
        ASSERT_EQ(io_stores.size(), c.reaches_device ? 1u : 0u);
        if (c.reaches_device) {
            // The device sees the physical address: the mask takes off the segment bits, so
            // 0xBF801810 arrives as 0x1F801810.
            EXPECT_EQ(io_stores[0].address, c.address & 0x1FFFFFFFu);
            EXPECT_EQ(io_stores[0].value, c.value);
            EXPECT_EQ(io_stores[0].width, c.width);
        }
        // The classifier is given a physical address, so only rows that fall within 0x1F801000 to
        // 0x1F803FFF after masking are put to it. 0xBF801810 qualifies; 0x1F804000 and the BIOS
        // row do not.
        if (c.address < 0xC0000000u && (c.address & 0x1FFFFFFFu) >= 0x1F801000u &&
            (c.address & 0x1FFFFFFFu) <= 0x1F803FFFu)
            EXPECT_EQ(render_pass_classify_io_store(c.address & 0x1FFFFFFFu, c.value, c.width), c.verdict)
                << "the I/O rules alone agree";
    }
}

TEST_F(StoreFilter, RamMirrorsFoldOntoTheActiveSize) {
    // 2 MB repeats four times in the 8 MB window, in every segment.
    EXPECT_EQ(render_pass_filter_store(&view, 0x80600010, 0x11223344, 4), PASSED);
    // 0x80600010 is physical 0x600010, and modulo 2 MB (0x200000) that leaves 0x10.
    EXPECT_EQ(ram_word(0x10), 0x11223344u);
    // Folds to 0x12, the upper half of the word written above, so 0x3344 has to survive below it.
    EXPECT_EQ(render_pass_filter_store(&view, 0xA0200012, 0xBEEF, 2), PASSED);
    EXPECT_EQ(ram_word(0x10), 0xBEEF3344u) << "halfword, low byte first";
    // The last byte of RAM, to show that the fold reaches the very end of the 2 MB.
    EXPECT_EQ(render_pass_filter_store(&view, 0x001FFFFF, 0x99, 1), PASSED);
    EXPECT_EQ(ram[0x1FFFFF], 0x99);
    EXPECT_EQ(render_pass_filter_store(&view, 0x00000020, 0xFFFFFFFF, 0), PASSED);
    EXPECT_EQ(ram_word(0x20), 0u) << "width 0 writes nothing";

    std::vector<u8> big(0x800000, 0);
    // Points the same view at a larger RAM. With 0x800000 as the size, 0x600010 is in range and no
    // longer folds to 0x10.
    view.ram = big.data();
    view.ram_size = 0x800000;
    EXPECT_EQ(render_pass_filter_store(&view, 0x80600010, 0x55667788, 4), PASSED);
    EXPECT_EQ(big[0x600010], 0x88) << "8 MB appears once";
    EXPECT_TRUE(io_stores.empty());
}

TEST_F(StoreFilter, ScratchpadWritesStopAtItsEnd) {
    EXPECT_EQ(render_pass_filter_store(&view, 0x1F800000, 0x01020304, 4), PASSED);
    EXPECT_EQ(scratch[0], 4);
    EXPECT_EQ(scratch[3], 1);
    // Only two of the four bytes fit: DD goes to 0x3FE and CC to 0x3FF, while BB and AA are left
    // out. The store still passes, because its first byte lies inside.
    EXPECT_EQ(render_pass_filter_store(&view, 0x1F8003FE, 0xAABBCCDD, 4), PASSED);
    EXPECT_EQ(scratch[0x3FE], 0xDD);
    EXPECT_EQ(scratch[0x3FF], 0xCC);
    EXPECT_EQ(render_pass_filter_store(&view, 0x1F800400, 0x1, 4), RENDER_PASS_DROP_OTHER) << "past the scratchpad";
}

TEST_F(StoreFilter, ACacheIsolatedStoreIsAlreadyConsumed) {
    view.cache_isolated = 1;
    EXPECT_EQ(render_pass_filter_store(&view, 0x00000010, 0x12345678, 4), PASSED);
    EXPECT_EQ(ram_word(0x10), 0u);
    // The main table drops this SPU address as RENDER_PASS_DROP_SPU. With the cache isolated it
    // passes instead and still reaches no device, so isolation is tested before the I/O rules.
    EXPECT_EQ(render_pass_filter_store(&view, 0x1F801C00, 0, 2), PASSED);
    EXPECT_EQ(render_pass_filter_store(&view, 0xFFFE0130, 0, 4), RENDER_PASS_DROP_OTHER) << "checked first";
    EXPECT_TRUE(io_stores.empty());
}

}  // namespace
}  // namespace render_pass_store_filter_test
